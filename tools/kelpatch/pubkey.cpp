// kelpatch pubkey: the "patch-signing.pub" of a private key, for a lost public
// file or a key made with openssl.
#include <iostream>

#include "patchcore/fsutil.hpp"
#include "patchcore/sign.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/keys.hpp"

namespace kelpatch {

namespace {

// Loads the private key, derives the public key text from it and sends that text either to
// standard output or to a new file named by --out. run_pubkey does the work, and the static
// kRegistration enters it, with this usage text, under the same name that run_pubkey looks up to
// report usage errors.
const char kUsage[] =
    "uso: kelpatch pubkey --key KEYFILE [--out PUBFILE]\n"
    "\n"
    "Escreve a chave publica (patch-signing.pub) da chave privada KEYFILE (a de\n"
    "kelpatch keygen ou uma PEM Ed25519 de `openssl genpkey -algorithm ed25519`)\n"
    "em PUBFILE, que nao pode existir, ou na saida padrao. A impressao digital vai\n"
    "na primeira linha do arquivo e e a que as mensagens de erro mostram.\n";

int run_pubkey(const std::vector<std::string>& argv) {
  const Command& self = commands().at("pubkey");
  std::string error;
  auto args = Args::parse(argv, {"key", "out"}, {}, error);
  if (!args) return usage_error(self, error);
  auto key_file = args->value("key");
  if (!key_file || !args->positional().empty()) return usage_error(self, "informe --key KEYFILE");
  auto key = load_signing_key(*key_file);
  if (!key) return fail(key.error());
  std::string text = patchcore::public_key_text(key->public_key);
  auto out = args->value("out");
  // Nothing but the key text is printed on this path, so the output can be redirected straight
  // into a key file.
  if (!out) {
    std::cout << text;
    return 0;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing
  // and is left alone.
  if (std::filesystem::exists(std::filesystem::symlink_status(*out, ec))) return fail(*out + " ja existe; nada foi escrito");
  if (auto w = patchcore::write_atomic(*out, text); !w) return fail(*out + ": " + w.error().message());
  std::cout << "chave publica: " << *out << " (impressao digital " << patchcore::key_fingerprint(key->public_key)
            << ")\n";
  return 0;
}

const CommandRegistration kRegistration({"pubkey", "escreve a chave publica de uma chave privada", kUsage,
                                         run_pubkey});

}  // namespace

}  // namespace kelpatch
