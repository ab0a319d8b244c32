// kelpatch open: opens a signed document exactly as the launcher does.
#include <functional>
#include <iostream>
#include <map>

#include "patchcore/fsutil.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/document_types.hpp"
#include "tools/kelpatch/keys.hpp"

namespace kelpatch {

namespace {

// "latest, manifest, ...": every type `open` knows, from the one table of them.
std::string type_names() {
  std::string names;
  for (const auto& [name, opener] : document_types()) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// Called while kRegistration below is initialised, so document_types() has to be usable during
// static initialisation.
std::string usage() {
  return "uso: kelpatch open --type TYPE --public-key PUBFILE DOC_FILE\n"
         "\n"
         "Verifica a assinatura e decodifica o documento como o launcher faria,\n"
         "imprimindo-o como JSON compacto.\n"
         "TYPE: " + type_names() + "\n"
         "(native-release e o indice do launcher, macos/launcher/latest.json).\n";
}

// The limit run_open passes to read_file for DOC_FILE: 64 MiB, or 67108864 bytes.
constexpr std::size_t kMaxDocumentBytes = 64 * 1024 * 1024;

int run_open(const std::vector<std::string>& argv) {
  const Command& self = commands().at("open");
  std::string error;
  auto args = Args::parse(argv, {"type", "public-key"}, {}, error);
  if (!args) return usage_error(self, error);
  auto type = args->value("type");
  auto pub = args->value("public-key");
  // Both options are required even though Args::parse accepts a command line without them, and
  // exactly one document is opened per call.
  if (!type || !pub || args->positional().size() != 1) {
    return usage_error(self, "informe --type, --public-key e um DOC_FILE");
  }
  // The type is resolved before the key or the document is read, so a mistyped type gives a usage
  // error listing the known ones and not a file error.
  auto opener = document_types().find(*type);
  if (opener == document_types().end()) {
    return usage_error(self, "tipo desconhecido: " + *type + " (tipos: " + type_names() + ")");
  }
  auto key = load_public_key(*pub);
  if (!key) return fail(key.error());
  auto bytes = patchcore::read_file(args->positional()[0], kMaxDocumentBytes);
  if (!bytes) return fail(args->positional()[0] + ": " + bytes.error().message());
  // The opener registered for the type turns the raw bytes into JSON with the given key. Nothing
  // goes to standard output until it succeeds, so a refused document prints only an error.
  auto decoded = opener->second(*bytes, *key, args->positional()[0]);
  if (!decoded) return fail(decoded.error().message());
  std::cout << patchcore::json::dump(*decoded) << "\n";
  return 0;
}

const CommandRegistration kRegistration({"open", "verifica e decodifica um documento assinado", usage(), run_open});

}  // namespace

}  // namespace kelpatch
