#pragma once
// Launcher bundles and launcher feeds for self-update tests, made with the real
// operator commands (`kelpatch bundle`, `kelpatch publish-launcher`) and the
// development key pair of this build, which also signs launcher code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "patchcore/sign.hpp"

namespace kel::test {

// The build's development signing key when the launcher trusts it for code and
// documents; nothing in a build configured with keys of its own (tests that
// need it skip).
std::optional<patchcore::SigningKey> dev_signing_key();
// The path of that key file.
std::filesystem::path dev_signing_key_file();

// `kelpatch bundle` of `executable` into `out`; returns "out/Kel Launcher.app".
// Test builds have no server built in and the stand-in executables carry no
// build identity, so this and publish_launcher allow both (version 1.0.0).
// With `marker`, "Contents/Resources/marker.txt" holds it (and is signed), so
// two builds of the same executable differ. Fails the current test on error.
std::filesystem::path make_launcher_bundle(const std::filesystem::path& out, const std::filesystem::path& executable,
                                           const std::string& marker = {});

// Signs `bundle` again as it is now (after a test changed it).
void resign_bundle(const std::filesystem::path& bundle);

// `kelpatch publish-launcher` of `bundle` into `tree` at `revision`.
void publish_launcher(const std::filesystem::path& tree, std::uint64_t revision, const std::filesystem::path& bundle);

// A small executable of this machine's architecture to stand in for the
// launcher: /bin/echo, which prints the arguments it was started with.
std::filesystem::path echo_executable();

}  // namespace kel::test
