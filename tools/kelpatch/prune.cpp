// kelpatch prune: removes from a tree the packages, objects and chunks no
// launcher can ask for any more, and says when a new full package would pay off.
#include <charconv>
#include <iostream>
#include <map>
#include <set>

#include "patchcore/chunks.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/release.hpp"
#include "patchcore/update/plan.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/keys.hpp"
#include "tools/kelpatch/progress.hpp"
#include "tools/kelpatch/tree.hpp"

namespace kelpatch {

namespace {

namespace fs = std::filesystem;
using patchcore::Latest;
using patchcore::Manifest;
using patchcore::Release;

// Shrinks a server tree in two stages, deciding first and deleting afterwards. run_prune takes the
// tree lock, checks the key, and has read_releases load the signed documents. plan_pruning then
// works out from the kept manifests which patches, objects, chunks and full packages can go,
// changing nothing on disk. apply_pruning carries that plan out in Delete mode only, while a dry
// run prints the same plan. The closing advice compares the latest manifest with the one its full
// package was built for.
const char kUsage[] =
    "uso: kelpatch prune --key KEYFILE --tree SERVERDIR [--keep N] [--dry-run]\n"
    "\n"
    "Apaga da arvore o que nenhum launcher pode mais pedir e lista o que apagou:\n"
    "  - objetos que nenhum dos N ultimos manifests usa;\n"
    "  - indices de chunks de arquivos que nenhum desses manifests lista, e chunks que\n"
    "    nenhum indice mantido usa (um indice invalido tambem sai: o launcher baixaria\n"
    "    o arquivo inteiro);\n"
    "  - pacotes completos mais antigos que o dos N ultimos releases;\n"
    "  - pacotes de patch que nenhuma cadeia ate um dos N ultimos releases usa (uma\n"
    "    cadeia so e usada enquanto soma menos da metade do release). O releases/K.json\n"
    "    de um patch apagado e assinado de novo sem ele, antes de o pacote sair.\n"
    "Os N ultimos releases (padrao 2) ficam inteiros: um jogador que comecou a\n"
    "atualizar antes do ultimo envio ainda os encontra. Manifests, releases e\n"
    "noticias ficam.\n"
    "Diz tambem quanto do release atual mudou desde o pacote completo e quando vale\n"
    "publicar o proximo release com --full.\n"
    "\n"
    "  --dry-run  so lista, sem apagar nem assinar nada\n";

constexpr std::uint32_t kDefaultKeep = 2;
// A new full package pays off once this share of the release's bytes changed
// since the one players download: a fresh install then fetches that much
// again as separate objects on top of a package partly outdated.
constexpr std::uint64_t kFullAdviceDivisor = 4;

enum class Mode { Delete, DryRun };

// The signed documents the decisions rest on. A number without a release document is simply absent
// from releases, and patch_needed reads that gap as a broken chain.
struct TreeReleases {
  Latest latest;
  std::map<std::uint32_t, Release> releases;   // every release document
  std::map<std::uint32_t, Manifest> manifests;  // the kept releases'
};

Expected<TreeReleases> read_releases(const fs::path& tree, const patchcore::VerifyingKey& key, std::uint32_t keep) {
  TreeReleases out;
  auto latest = PC_TRY(open_document<Latest>(tree, std::string(patchcore::kLatestRel), key));
  if (!latest) return std::unexpected(tree.string() + ": sem latest.json; nada a podar");
  out.latest = std::move(*latest);
  // Release documents are read from 1 up to the latest, not just for the kept ones, because old
  // patches are found through them. A missing document is skipped, but one that fails to open
  // stops the command.
  for (std::uint32_t n = 1; n <= out.latest.cliver; ++n) {
    auto release = PC_TRY(open_document<Release>(tree, patchcore::release_rel(n), key));
    if (release) out.releases.emplace(n, std::move(*release));
  }
  // Counts down from the latest: with cliver 5 and keep 2 it loads 5 and 4, and with cliver 1 and
  // keep 2 only 1. The test n >= 1 ends the loop at zero before the unsigned counter can wrap.
  for (std::uint32_t n = out.latest.cliver; n >= 1 && out.latest.cliver - n < keep; --n) {
    auto manifest = PC_TRY(open_document<Manifest>(tree, patchcore::manifest_rel(n), key));
    // A kept release without its manifest has to stop the run, since the files it uses would
    // otherwise look unused and be deleted.
    if (!manifest) return std::unexpected(patchcore::manifest_rel(n) + ": ausente; a arvore esta incompleta");
    out.manifests.emplace(n, std::move(*manifest));
  }
  return out;
}

// Whether some launcher can still take release `k`'s patch: on a chain from
// k-1 to a kept release that costs less than half of that release. Chains
// from further back only cost more.
bool patch_needed(const TreeReleases& t, std::uint32_t k) {
  // Each kept release is tried as the end of a chain, and one affordable chain is enough to keep
  // the patch. Targets older than k cannot use it.
  for (const auto& [target, manifest] : t.manifests) {
    if (target < k) continue;
    std::uint64_t sum = 0;
    bool whole_chain = true;
    for (std::uint32_t j = k; j <= target && whole_chain; ++j) {
      auto it = t.releases.find(j);
      // One release without a document or a patch breaks the chain to this target, whatever the
      // rest would cost.
      whole_chain = it != t.releases.end() && it->second.patch;
      if (whole_chain) sum = patchcore::saturating_add(sum, it->second.patch->size);
    }
    // The comparison is strict: patches of 30 and 40 bytes cost 70, and 140 is below a release of
    // 200, so the patch stays; patches adding up to 100 would not qualify. The bound of 2^63 keeps
    // the doubling from overflowing, also when the sum has saturated.
    if (whole_chain && sum < (std::uint64_t(1) << 63) && 2 * sum < patchcore::manifest_total(manifest)) return true;
  }
  return false;
}

// "full-{N}-{digest}.zip" -> N, for the packages publish names.
std::optional<std::uint32_t> full_package_release(const std::string& name) {
  if (!name.starts_with("full-")) return std::nullopt;
  std::uint32_t n = 0;
  // Reads the digits after the five characters of "full-": "full-12-ab.zip" gives 12, while
  // "full-12", "full-x-ab.zip" and a number too large for 32 bits give nothing. Names that give
  // nothing are never pruned.
  auto [end, ec] = std::from_chars(name.data() + 5, name.data() + name.size(), n);
  if (ec != std::errc() || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return n;
}

std::vector<std::string> folder_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder gives an empty list. An error on the way ends the list early, and since only
  // listed files can be removed, the unlisted ones stay.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // symlink_status does not follow links, so a link is skipped even when it points to a regular
    // file.
    if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(".")) names.push_back(it->path().lexically_relative(dir).generic_string());
  }
  return names;
}

// What one run will do, filled by plan_pruning and printed in both modes. patches_dropped holds
// release numbers whose documents change, while the packages themselves are in removed along with
// the other files.
struct Pruning {
  std::vector<std::uint32_t> patches_dropped;  // releases re-signed without their patch
  std::vector<std::string> bad_indexes;        // chunk indexes of kept files that no launcher accepts
  std::vector<std::string> removed;            // tree paths
  std::uint64_t removed_bytes = 0;
};

// The chunk layer a kept release can still use: the index of each of its file
// versions that has one a launcher accepts, and every chunk those indexes
// name. Indexes that exist but do not decode are listed in `bad`.
Expected<std::set<std::string>> chunks_in_use(const fs::path& tree, const TreeReleases& t,
                                              std::vector<std::string>& bad) {
  std::set<std::string> used;
  std::set<std::string> seen;
  for (const auto& [n, manifest] : t.manifests) {
    for (const auto& [path, entry] : manifest.files) {
      const std::string rel = patchcore::chunk_index_rel(entry.sha256);
      // Kept releases share most unchanged files, so each index is read once per content hash,
      // however many paths or manifests name it.
      if (!seen.insert(rel).second) continue;
      auto bytes = patchcore::read_file(tree / rel, patchcore::chunks::max_index_bytes(entry.size));
      // No index is a normal state, not a problem: there is nothing to keep or report for this
      // file.
      if (!bytes && bytes.error().kind() == patchcore::IoKind::NotFound) continue;
      // Any other read error stops the run. Going on would leave the chunks of an index that may
      // be good out of the used set, and they would be deleted. InvalidData goes on to be treated
      // like an index that does not decode.
      if (!bytes && bytes.error().kind() != patchcore::IoKind::InvalidData) {
        return std::unexpected(io_text(tree / rel, bytes.error()));
      }
      auto index = bytes ? patchcore::chunks::decode_index(*bytes, entry.size)
                         : std::unexpected(patchcore::PatchError(bytes.error()));
      if (!index) {
        // A bad index is left out of the used set, so plan_pruning removes it together with chunks
        // that no good index names.
        bad.push_back(rel);
        continue;
      }
      used.insert(rel);
      for (const auto& chunk : index->chunks) used.insert(patchcore::chunk_rel(patchcore::chunks::to_hex(chunk.sha256)));
    }
  }
  return used;
}

Expected<Pruning> plan_pruning(const fs::path& tree, const TreeReleases& t, std::uint32_t keep) {
  Pruning p;
  // Only records the path and its size; the files go later, in apply_pruning, so a dry run can
  // share this whole function.
  auto remove = [&](const std::string& rel) {
    std::error_code ec;
    p.removed_bytes += fs::file_size(tree / rel, ec);
    p.removed.push_back(rel);
  };
  // The first of the kept releases: cliver 10 and keep 2 give 9. When fewer releases exist than
  // keep asks for, it is 1, which also avoids an unsigned subtraction below zero.
  const std::uint32_t oldest_kept = t.latest.cliver >= keep ? t.latest.cliver - keep + 1 : 1;
  for (const auto& [n, release] : t.releases) {
    // Kept releases hold on to their patch whatever it costs. Patches are reached through release
    // documents and not through a folder listing, so a patch file that no document names is not
    // touched.
    if (n >= oldest_kept || !release.patch || patch_needed(t, n)) continue;
    p.patches_dropped.push_back(n);
    remove(patchcore::patch_rel(release.patch->name));
  }
  std::set<std::string> used;
  // An object stays if any kept manifest lists its hash, so content shared with an older release
  // survives.
  for (const auto& [n, manifest] : t.manifests) {
    for (const auto& [path, entry] : manifest.files) used.insert(patchcore::object_rel(entry.sha256));
  }
  for (const std::string& rel : folder_files(tree / "objects")) {
    // The match is on whole tree paths, so the prefix here must agree with the one object_rel
    // builds.
    if (!used.count("objects/" + rel)) remove("objects/" + rel);
  }
  const std::set<std::string> chunks_used = PC_TRY(chunks_in_use(tree, t, p.bad_indexes));
  for (const std::string& rel : folder_files(tree / patchcore::kChunksDir)) {
    const std::string path = std::string(patchcore::kChunksDir) + "/" + rel;
    if (!chunks_used.count(path)) remove(path);
  }
  // The full package a kept release's pointer named is the newest one no
  // newer than that release.
  std::uint32_t oldest_needed_full = 0;
  // Finds the newest full package at or below oldest_kept. With oldest_kept 9 and packages 3, 7
  // and 10 the result is 7, so only 3 goes. If no package is that old it stays 0 and nothing is
  // removed.
  for (const std::string& name : folder_files(tree / patchcore::kFullDir)) {
    auto n = full_package_release(name);
    if (n && *n <= oldest_kept) oldest_needed_full = std::max(oldest_needed_full, *n);
  }
  for (const std::string& name : folder_files(tree / patchcore::kFullDir)) {
    auto n = full_package_release(name);
    // The package latest.json names stays whatever its number.
    bool named = t.latest.full && t.latest.full->name == name;
    if (n && *n < oldest_needed_full && !named) remove(patchcore::full_rel(name));
  }
  return p;
}

// Re-signs each release whose patch goes without it, then removes the files:
// a document never names a package that is already gone.
Expected<void> apply_pruning(const fs::path& tree, TreeReleases& t, const Pruning& p, const patchcore::SigningKey& key) {
  for (std::uint32_t n : p.patches_dropped) {
    Release& release = t.releases.at(n);
    // Changes the loaded copy as well as the document written next, so t no longer matches what
    // was read from the tree.
    release.patch.reset();
    PC_TRY(write_document(tree, patchcore::release_rel(n), release, key));
  }
  for (const std::string& rel : p.removed) {
    std::error_code ec;
    // A file that is already gone is not an error for fs::remove. A real failure stops here, and
    // the files removed before it stay removed.
    fs::remove(tree / rel, ec);
    if (ec) return std::unexpected((tree / rel).string() + ": " + ec.message());
  }
  return {};
}

// How much of the latest release changed since the release its full package holds.
void print_full_advice(const fs::path& tree, const TreeReleases& t, const patchcore::VerifyingKey& key) {
  const Manifest& latest = t.manifests.at(t.latest.cliver);
  const std::uint64_t total = patchcore::manifest_total(latest);
  if (!t.latest.full || !t.latest.full_cliver) {
    std::cout << "pacote completo: nenhum; publique o proximo release com --full (uma instalacao nova baixa "
              << "cada arquivo em separado)\n";
    return;
  }
  auto full = open_document<Manifest>(tree, patchcore::manifest_rel(*t.latest.full_cliver), key);
  // The advice is optional, so without a readable manifest for the full package it is left out and
  // the command still succeeds.
  if (!full || !*full) return;
  std::uint64_t changed = 0;
  for (const auto& [path, entry] : latest.files) {
    auto it = (*full)->files.find(path);
    // Counts the full size of each file that is new or different in the latest release. Files
    // deleted since then add nothing, as a fresh install does not fetch them.
    if (it == (*full)->files.end() || !it->second.same_content(entry)) changed = patchcore::saturating_add(changed, entry.size);
  }
  std::cout << "pacote completo: release " << *t.latest.full_cliver << "; desde entao mudaram " << format_bytes(changed)
            << " de " << format_bytes(total) << " do release " << t.latest.cliver << "\n";
  // For a release of 1000 bytes the advice starts at 250 changed bytes. The test on total keeps an
  // empty release, where 0 >= 0 would hold, from triggering it.
  if (total > 0 && changed >= total / kFullAdviceDivisor) {
    std::cout << "  publique o proximo release com --full: uma instalacao nova baixa esses bytes como objetos "
              << "alem do pacote\n";
  }
}

int run_prune(const std::vector<std::string>& argv) {
  const Command& self = commands().at("prune");
  std::string error;
  auto args = Args::parse(argv, {"key", "tree", "keep"}, {"dry-run"}, error);
  if (!args) return usage_error(self, error);
  auto key_file = args->value("key");
  auto tree_arg = args->value("tree");
  if (!key_file || !tree_arg || !args->positional().empty()) return usage_error(self, "informe --key e --tree");
  std::uint32_t keep = kDefaultKeep;
  if (auto text = args->value("keep")) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), keep);
    // The whole text must be a number, so "2x" is refused. Zero is refused too: read_releases
    // would load no manifest, every object would count as unused, and print_full_advice would not
    // find the latest manifest.
    if (ec != std::errc() || end != text->data() + text->size() || keep == 0) {
      return usage_error(self, "--keep invalido: " + *text);
    }
  }
  const Mode mode = args->has("dry-run") ? Mode::DryRun : Mode::Delete;
  auto key = load_signing_key(*key_file);
  if (!key) return fail(key.error());
  fs::path tree = *tree_arg;
  // Taken before the documents are read and held until the command returns, so the plan is carried
  // out on the tree it was made from. publish_news takes the same lock.
  auto lock = TreeLock::take(tree);
  if (!lock) return fail(lock.error());
  // Comes before any document is re-signed, so a tree is not left with documents signed by two
  // different keys.
  if (auto owned = check_tree_key(tree, key->public_key); !owned) return fail(owned.error());
  auto releases = read_releases(tree, key->public_key, keep);
  if (!releases) return fail(releases.error());
  auto planned = plan_pruning(tree, *releases, keep);
  if (!planned) return fail(planned.error());
  Pruning& pruning = *planned;
  // The deletion runs before the report, so the lines saying "apagado" appear only after it went
  // through completely; on a failure only the error is shown.
  if (mode == Mode::Delete) {
    if (auto done = apply_pruning(tree, *releases, pruning, *key); !done) return fail(done.error());
  }
  const char* verb = mode == Mode::Delete ? "apagado" : "a apagar";
  for (std::uint32_t n : pruning.patches_dropped) {
    std::cout << patchcore::release_rel(n) << ": " << (mode == Mode::Delete ? "assinado de novo" : "a assinar de novo")
              << " sem o pacote de patch\n";
  }
  for (const std::string& rel : pruning.bad_indexes) {
    std::cout << rel << ": indice de chunks invalido (o launcher baixaria o arquivo inteiro)\n";
  }
  for (const std::string& rel : pruning.removed) std::cout << verb << ": " << rel << "\n";
  std::cout << pruning.removed.size() << " arquivos (" << format_bytes(pruning.removed_bytes) << ") "
            << (mode == Mode::Delete ? "apagados" : "a apagar") << "; mantidos os releases "
            << (releases->latest.cliver >= keep ? releases->latest.cliver - keep + 1 : 1) << " a "
            << releases->latest.cliver << "\n";
  print_full_advice(tree, *releases, key->public_key);
  return 0;
}

const CommandRegistration kRegistration({"prune", "apaga da arvore os pacotes, objetos e chunks que nenhum launcher pede",
                                         kUsage, run_prune});

}  // namespace

}  // namespace kelpatch
