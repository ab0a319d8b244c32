// kelpatch bundle: assembles "Kel Launcher.app" around a launcher executable and
// code-signs it, ready for `kelpatch publish-launcher`.
#include <stdlib.h>
#include <sys/stat.h>

#include <iostream>

#include "patchcore/bundle_layout.hpp"
#include "patchcore/code_signature.hpp"
#include "patchcore/fsutil.hpp"
#include "tools/kelpatch/app_icon.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/keys.hpp"
#include "tools/kelpatch/launcher_build.hpp"

namespace kelpatch {

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "uso: kelpatch bundle --key KEYFILE --out DIR [--version X.Y.Z]\n"
    "                     [--allow-foreign-key] [--allow-missing-server] EXECUTABLE\n"
    "\n"
    "Monta DIR/Kel Launcher.app com o EXECUTABLE do launcher como\n"
    "Contents/MacOS/KelLauncher, o Info.plist (org.kel.launcher), o icone\n"
    "AppIcon.icns e a assinatura Contents/_CodeSignature/CodeResources, que lista\n"
    "cada arquivo com seu SHA-256 e e assinada com KEYFILE (a chave de assinatura\n"
    "de codigo do launcher). DIR/Kel Launcher.app nao pode existir ainda.\n"
    "\n"
    "Recusa um build que, instalado, nao se atualizaria mais:\n"
    "  --allow-foreign-key     aceita um build que confere bundles com outra chave\n"
    "                          que nao a de KEYFILE (ou de chave desconhecida)\n"
    "  --allow-missing-server  aceita um build sem servidor HTTPS embutido\n"
    "  --version X.Y.Z         versao do Info.plist (padrao: a do proprio executavel)\n"
    "`kelpatch bundle-info` mostra o que um build traz.\n";

// CFBundleVersion carries the build identifier, so two builds of one version
// differ in their Info.plist too.
std::string info_plist(const std::string& v, const std::string& build) {
  // The icon key gets the file name without folder or extension, so a path ending in
  // "AppIcon.icns" is named "AppIcon". The executable, icon and identifier come from the patchcore
  // constants, and assemble() uses the same icon constant to place the file, so the two cannot
  // drift apart.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleDevelopmentRegion</key>\n\t<string>pt-BR</string>\n"
         "\t<key>CFBundleDisplayName</key>\n\t<string>Kel Launcher</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" + std::string(patchcore::kLauncherExecutable) + "</string>\n"
         "\t<key>CFBundleIconFile</key>\n\t<string>" + fs::path(patchcore::kLauncherIcon).stem().string() + "</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" + std::string(patchcore::kLauncherIdentifier) + "</string>\n"
         "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>Kel Launcher</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + v + "</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>" + build + "</string>\n"
         "\t<key>LSMinimumSystemVersion</key>\n\t<string>11.0</string>\n"
         "\t<key>NSHighResolutionCapable</key>\n\t<true/>\n"
         "</dict>\n</plist>\n";
}

// Creates the missing parent folders first, so assemble() can write the bundle's files in any
// order. Either failure comes back as text that starts with the path concerned.
std::expected<void, std::string> write(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  if (auto w = patchcore::write_atomic(path, bytes); !w) return std::unexpected(path.string() + ": " + w.error().message());
  return {};
}

// Builds the bundle in `staging` (a fresh folder).
std::expected<void, std::string> assemble(const fs::path& staging, const fs::path& executable,
                                          const patchcore::SigningKey& key, const std::string& version,
                                          const std::string& build) {
  std::error_code ec;
  fs::permissions(staging, fs::perms(0755), ec);  // made private by mkdtemp
  PC_TRY(write(staging / patchcore::kBundleInfoPlist, info_plist(version, build)));
  PC_TRY(write(staging / "Contents" / "PkgInfo", "APPL????"));
  PC_TRY(write(staging / patchcore::kLauncherIcon, app_icon_icns()));
  fs::path exe = patchcore::launcher_executable(staging);
  fs::create_directories(exe.parent_path(), ec);
  // The copy and the mode change each run only if the step before left ec clear, so the check
  // below sees the first failure. The mode is set outright, which makes the bundled executable
  // runnable whatever mode the source file had.
  if (!ec) fs::copy_file(executable, exe, ec);
  if (!ec) fs::permissions(exe, fs::perms(0755), ec);
  if (ec) return std::unexpected(executable.string() + ": " + ec.message());
  // Signing comes last because the signature lists each file with its SHA-256: a file added or
  // changed after this point would no longer match it.
  return patchcore::sign_bundle(staging, key);
}

// Every check of the arguments, the key and the build comes before the output folder is touched,
// so a refused build leaves nothing behind. After that the bundle is assembled in a staging folder
// and renamed into place.
int run_bundle(const std::vector<std::string>& argv) {
  const Command& self = commands().at("bundle");
  std::string error;
  auto args = Args::parse(argv, {"key", "out", "version"}, {"allow-foreign-key", "allow-missing-server"}, error);
  if (!args) return usage_error(self, error);
  auto key_file = args->value("key");
  auto out = args->value("out");
  if (!key_file || !out || args->positional().size() != 1) {
    return usage_error(self, "informe --key, --out e o EXECUTABLE");
  }
  fs::path executable = args->positional()[0];
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while a folder or a
  // missing path is refused here.
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(executable.string() + ": nao e um arquivo");
  }
  auto key = load_signing_key(*key_file);
  if (!key) return fail(key.error());
  // The key is loaded first because its public half is what the build's own code-signing key is
  // held against. The other expected key is left unset. Each option turns one refusal into
  // permission and leaves the other in force.
  auto review = review_launcher_build(
      executable, ExpectedKeys{std::nullopt, key->public_key},
      args->has("allow-foreign-key") ? ForeignKey::Allow : ForeignKey::Refuse,
      args->has("allow-missing-server") ? MissingServer::Allow : MissingServer::Refuse);
  if (!review) return fail(review.error());
  // Two different failures: the line above reports a review that could not be done, this one a
  // finished review whose verdict is to refuse the build.
  if (auto refused = review_verdict(*review)) return fail(*refused);
  // An explicit --version wins over the one the executable carries, and is parsed and printed
  // again so that the Info.plist gets the normal form. With neither, the command stops instead of
  // inventing a version.
  std::string version;
  if (auto given = args->value("version")) {
    auto parsed = patchcore::Version::parse(*given);
    if (!parsed) return usage_error(self, "versao invalida: " + *given);
    version = parsed->to_string();
  } else if (review->identity) {
    version = review->identity->version.to_string();
  } else {
    return usage_error(self, "informe --version: " + executable.string() + " nao traz a sua versao");
  }
  // --version does not alter the build identifier: a build "b7" packed with --version 1.2.3 gets
  // 1.2.3 as its short version and b7 as CFBundleVersion. Without an identity both hold 1.2.3.
  std::string build = review->identity ? review->identity->build : version;

  fs::path target = fs::path(*out) / patchcore::kLauncherBundleName;
  std::error_code ec;
  fs::create_directories(*out, ec);
  if (ec) return fail(*out + ": " + ec.message());
  // symlink_status does not follow links, so even a dangling link under the bundle's name counts
  // as existing. The check is needed because a rename can silently replace an empty folder.
  if (fs::exists(fs::symlink_status(target, ec))) return fail(target.string() + " ja existe");
  // Built under a hidden name and renamed when complete: a half-built bundle
  // never carries the real name.
  std::string pattern = (fs::path(*out) / ".kel-bundle-XXXXXX").string();
  // mkdtemp replaces the X's inside the string's own buffer, so pattern holds the real folder name
  // only after this call. The folder sits in the output folder itself, which keeps the later
  // rename within one directory.
  if (!::mkdtemp(pattern.data())) return fail(*out + ": " + patchcore::IoError::from_errno(errno).message());
  fs::path staging = pattern;
  auto built = assemble(staging, executable, *key, version, build);
  if (built) {
    fs::rename(staging, target, ec);
    if (ec) built = std::unexpected(target.string() + ": " + ec.message());
  }
  // A failed assembly and a failed rename both end up in built, so one cleanup serves them. An
  // error while removing the staging folder goes to ec and does not hide the one reported.
  if (!built) {
    fs::remove_all(staging, ec);
    return fail(built.error());
  }
  std::cout << target.string() << "\n";
  return 0;
}

// run_bundle looks itself up in commands() by this same name, so the two strings must change
// together.
const CommandRegistration kRegistration({"bundle", "monta e assina o Kel Launcher.app", kUsage, run_bundle});

}  // namespace

}  // namespace kelpatch
