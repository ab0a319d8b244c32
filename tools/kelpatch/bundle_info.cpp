// kelpatch bundle-info: what a launcher build carries, read from its files
// without running it.
#include <sys/stat.h>

#include <iostream>

#include "patchcore/bundle_layout.hpp"
#include "patchcore/code_signature.hpp"
#include "patchcore/executable_arch.hpp"
#include "patchcore/launcher_identity.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/launcher_build.hpp"
#include "patchcore/url.hpp"

namespace kelpatch {

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "uso: kelpatch bundle-info BUNDLE|EXECUTABLE\n"
    "\n"
    "Mostra o que um build do launcher traz: versao e identificador do build,\n"
    "arquitetura, as impressoes digitais das chaves em que confia (documentos e\n"
    "assinatura de codigo), o servidor e o endereco de status embutidos e, para um\n"
    "Kel Launcher.app, se a assinatura de codigo confere com a chave do proprio\n"
    "build. Compare as impressoes com `kelpatch pubkey --key KEYFILE`.\n";

// Turns every outcome into text for the report, so an unreadable or unknown format does not stop
// the command. Several architectures are joined in the order given: {"x86_64", "arm64"} becomes
// "x86_64 + arm64".
std::string architectures(const fs::path& executable) {
  auto archs = patchcore::executable_architectures(executable);
  if (!archs) return "ilegivel (" + archs.error() + ")";
  if (archs->empty()) return "desconhecida (nao e um executavel ELF ou Mach-O)";
  std::string text;
  for (const std::string& arch : *archs) text += (text.empty() ? "" : " + ") + arch;
  return text;
}

std::string or_none(const std::string& text, const char* none) { return text.empty() ? none : text; }

void print_identity(const patchcore::LauncherIdentity& identity) {
  std::cout << "versao: " << identity.version.to_string() << " (build " << identity.build << ")\n";
  std::cout << "chave de release: " << patchcore::key_fingerprint(identity.release_key) << "\n";
  std::cout << "chave de codigo: " << patchcore::key_fingerprint(identity.codesign_key) << "\n";
  std::string server = identity.base_url;
  // The note is added only to a server that is set; an empty one must stay empty so that or_none
  // can print its own text below.
  if (!server.empty() && !patchcore::url::is_self_update_base(server)) server += " (nao e HTTPS terminada em '/': sem auto-atualizacao)";
  std::cout << "servidor: " << or_none(server, "nenhum (build de desenvolvimento: nunca se atualiza)") << "\n";
  std::cout << "status: " << or_none(identity.status_url, "nenhum") << "\n";
}

// Returns 0 once an identity has been printed, even if the bundle's signature does not verify;
// that result appears only in the text. A readable file without an identity returns 1.
int run_bundle_info(const std::vector<std::string>& argv) {
  const Command& self = commands().at("bundle-info");
  std::string error;
  auto args = Args::parse(argv, {}, {}, error);
  if (!args) return usage_error(self, error);
  if (args->positional().size() != 1) return usage_error(self, "informe um BUNDLE ou EXECUTABLE");
  fs::path given = args->positional()[0];
  std::error_code ec;
  // With ec passed, a path that is missing or cannot be examined counts as no bundle and goes on
  // as an executable, leaving the identity read below to deal with it.
  const bool is_bundle = fs::is_directory(given, ec);
  fs::path executable = is_bundle ? patchcore::launcher_executable(given) : given;
  auto identity = patchcore::read_launcher_identity(executable);
  if (!identity) return fail(identity.error());
  std::cout << "executavel: " << executable.string() << "\n";
  std::cout << "arquitetura: " << architectures(executable) << "\n";
  // The result has two layers: the check above handles a failed read, while an empty optional here
  // means that the file was read but carries no identity.
  if (!*identity) {
    std::cout << "identidade: nenhuma (nao e um build do launcher, ou e anterior a identidade embutida)\n";
    return 1;
  }
  print_identity(**identity);
  if (is_bundle) {
    // The bundle is checked against the key named by its own executable, so a match shows that the
    // two agree, not whose key it is. For that, compare the code key fingerprint printed above.
    auto signature = patchcore::verify_bundle(given, (*identity)->codesign_key);
    std::cout << "assinatura de codigo: "
              << (signature ? "confere com a chave de codigo do build" : "NAO confere: " + signature.error()) << "\n";
  }
  return 0;
}

// The name must stay equal to the one run_bundle_info passes to commands().at.
const CommandRegistration kRegistration({"bundle-info", "mostra versao, chaves e servidor de um build do launcher",
                                         kUsage, run_bundle_info});

}  // namespace

}  // namespace kelpatch
