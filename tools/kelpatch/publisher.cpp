#include "tools/kelpatch/publisher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "patchcore/file_mode.hpp"
#include "patchcore/game_layout.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/pool.hpp"
#include "patchcore/thread.hpp"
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

// True when `next` is lower than `current` by (major, minor, patch).
bool version_goes_back(const patchcore::Version& current, const patchcore::Version& next) {
  return std::tie(next.major, next.minor, next.patch) < std::tie(current.major, current.minor, current.patch);
}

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
  if (!safe || safe->text != rel) return std::unexpected("caminho recusado pelo launcher: " + shown_name(rel));
  if (patchcore::engine_owned(rel)) return std::unexpected("caminho reservado ao launcher: " + shown_name(rel));
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return std::unexpected(io_text(abs, patchcore::IoError::from_errno(errno)));
  SourceFile file;
  file.rel = rel;
  file.abs = abs;
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.mtime = st.st_mtim;
  file.inode = st.st_ino;
  file.mode = patchcore::mode_of(st.st_mode);
  return file;
}

// Files the operator rarely means to ship: desktop leftovers such as
// ".DS_Store" and anything inside a hidden folder.
bool is_hidden(const std::string& rel) {
  for (const auto& part : fs::path(rel)) {
    if (part.string().starts_with(".")) return true;
  }
  return false;
}

Expected<std::vector<SourceFile>> scan_game_dir(const fs::path& game_dir, const patchcore::IgnoreRules* ignore,
                                                std::uint64_t& ignored) {
  std::vector<SourceFile> files;
  std::map<std::string, std::string> refused;  // path -> problem, listed in path order
  std::error_code ec;
  fs::recursive_directory_iterator it(game_dir, ec);
  if (ec) return std::unexpected(game_dir.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(game_dir.string() + ": " + ec.message());
    std::string rel = it->path().lexically_relative(game_dir).generic_string();
    fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(shown_name(it->path().string()) + ": " + ec.message());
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
      refused.emplace(rel, "link simbolico nao suportado (copie o arquivo em seu lugar): " + shown_name(rel));
    } else if (!fs::is_regular_file(status)) {
      refused.emplace(rel, "nao e um arquivo comum: " + shown_name(rel));
    } else if (auto file = accept_file(it->path(), rel); !file) {
      refused.emplace(rel, std::move(file.error()));
    } else {
      files.push_back(std::move(*file));
    }
  }
  if (files.empty() && refused.empty()) return std::unexpected(game_dir.string() + ": nenhum arquivo para publicar");
  std::vector<std::string> problems;
  for (auto& [rel, problem] : refused) problems.push_back(std::move(problem));
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  // The launcher runs on file systems that ignore letter case.
  std::map<std::string, std::string> folded;
  for (const SourceFile& file : files) {
    auto [pos, inserted] = folded.emplace(patchcore::ascii_lower(file.rel), file.rel);
    if (!inserted) {
      problems.push_back("caminhos que diferem so em maiusculas/minusculas: " + shown_name(pos->second) + " e " +
                         shown_name(file.rel));
    }
  }
  if (!problems.empty()) return std::unexpected(problems_text(game_dir, problems));
  return files;
}

// The warnings worth reading before a long publish starts: hidden files, files
// the launcher never installs, a game executable that could not be started, a
// version that goes back.
void warn_before_writing(const PublishRequest& request, const TreeState& state, const std::vector<SourceFile>& files,
                         const PublishReport& report) {
  if (!request.warn) return;
  constexpr std::size_t kShown = 5;
  auto listed = [&](const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) text += " " + paths[i];
    if (paths.size() > kShown) text += " ...";
    return text;
  };
  std::vector<std::string> hidden;
  for (const SourceFile& file : files) {
    if (is_hidden(file.rel)) hidden.push_back(file.rel);
  }
  if (!hidden.empty()) {
    request.warn(std::to_string(hidden.size()) + " arquivos ocultos serao publicados (deixe-os de fora com --ignore):" +
                 listed(hidden));
  }
  if (!report.launcher_ignores.empty()) {
    request.warn(std::to_string(report.launcher_ignores.size()) +
                 " arquivos publicados sao ignorados pelo launcher e nunca serao instalados:" +
                 listed(report.launcher_ignores));
  }
  for (const SourceFile& file : files) {
    if (file.rel == patchcore::kGameExeInFolder && file.mode != patchcore::FileMode::Executable) {
      request.warn(file.rel + " nao tem permissao de execucao: o launcher nao conseguira abrir o jogo "
                              "(chmod +x antes de publicar)");
    }
  }
  if (state.latest && version_goes_back(state.latest->version, request.version)) {
    request.warn("a versao volta de " + state.latest->version.to_string() + " para " + request.version.to_string() +
                 " (o launcher segue o cliver, mas os jogadores veem a versao)");
  }
}

// ---- objects ----------------------------------------------------------------

// Starts `fn` on a thread of its own.
template <class F>
Expected<std::jthread> spawn_thread(F&& fn) {
  auto thread = patchcore::spawn_thread(std::forward<F>(fn));
  if (!thread) return std::unexpected(thread.error().message());
  return std::move(*thread);
}


// The objects this run adds: one job per distinct content that the tree does
// not hold yet. The workers write them under temporary names while the
// packages are being built from them; only after the file system has been
// flushed do they get their final names, so the tree never holds an object
// name whose bytes a power cut could lose (a later publish would reuse it).
class ObjectJobs {
 public:
  ObjectJobs(const fs::path& tree, const std::vector<SourceFile>& files, PublishReport& report) : tree_(tree) {
    for (const SourceFile& file : files) {
      if (by_digest_.count(file.entry.sha256)) continue;
      std::error_code ec;
      if (fs::is_regular_file(tree / object_rel(file.entry.sha256), ec)) {
        by_digest_.emplace(file.entry.sha256, kInTree);
        ++report.reused_objects;
        continue;
      }
      by_digest_.emplace(file.entry.sha256, jobs_.size());
      jobs_.push_back(Job{&file, false, std::nullopt, {}});
      bytes_ += file.size;
    }
  }
  ObjectJobs(const ObjectJobs&) = delete;
  ObjectJobs& operator=(const ObjectJobs&) = delete;

  std::size_t size() const { return jobs_.size(); }
  std::uint64_t bytes() const { return bytes_; }

  // Writes every object on all cores, each unflushed under a temporary name,
  // and returns the compressed bytes written; on failure, the error of the
  // first failing object in path order. Large compressible files go first, one
  // at a time with every worker on its blocks (so one such file's blocks are in
  // memory at once, and the package writer waits as little as possible for
  // them); then the others, one per worker, started in path order, the order
  // the packages copy them in. Every job ends ready or failed, so a package
  // waiting on one never waits for ever.
  Expected<std::uint64_t> stage(ProgressBar& progress) {
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (compressed_in_blocks(*jobs_[i].file)) {
        stage_one(i, progress);
      } else {
        rest.push_back(i);
      }
    }
    std::atomic<std::size_t> next{0};
    patchcore::parallel_for(rest.size(), [&](std::size_t) { stage_one(rest[next.fetch_add(1)], progress); });
    std::uint64_t written = 0;
    for (const Job& job : jobs_) {
      if (!job.staged) return std::unexpected(job.error);
      written += job.staged->size;
    }
    return written;
  }

  // Points a package entry at the object of its content: the object in the
  // tree, or the one a worker is writing.
  void link(ZipInput& input, const SourceFile& file) {
    std::size_t index = by_digest_.at(file.entry.sha256);
    if (index == kInTree) {
      input.deflated_object = tree_ / object_rel(file.entry.sha256);
      return;
    }
    input.await_object = [this, index]() -> std::expected<fs::path, std::string> {
      std::unique_lock lock(mutex_);
      finished_.wait(lock, [&] { return jobs_[index].done; });
      if (!jobs_[index].staged) return std::unexpected(jobs_[index].error);
      return fs::path(jobs_[index].staged->file.path());
    };
  }

  // Gives every staged object its final name; call once their content is on disk.
  Expected<void> commit() {
    for (Job& job : jobs_) {
      const fs::path target = tree_ / object_rel(job.file->entry.sha256);
      PC_TRY(with_path(target, job.staged->file.commit(target, patchcore::CommitFlush::None)));
    }
    return {};
  }

 private:
  static constexpr std::size_t kInTree = SIZE_MAX;

  void stage_one(std::size_t index, ProgressBar& progress) {
    Job& job = jobs_[index];
    auto staged = stage_object(*job.file, tree_ / object_rel(job.file->entry.sha256), progress);
    std::lock_guard lock(mutex_);
    if (staged) {
      job.staged.emplace(std::move(*staged));
    } else {
      job.error = std::move(staged.error());
    }
    job.done = true;
    finished_.notify_all();
  }

  struct Job {
    const SourceFile* file;
    bool done = false;  // under mutex_, like the two below
    std::optional<StagedObject> staged;
    std::string error;
  };

  fs::path tree_;
  std::vector<Job> jobs_;
  std::map<std::string, std::size_t> by_digest_;  // content -> job, or kInTree
  std::uint64_t bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable finished_;
};

// ---- packages ---------------------------------------------------------------

// Compressible files reuse the DEFLATE data of their gzip object (already
// compressed in parallel); the others are stored, so the launcher copies them
// straight out of the package.
std::vector<ZipInput> zip_inputs(ObjectJobs& objects, const std::vector<const SourceFile*>& files,
                                 std::uint64_t& bytes) {
  std::vector<ZipInput> inputs;
  inputs.reserve(files.size());
  bytes = 0;
  for (const SourceFile* file : files) {
    ZipInput input{file->rel, file->abs, file->size, file->mtime.tv_sec, std::nullopt, {}, file->entry.mode};
    if (file->compressible) objects.link(input, *file);
    inputs.push_back(std::move(input));
    bytes += file->size;
  }
  return inputs;
}

// A package to build: where, under which prefix, from what.
struct PackageJob {
  fs::path dir;
  std::string prefix;
  std::vector<ZipInput> inputs;
  std::uint64_t bytes = 0;
  std::optional<ZipRef> built;
};

// Builds the packages one after the other (each is one sequential stream of
// bytes), meant to run beside the workers writing the objects they copy.
Expected<void> build_packages(std::vector<PackageJob>& packages, ProgressBar& progress) {
  for (PackageJob& package : packages) {
    package.built = PC_TRY(write_package(package.dir, package.prefix, package.inputs, package.bytes,
                                         [&](std::uint64_t done) { progress.advance(done); }));
  }
  return {};
}

// Flushes everything written to the tree's file system so far.
Expected<void> flush_tree(const fs::path& tree) {
  auto synced = patchcore::sync_file_system(tree);
  if (!synced) return std::unexpected(io_text(tree, synced.error()));
  return {};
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

// Refuses, before anything is written, a release document launchers would
// not read (long notes, a great many deleted paths), counting its patch
// reference, not built yet, at the longest it can be.
Expected<void> check_release_fits(Release release, bool with_patch, const patchcore::SigningKey& key) {
  if (with_patch) release.patch = ZipRef{std::string(255, 'p'), UINT64_MAX, std::string(64, '0')};
  PC_TRY(signed_document(patchcore::release_rel(release.cliver), release, key));
  return {};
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
  if (!new_tree) PC_TRY(check_tree_key(request.tree, key.public_key));
  TreeState state = PC_TRY(read_tree(request.tree, request.cliver, key.public_key));
  if (!request.full && state.latest && state.latest->full) PC_TRY(check_kept_full(request.tree, *state.latest->full));
  PublishReport report;
  auto files = PC_TRY(scan_game_dir(request.game_dir, request.ignore ? &*request.ignore : nullptr, report.ignored));
  auto builtin = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  for (const SourceFile& file : files) {
    report.bytes += file.size;
    if (file.mode == patchcore::FileMode::Executable) ++report.executables;
    if (builtin.matches(file.rel, false)) report.launcher_ignores.push_back(file.rel);
  }
  report.files = files.size();
  warn_before_writing(request, state, files, report);
  progress.start("hash", report.bytes);
  PC_TRY(parallel_each(files.size(), [&](std::size_t i) { return hash_source(files[i], progress); }));
  progress.finish();
  Release release{request.cliver, request.version, request.date, request.notes, std::nullopt, {}};
  if (state.previous) release.deleted = deleted_paths(*state.previous, files);
  PC_TRY(check_release_fits(release, state.previous.has_value(), key));

  if (new_tree) {
    fs::create_directories(request.tree, ec);
    if (ec) return std::unexpected(request.tree.string() + ": " + ec.message());
    lock = PC_TRY(TreeLock::take(request.tree));
  }
  ObjectJobs objects(request.tree, files, report);
  report.new_objects = objects.size();

  Manifest manifest{request.cliver, request.version, {}};
  for (const SourceFile& file : files) manifest.files.emplace(file.rel, file.entry);
  std::string cliver_text = std::to_string(request.cliver);
  std::vector<PackageJob> packages;
  if (state.previous) {
    auto changed = changed_files(*state.previous, files);
    report.changed = changed.size();
    if (changed.empty() && release.deleted.empty() && request.warn) {
      request.warn("o release " + cliver_text + " nao muda nenhum arquivo do release " +
                   std::to_string(state.previous->cliver) + "; publicado mesmo assim");
    }
    PackageJob patch{request.tree / patchcore::kPatchDir, "patch-" + cliver_text, {}, 0, std::nullopt};
    patch.inputs = zip_inputs(objects, changed, patch.bytes);
    report.changed_bytes = patch.bytes;
    packages.push_back(std::move(patch));
  }
  if (request.full) {
    std::vector<const SourceFile*> all;
    for (const SourceFile& file : files) all.push_back(&file);
    PackageJob full{request.tree / patchcore::kFullDir, "full-" + cliver_text, {}, 0, std::nullopt};
    full.inputs = zip_inputs(objects, all, full.bytes);
    packages.push_back(std::move(full));
  }

  // The packages are written by one thread while the pool writes the objects:
  // stored entries need no object at all, and a compressed one waits only for
  // its own object. The chunk layer is cut by a third thread, its chunks on
  // the same pool, so cutting one large file at a time never leaves cores idle.
  std::optional<ChunkWriter> chunk_writer;
  if (request.chunking == Chunking::On) chunk_writer.emplace(request.tree, files);
  std::uint64_t package_bytes = 0;
  for (const PackageJob& package : packages) package_bytes += package.bytes;
  const std::uint64_t chunk_bytes = chunk_writer ? chunk_writer->bytes() : 0;
  progress.start(packages.empty() ? "objetos" : "objetos e pacotes", objects.bytes() + package_bytes + chunk_bytes);
  Expected<void> packaged;
  Expected<void> chunked;
  std::jthread chunker;
  // The chunker starts first: it waits for nothing, so returning while it runs
  // only joins it, whereas a packager that started waits for the objects.
  if (chunk_writer) chunker = PC_TRY(spawn_thread([&] { chunked = chunk_writer->stage(progress); }));
  std::jthread packager = PC_TRY(spawn_thread([&] { packaged = build_packages(packages, progress); }));
  auto staged = objects.stage(progress);
  if (chunker.joinable()) chunker.join();
  packager.join();
  progress.finish();
  report.new_object_bytes = PC_TRY(std::move(staged));
  PC_TRY(std::move(packaged));
  PC_TRY(std::move(chunked));

  // One flush of the whole file system instead of one per object: the objects'
  // and chunks' bytes are on disk before any of them is named, their names (and
  // the packages) before an index or a document names them, and the indexes'
  // names before the documents that make launchers look for them.
  PC_TRY(flush_tree(request.tree));
  PC_TRY(objects.commit());
  if (chunk_writer) PC_TRY(chunk_writer->commit_chunks());
  PC_TRY(flush_tree(request.tree));
  if (chunk_writer) {
    PC_TRY(chunk_writer->commit_indexes());
    PC_TRY(flush_tree(request.tree));
    report.chunks = chunk_writer->report();
  }

  Latest latest{request.version, request.cliver, request.date, patchcore::manifest_rel(request.cliver), {}, {}};
  if (state.previous) release.patch = packages.front().built;
  report.deleted = release.deleted;
  report.patch = release.patch;
  if (request.full) {
    latest.full = packages.back().built;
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
