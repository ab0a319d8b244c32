// kelpatch sign: wraps a payload file, byte for byte, into the signed envelope.
#include <iostream>

#include "patchcore/fsutil.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/text.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/keys.hpp"

namespace kelpatch {

namespace {

const char kUsage[] =
    "uso: kelpatch sign --key KEYFILE PAYLOAD_FILE [--out FILE]\n"
    "\n"
    "Assina os bytes do arquivo, sem altera-los, e escreve o envelope\n"
    "{\"payload\",\"sig\"} em FILE (ou na saida padrao).\n";

constexpr std::size_t kMaxPayloadBytes = 64 * 1024 * 1024;

// Arguments, key, payload size and encoding are checked in that order, and output starts only
// after all of them pass, so a refused run leaves an existing --out file as it was.
int run_sign(const std::vector<std::string>& argv) {
  // Must be the name given to kRegistration below, as the usage errors are reported through that
  // entry.
  const Command& self = commands().at("sign");
  std::string error;
  auto args = Args::parse(argv, {"key", "out"}, {}, error);
  if (!args) return usage_error(self, error);
  auto key_path = args->value("key");
  if (!key_path || args->positional().size() != 1) return usage_error(self, "informe --key KEYFILE e um PAYLOAD_FILE");
  auto key = load_signing_key(*key_path);
  if (!key) return fail(key.error());
  auto payload = patchcore::read_file(args->positional()[0], kMaxPayloadBytes);
  if (!payload) return fail(args->positional()[0] + ": " + payload.error().message());
  // The envelope is JSON, whose strings carry text, so bytes that are not valid UTF-8 are refused
  // before anything is signed.
  if (!patchcore::is_valid_utf8(*payload)) return fail("o payload precisa ser texto UTF-8");
  // The newline is added after signing and lies outside the envelope. A newline at the end of the
  // payload itself is kept and is covered by the signature.
  std::string envelope = patchcore::make_envelope(*payload, *key) + "\n";
  if (auto out = args->value("out")) {
    if (auto r = patchcore::write_atomic(*out, envelope); !r) return fail(*out + ": " + r.error().message());
  } else {
    std::cout << envelope;
  }
  return 0;
}

const CommandRegistration kRegistration({"sign", "assina um documento JSON", kUsage, run_sign});

}  // namespace

}  // namespace kelpatch
