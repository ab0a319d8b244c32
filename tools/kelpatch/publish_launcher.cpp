// kelpatch publish-launcher: publishes a code-signed "Kel Launcher.app" as the
// next launcher build of a patch-server tree: its ZIP package (with the
// ".sha256" beside it) and, last, the signed index the launchers read.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <charconv>
#include <iostream>
#include <memory>

#include "patchcore/bundle_layout.hpp"
#include "patchcore/code_signature.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/native_release.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/sign.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/keys.hpp"
#include "tools/kelpatch/launcher_build.hpp"
#include "tools/kelpatch/tree.hpp"

namespace kelpatch {

namespace {

namespace fs = std::filesystem;
using patchcore::NativeRelease;

// Checks a launcher bundle, packs it into a ZIP and announces it in a signed index inside the
// tree. run_publish_launcher parses the options, loads the keys and takes the tree lock, then
// publish does the rest while that lock is held. Its order matters: the checks on signature,
// build, tree key and revision come before the package is written, and the index is replaced only
// once the package and its digest are in place. A run that stops earlier therefore leaves the
// previous announcement standing.
const char kUsage[] =
    "uso: kelpatch publish-launcher --key KEYFILE --tree SERVERDIR --revision N\n"
    "                               [--version X.Y.Z] [--codesign-pub PUBFILE]\n"
    "                               [--allow-foreign-key] [--allow-missing-server] BUNDLE\n"
    "\n"
    "Publica BUNDLE (um Kel Launcher.app montado por `kelpatch bundle`) como o\n"
    "launcher de revisao N: macos/launcher/packages/launcher-N.zip com seu .sha256\n"
    "e, por ultimo, macos/launcher/latest.json assinado com KEYFILE. N deve ser\n"
    "maior que a revisao ja publicada. A assinatura de codigo do BUNDLE e conferida\n"
    "com a chave publica de KEYFILE, ou com PUBFILE quando o launcher usa uma chave\n"
    "de assinatura de codigo propria. --version: padrao, a versao do proprio build.\n"
    "\n"
    "Recusa um build que, instalado pelos jogadores, nao se atualizaria mais:\n"
    "  --allow-foreign-key     aceita um build que confia em outra chave de release\n"
    "                          que nao a de KEYFILE, ou que confere bundles com outra\n"
    "                          chave que nao a usada na assinatura de codigo\n"
    "  --allow-missing-server  aceita um build sem servidor HTTPS embutido\n"
    "`kelpatch bundle-info BUNDLE` mostra o que o build traz.\n";

// Bounds both directions: published_index limits its read by it and publish refuses to write a
// larger envelope, so the next run can read back what this one wrote.
constexpr std::size_t kIndexMax = patchcore::kNativeIndexMaxBytes;

// Drops an archive without writing it, which is what an early return from write_package needs.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string zip_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

// Writes the bundle's files as "Kel Launcher.app/..." entries with their Unix
// modes, so the executable stays executable once unpacked.
std::expected<void, std::string> write_package(const fs::path& bundle, const fs::path& destination) {
  int error = 0;
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!z) return std::unexpected(destination.string() + ": nao foi possivel criar o ZIP");
  const std::string root = bundle.filename().string();
  std::error_code ec;
  // A failed step also ends the loop, so the test of ec after it is what tells a complete walk
  // from a broken one. Without that test a partial bundle would be packed as if it were whole.
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    // lstat describes a link itself rather than its target, so links reach the refusing branch
    // below instead of being packed as the file they point to.
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(it->path().string() + ": ilegivel");
    // For a bundle /tmp/X.app, the file /tmp/X.app/Contents/Info.plist is stored as
    // "X.app/Contents/Info.plist".
    std::string name = root + "/" + it->path().lexically_relative(bundle).generic_string();
    zip_int64_t index = -1;
    if (S_ISDIR(st.st_mode)) {
      index = zip_dir_add(z.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
    } else if (S_ISREG(st.st_mode)) {
      zip_source_t* source = zip_source_file(z.get(), it->path().c_str(), 0, -1);
      if (!source) return std::unexpected(it->path().string() + ": " + zip_text(z.get()));
      index = zip_file_add(z.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // zip_file_add takes ownership of the source only when it succeeds, so it is freed here on
      // failure and must not be freed otherwise.
      if (index < 0) zip_source_free(source);
      if (index >= 0) zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    } else {
      // The launcher refuses links and special files in a package.
      return std::unexpected(it->path().string() + ": o pacote so aceita pastas e arquivos comuns");
    }
    if (index < 0) return std::unexpected(name + ": " + zip_text(z.get()));
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes, file type included.
    // An executable with mode 0100755 is 0x81ED, stored as 0x81ED0000.
    zip_file_set_external_attributes(z.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(st.st_mode & 0177777) << 16);
  }
  if (ec) return std::unexpected(bundle.string() + ": " + ec.message());
  // The archive is written here. On failure zip_close leaves the handle open and the unique_ptr
  // discards it; on success the handle is already freed, so release() must follow to prevent a
  // second free.
  if (zip_close(z.get()) != 0) return std::unexpected(destination.string() + ": " + zip_text(z.get()));
  z.release();
  return {};
}

// Separates three outcomes: no index yet gives an empty optional, a good one gives its contents,
// and one that cannot be read or opened with the key gives an error. The last must not pass for a
// first publication, because publish would then skip its comparison of revisions.
std::expected<std::optional<NativeRelease>, std::string> published_index(const fs::path& path,
                                                                        const patchcore::VerifyingKey& key) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  auto bytes = patchcore::read_file(path, kIndexMax + 1);
  if (!bytes) return std::unexpected(path.string() + ": " + bytes.error().message());
  auto index = patchcore::open_json<NativeRelease>(*bytes, key);
  if (!index) return std::unexpected(path.string() + ": " + index.error().message() + " (assinado com outra chave?)");
  return std::optional<NativeRelease>(std::move(*index));
}

// run_publish_launcher initializes this by position, so the order of the fields matters. Revision
// 0 stands for not yet parsed and is refused before publish is called.
struct Request {
  fs::path tree;
  fs::path bundle;
  std::uint64_t revision = 0;
  std::optional<patchcore::Version> version;  // the build's own when not given
  ForeignKey foreign_key = ForeignKey::Refuse;
  MissingServer missing_server = MissingServer::Refuse;
};

// The version to announce: the one asked for, else the build's own.
std::expected<patchcore::Version, std::string> announced_version(const Request& request, const BuildReview& review) {
  if (request.version) return *request.version;
  if (review.identity) return review.identity->version;
  return std::unexpected("informe --version: " + request.bundle.string() + " nao traz a versao do build");
}

// Each PC_TRY leaves the function with the error of the step it wraps. The caller must hold the
// tree lock, since the published revision is read near the start and replaced at the end.
std::expected<NativeRelease, std::string> publish(const Request& request, const patchcore::SigningKey& key,
                                                  const patchcore::VerifyingKey& codesign) {
  if (auto signature = patchcore::verify_bundle(request.bundle, codesign); !signature) {
    return std::unexpected("o bundle nao passa na assinatura de codigo: " + signature.error());
  }
  BuildReview review = PC_TRY(review_launcher_build(patchcore::launcher_executable(request.bundle),
                                                    ExpectedKeys{key.public_key, codesign}, request.foreign_key,
                                                    request.missing_server));
  if (auto refused = review_verdict(review)) return std::unexpected(*refused);
  patchcore::Version version = PC_TRY(announced_version(request, review));
  PC_TRY(check_tree_key(request.tree, key.public_key));
  fs::path index_path = request.tree / patchcore::launcher_index_rel();
  auto published = PC_TRY(published_index(index_path, key.public_key));
  // Revisions must grow but may skip numbers: with 7 published, 7 is refused while 8 and 10 are
  // accepted. In a tree without an index any revision passes.
  if (published && published->revision >= request.revision) {
    return std::unexpected("a revisao " + std::to_string(request.revision) + " nao e maior que a publicada (" +
                           std::to_string(published->revision) + ")");
  }
  std::string file_name = "launcher-" + std::to_string(request.revision) + ".zip";
  std::string rel = patchcore::launcher_package_rel(file_name);
  fs::path package = request.tree / rel;
  std::error_code ec;
  fs::create_directories(package.parent_path(), ec);
  if (ec) return std::unexpected(package.parent_path().string() + ": " + ec.message());
  // Kept in the package's own folder, as ".launcher-8.zip.part" for revision 8, so an unfinished
  // archive never carries the name of a package.
  const fs::path partial = package.parent_path() / ("." + file_name + ".part");
  patchcore::TempFile temp = PC_TRY(with_path(partial, patchcore::TempFile::create_at(partial)));
  // libzip writes the archive by name.
  PC_TRY(with_path(partial, temp.close()));
  PC_TRY(write_package(request.bundle, partial));
  PC_TRY(with_path(package, temp.commit(package, patchcore::CommitFlush::None)));
  // Hashes the file under its final name. The same result feeds the digest file and the index, so
  // the two agree.
  auto hash = patchcore::hash_file(package);
  if (!hash) return std::unexpected(package.string() + ": " + hash.error().message());
  fs::path digest = package;
  // Replaces ".zip" by ".zip.sha256", giving "launcher-8.zip.sha256". The line written to it,
  // hash, two spaces and file name, is the form that sha256sum -c reads.
  digest.replace_extension("zip.sha256");
  if (auto w = patchcore::write_atomic(digest, hash->sha256 + "  " + file_name + "\n"); !w) {
    return std::unexpected(digest.string() + ": " + w.error().message());
  }

  NativeRelease index;
  index.platform = std::string(patchcore::kLauncherPlatform);
  index.revision = request.revision;
  index.version = version;
  index.package = patchcore::ZipRef{rel, hash->size, hash->sha256};
  // A failure here or at the size check leaves the package and digest on disk but unannounced. The
  // index still holds the old revision, so the same number passes the revision check on another
  // run.
  if (auto rule = patchcore::validate_launcher(index); !rule) return std::unexpected(rel + ": " + rule.error());
  std::string envelope = patchcore::make_envelope(patchcore::json::dump(index.to_json()), key) + "\n";
  if (envelope.size() > kIndexMax) return std::unexpected("indice maior que o permitido");
  // Written last: a mirror copying the tree never announces a missing package.
  if (auto w = patchcore::write_atomic(index_path, envelope); !w) {
    return std::unexpected(index_path.string() + ": " + w.error().message());
  }
  return index;
}

int run_publish_launcher(const std::vector<std::string>& argv) {
  const Command& self = commands().at("publish-launcher");
  std::string error;
  auto args = Args::parse(argv, {"key", "tree", "revision", "version", "codesign-pub"},
                          {"allow-foreign-key", "allow-missing-server"}, error);
  if (!args) return usage_error(self, error);
  auto key_file = args->value("key");
  auto tree = args->value("tree");
  auto revision_text = args->value("revision");
  if (!key_file || !tree || !revision_text || args->positional().size() != 1) {
    return usage_error(self, "informe --key, --tree, --revision e o BUNDLE");
  }
  Request request{*tree, args->positional()[0], 0, std::nullopt,
                  args->has("allow-foreign-key") ? ForeignKey::Allow : ForeignKey::Refuse,
                  args->has("allow-missing-server") ? MissingServer::Allow : MissingServer::Refuse};
  // Parses straight into the request. Text such as "12x" is refused because end stops at the x,
  // and numbers beyond 64 bits give a range error. Leading zeros are accepted: "007" becomes 7,
  // and the package name is built from the number, not from the text.
  auto [end, ec] = std::from_chars(revision_text->data(), revision_text->data() + revision_text->size(),
                                   request.revision);
  if (ec != std::errc() || end != revision_text->data() + revision_text->size() || request.revision == 0) {
    return usage_error(self, "revisao invalida: " + *revision_text);
  }
  if (auto given = args->value("version")) {
    auto version = patchcore::Version::parse(*given);
    if (!version) return usage_error(self, "versao invalida: " + *given);
    request.version = *version;
  }
  auto key = load_signing_key(*key_file);
  if (!key) return fail(key.error());
  // The release key also serves as the code-signing key unless --codesign-pub names another. Only
  // the bundle checks use this one; the index is signed with the private key from --key.
  patchcore::VerifyingKey codesign = key->public_key;
  if (auto pub = args->value("codesign-pub")) {
    auto loaded = load_public_key(*pub);
    if (!loaded) return fail(loaded.error());
    codesign = *loaded;
  }

  // The folder is created first because the lock is taken on it, and a first publication may name
  // a tree that does not exist yet. The lock variable lives until this function returns, so
  // another run that takes the same lock cannot come between the revision check and the new index.
  std::error_code fs_ec;
  fs::create_directories(request.tree, fs_ec);
  auto lock = TreeLock::take(request.tree);
  if (!lock) return fail(lock.error());
  auto index = publish(request, *key, codesign);
  if (!index) return fail(index.error());
  std::cout << "launcher revisao " << index->revision << " (" << index->version.to_string() << ") publicado: "
            << index->package.name << " (" << index->package.size << " bytes, sha256 " << index->package.sha256
            << ")\n";
  return 0;
}

// Runs before main and makes the command available under the name that run_publish_launcher looks
// up, so the two strings must change together.
const CommandRegistration kRegistration({"publish-launcher", "publica um Kel Launcher.app assinado na arvore",
                                         kUsage, run_publish_launcher});

}  // namespace

}  // namespace kelpatch
