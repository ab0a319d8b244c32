#pragma once
// Key files of the operator tool.

#include <expected>
#include <filesystem>
#include <string>

#include "patchcore/sign.hpp"

namespace kelpatch {

// Reads a private key file (hex seed or OpenSSL PKCS#8 PEM). A public key file
// is refused: by its marker, or by its ".pub" name when it has none.
std::expected<patchcore::SigningKey, std::string> load_signing_key(const std::filesystem::path& path);
// Reads a "patch-signing.pub" file with the same reader as the built-in key. A
// private key file is refused: by its marker or form, or by its ".key" name.
std::expected<patchcore::VerifyingKey, std::string> load_public_key(const std::filesystem::path& path);

}  // namespace kelpatch
