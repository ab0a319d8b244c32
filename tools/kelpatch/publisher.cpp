#include "tools/kelpatch/publisher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"
#include "patchcore/update/context.hpp"
#include "tools/kelpatch/tree.hpp"
#include "tools/kelpatch/zip_writer.hpp"

namespace kelpatch {

namespace fs = std::filesystem;
using patchcore::FileEntry;
using patchcore::Latest;
using patchcore::Manifest;
using patchcore::object_rel;
using patchcore::Release;
using patchcore::ZipRef;

namespace {

// What the tree holds before this run.
struct TreeState {
  std::optional<Latest> latest;
  std::optional<Manifest> previous;  // the manifest of latest.cliver
};

// ---- reading the tree -------------------------------------------------------

// The full package a new latest pointer would keep naming must still be there
// as published: a pointer to a missing package breaks every fresh install.
Expected<void> check_kept_full(const fs::path& tree, const ZipRef& full) {
  std::error_code ec;
  auto size = fs::file_size(tree / patchcore::full_rel(full.name), ec);
  if (ec || size != full.size) {
    return std::unexpected(patchcore::full_rel(full.name) +
                           " ausente ou diferente do que o latest.json anuncia; publique com --full");
  }
  return {};
}

Expected<TreeState> read_tree(const fs::path& tree, std::uint32_t cliver, const patchcore::VerifyingKey& key) {
  TreeState state;
  state.latest = PC_TRY(open_document<Latest>(tree, std::string(patchcore::kLatestRel), key));
  if (!state.latest) {
    if (cliver != 1) {
      return std::unexpected("cliver " + std::to_string(cliver) + " recusado: uma arvore nova comeca no cliver 1");
    }
    return state;
  }
  const Latest& latest = *state.latest;
  if (latest.cliver == UINT32_MAX || cliver != latest.cliver + 1) {
    return std::unexpected("cliver " + std::to_string(cliver) + " recusado: o latest.json da arvore esta no cliver " +
                           std::to_string(latest.cliver) + " e o proximo deve ser " +
                           std::to_string(latest.cliver + 1));
  }
  std::string manifest_rel = patchcore::manifest_rel(latest.cliver);
  if (latest.manifest != manifest_rel) return std::unexpected("latest.json: manifesto inesperado " + latest.manifest);
  state.previous = PC_TRY(open_document<Manifest>(tree, manifest_rel, key));
  if (!state.previous) return std::unexpected(manifest_rel + ": ausente; a arvore esta incompleta");
  if (state.previous->cliver != latest.cliver || !(state.previous->version == latest.version)) {
    return std::unexpected(manifest_rel + ": nao corresponde ao latest.json");
  }
  return state;
}

// ---- scanning the game folder -----------------------------------------------

Expected<SourceFile> accept_file(const fs::path& abs, const std::string& rel) {
  auto safe = patchcore::safe_rel_path(rel);
  if (!safe || safe->text != rel) return std::unexpected("caminho recusado pelo launcher: " + rel);
  if (patchcore::engine_owned(rel)) return std::unexpected("caminho reservado ao launcher: " + rel);
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return std::unexpected(io_text(abs, patchcore::IoError::from_errno(errno)));
  SourceFile file;
  file.rel = rel;
  file.abs = abs;
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.mtime = st.st_mtim;
  file.inode = st.st_ino;
  return file;
}

Expected<std::vector<SourceFile>> scan_game_dir(const fs::path& game_dir, const patchcore::IgnoreRules* ignore,
                                                std::uint64_t& ignored) {
  std::vector<SourceFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(game_dir, ec);
  if (ec) return std::unexpected(game_dir.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(game_dir.string() + ": " + ec.message());
    std::string rel = it->path().lexically_relative(game_dir).generic_string();
    fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
    if (fs::is_directory(status)) {
      // Pruning is safe: a directory only counts as ignored when no exception
      // could re-include something below it.
      if (ignore && ignore->matches(rel, true)) it.disable_recursion_pending();
      continue;
    }
    if (ignore && ignore->matches(rel, false)) {
      ++ignored;
      continue;
    }
    if (fs::is_symlink(status)) {
      return std::unexpected("link simbolico nao suportado (copie o arquivo em seu lugar): " + rel);
    }
    if (!fs::is_regular_file(status)) return std::unexpected("nao e um arquivo comum: " + rel);
    files.push_back(PC_TRY(accept_file(it->path(), rel)));
  }
  if (files.empty()) return std::unexpected(game_dir.string() + ": nenhum arquivo para publicar");
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  // The launcher runs on file systems that ignore letter case.
  std::map<std::string, std::string> folded;
  for (const SourceFile& file : files) {
    auto [pos, inserted] = folded.emplace(patchcore::ascii_lower(file.rel), file.rel);
    if (!inserted) {
      return std::unexpected("caminhos que diferem so em maiusculas/minusculas: " + pos->second + " e " + file.rel);
    }
  }
  return files;
}

// ---- objects ----------------------------------------------------------------

Expected<void> write_objects(const fs::path& tree, const std::vector<SourceFile>& files, PublishReport& report,
                             ProgressBar& progress) {
  // One job per distinct content that the tree does not hold yet.
  std::vector<const SourceFile*> jobs;
  std::set<std::string> seen;
  std::uint64_t job_bytes = 0;
  for (const SourceFile& file : files) {
    if (!seen.insert(file.entry.sha256).second) continue;
    std::error_code ec;
    if (fs::is_regular_file(tree / object_rel(file.entry.sha256), ec)) {
      ++report.reused_objects;
      continue;
    }
    jobs.push_back(&file);
    job_bytes += file.size;
  }
  progress.start("objetos", job_bytes);
  std::vector<std::uint64_t> sizes(jobs.size());
  PC_TRY(parallel_each(jobs.size(), [&](std::size_t i) -> Expected<void> {
    sizes[i] = PC_TRY(write_object(*jobs[i], tree / object_rel(jobs[i]->entry.sha256), progress));
    return {};
  }));
  progress.finish();
  report.new_objects = jobs.size();
  for (std::uint64_t s : sizes) report.new_object_bytes += s;
  return {};
}

// ---- packages ---------------------------------------------------------------

// Compressible files reuse the DEFLATE data of their gzip object (already
// compressed in parallel); the others are stored, so the launcher copies them
// straight out of the package.
std::vector<ZipInput> zip_inputs(const fs::path& tree, const std::vector<const SourceFile*>& files,
                                 std::uint64_t& bytes) {
  std::vector<ZipInput> inputs;
  inputs.reserve(files.size());
  bytes = 0;
  for (const SourceFile* file : files) {
    ZipInput input{file->rel, file->abs, file->size, file->mtime.tv_sec, std::nullopt};
    if (file->compressible) input.deflated_object = tree / object_rel(file->entry.sha256);
    inputs.push_back(std::move(input));
    bytes += file->size;
  }
  return inputs;
}

// ---- the release ------------------------------------------------------------

bool is_inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  fs::path b = fs::weakly_canonical(outer, ec);
  auto rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

Expected<void> check_unchanged(const std::vector<SourceFile>& files) {
  for (const SourceFile& file : files) {
    struct stat st {};
    if (::lstat(file.abs.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size ||
        st.st_ino != file.inode || st.st_mtim.tv_sec != file.mtime.tv_sec ||
        st.st_mtim.tv_nsec != file.mtime.tv_nsec) {
      return std::unexpected(changed_during_publish(file.rel));
    }
  }
  return {};
}

// Paths of the previous manifest that no file of the new release takes over.
std::vector<std::string> deleted_paths(const Manifest& previous, const std::vector<SourceFile>& files) {
  std::set<std::string> folded;
  for (const SourceFile& file : files) folded.insert(patchcore::ascii_lower(file.rel));
  std::vector<std::string> deleted;
  for (const auto& [key, entry] : previous.files) {
    // A path the launcher would refuse must never reach a release document:
    // one unsafe entry would make the whole release unreadable.
    auto safe = patchcore::safe_rel_path(key);
    if (safe && !folded.count(patchcore::ascii_lower(safe->text))) deleted.push_back(safe->text);
  }
  return deleted;
}

// Files whose content differs from the previous release or that it did not
// have under exactly this path: what the patch package must carry.
std::vector<const SourceFile*> changed_files(const Manifest& previous, const std::vector<SourceFile>& files) {
  std::map<std::string, FileEntry> before;
  for (const auto& [key, entry] : previous.files) {
    auto safe = patchcore::safe_rel_path(key);
    if (safe) before.emplace(safe->text, entry);
  }
  std::vector<const SourceFile*> changed;
  for (const SourceFile& file : files) {
    auto it = before.find(file.rel);
    if (it == before.end() || !(it->second == file.entry)) changed.push_back(&file);
  }
  return changed;
}

}  // namespace

std::expected<PublishReport, std::string> publish_release(const PublishRequest& request,
                                                          const patchcore::SigningKey& key, ProgressBar& progress) {
  std::error_code ec;
  if (!fs::is_directory(request.game_dir, ec)) return std::unexpected(request.game_dir.string() + ": nao e uma pasta");
  if (is_inside(request.tree, request.game_dir)) {
    return std::unexpected("a arvore do servidor nao pode ficar dentro da pasta do jogo");
  }
  bool new_tree = !fs::exists(request.tree, ec);
  if (!new_tree && !fs::is_directory(request.tree, ec)) {
    return std::unexpected(request.tree.string() + ": nao e uma pasta");
  }
  std::optional<TreeLock> lock;
  if (!new_tree) lock = PC_TRY(TreeLock::take(request.tree));

  // Everything that can refuse the release happens before the first write.
  TreeState state = PC_TRY(read_tree(request.tree, request.cliver, key.public_key));
  if (!request.full && state.latest && state.latest->full) PC_TRY(check_kept_full(request.tree, *state.latest->full));
  PublishReport report;
  auto files = PC_TRY(scan_game_dir(request.game_dir, request.ignore ? &*request.ignore : nullptr, report.ignored));
  auto builtin = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  for (const SourceFile& file : files) {
    report.bytes += file.size;
    if (builtin.matches(file.rel, false)) report.launcher_ignores.push_back(file.rel);
  }
  report.files = files.size();
  progress.start("hash", report.bytes);
  PC_TRY(parallel_each(files.size(), [&](std::size_t i) { return hash_source(files[i], progress); }));
  progress.finish();

  if (new_tree) {
    fs::create_directories(request.tree, ec);
    if (ec) return std::unexpected(request.tree.string() + ": " + ec.message());
    lock = PC_TRY(TreeLock::take(request.tree));
  }
  PC_TRY(write_objects(request.tree, files, report, progress));

  Manifest manifest{request.cliver, request.version, {}};
  for (const SourceFile& file : files) manifest.files.emplace(file.rel, file.entry);
  Release release{request.cliver, request.version, request.date, request.notes, std::nullopt, {}};
  std::string cliver_text = std::to_string(request.cliver);
  if (state.previous) {
    release.deleted = deleted_paths(*state.previous, files);
    auto changed = changed_files(*state.previous, files);
    auto inputs = zip_inputs(request.tree, changed, report.changed_bytes);
    report.changed = changed.size();
    release.patch = PC_TRY(write_package(request.tree / patchcore::kPatchDir, "patch-" + cliver_text, inputs,
                                         report.changed_bytes, progress));
  }
  report.deleted = release.deleted;
  report.patch = release.patch;

  Latest latest{request.version, request.cliver, request.date, patchcore::manifest_rel(request.cliver), {}, {}};
  if (request.full) {
    std::vector<const SourceFile*> all;
    for (const SourceFile& file : files) all.push_back(&file);
    std::uint64_t bytes = 0;
    auto inputs = zip_inputs(request.tree, all, bytes);
    latest.full =
        PC_TRY(write_package(request.tree / patchcore::kFullDir, "full-" + cliver_text, inputs, bytes, progress));
    latest.full_cliver = request.cliver;
    report.full_built = true;
  } else if (state.latest) {
    latest.full = state.latest->full;
    latest.full_cliver = state.latest->full_cliver;
  }
  report.full = latest.full;
  report.full_cliver = latest.full_cliver;

  // A file edited while we read it would publish a package that contradicts
  // the manifest; better to stop before any document names it.
  PC_TRY(check_unchanged(files));
  PC_TRY(write_document(request.tree, latest.manifest, manifest, key));
  PC_TRY(write_document(request.tree, patchcore::release_rel(request.cliver), release, key));
  PC_TRY(write_document(request.tree, std::string(patchcore::kLatestRel), latest, key));
  return report;
}

}  // namespace kelpatch
