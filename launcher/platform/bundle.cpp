/*
 * Reads property list values through libplist, checks bundle signatures against the built-in key,
 * and swaps two paths with one system call. Failures come back as error values, except a built-in
 * key that does not parse, which ends the process.
 */
#include "launcher/platform/bundle.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "kel/build_config.hpp"
#include "patchcore/code_signature.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/text.hpp"

namespace kel::platform {

namespace fs = std::filesystem;
using patchcore::IoError;

namespace {

constexpr std::size_t kPlistMaxBytes = 1024 * 1024;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

}  // namespace

std::expected<std::string, std::string> plist_string(const fs::path& plist, std::string_view key) {
  auto bytes = patchcore::read_file(plist, kPlistMaxBytes);
  if (!bytes) return std::unexpected(plist.string() + ": " + bytes.error().message());
  plist_t raw = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &raw);
  // plist_t is a void pointer, hence unique_ptr<void>. The parse result is not looked at: raw
  // starts as null, so a failed parse shows up as an empty root.
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return std::unexpected(plist.string() + ": lista de propriedades invalida");
  }
  // The item belongs to root and goes with it, so it must not be freed on its own.
  plist_t item = plist_dict_get_item(root.get(), std::string(key).c_str());
  if (!item || plist_get_node_type(item) != PLIST_STRING) {
    return std::unexpected(plist.string() + ": " + std::string(key) + " ausente");
  }
  char* value = nullptr;
  plist_get_string_val(item, &value);
  std::string out = value ? value : "";
  // libplist hands out an allocated copy of the text, which the caller has to free.
  std::free(value);
  return out;
}

const patchcore::VerifyingKey& code_signing_key() {
  // Parsed once, on the first call; the language makes this initialization thread-safe, and later
  // calls share the same object.
  static const patchcore::VerifyingKey key = [] {
    auto parsed = patchcore::parse_public_key(build::kCodeSigningPub);
    if (!parsed) {
      // A broken built-in key is a broken build, exactly as for the release key.
      std::cerr << "chave de assinatura de codigo: " << parsed.error() << "\n";
      std::exit(1);
    }
    return *parsed;
  }();
  return key;
}

std::expected<void, std::string> verify_code_signature(const fs::path& bundle) {
  return patchcore::verify_bundle(bundle, code_signing_key());
}

std::expected<void, IoError> exchange(const fs::path& a, const fs::path& b) {
  // Both paths must exist and lie on the same file system. Relative paths start from the working
  // directory.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace kel::platform
