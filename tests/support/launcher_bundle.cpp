/*
 * Runs the kelpatch commands to build and publish launcher bundles, all signed with the
 * development key file. Re-signing happens in this process instead, through patchcore.
 */
#include "tests/support/launcher_bundle.hpp"

#include <gtest/gtest.h>

#include "patchcore/code_signature.hpp"
#include "patchcore/fsutil.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::test {

namespace fs = std::filesystem;

fs::path dev_signing_key_file() { return fs::path(KEL_BINARY_DIR) / "dev-keys" / "patch-signing.key"; }

std::optional<patchcore::SigningKey> dev_signing_key() {
  auto text = patchcore::read_file(dev_signing_key_file(), 4096);
  if (!text) return std::nullopt;
  auto key = patchcore::parse_signing_key(*text);
  // A key that parses is still refused unless its public half equals the one built into this
  // program.
  if (!key || !(key->public_key == patchcore::embedded_public_key())) return std::nullopt;
  return *key;
}

fs::path make_launcher_bundle(const fs::path& out, const fs::path& executable, const std::string& marker) {
  auto r = run_process({kelpatch_exe(), "bundle", "--key", dev_signing_key_file().string(), "--out", out.string(),
                        "--version", "1.0.0", "--allow-missing-server", "--allow-foreign-key", executable.string()});
  // A failed command does not stop here; the path is returned even so.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  fs::path bundle = out / "Kel Launcher.app";
  if (!marker.empty()) {
    write_file(bundle / "Contents" / "Resources" / "marker.txt", marker);
    // The marker is added after kelpatch signed the bundle, so the signature must be made again to
    // cover it.
    resign_bundle(bundle);
  }
  return bundle;
}

void resign_bundle(const fs::path& bundle) {
  auto key = dev_signing_key();
  // A fatal failure leaves only this function; the caller carries on.
  ASSERT_TRUE(key.has_value());
  auto signed_ok = patchcore::sign_bundle(bundle, *key);
  ASSERT_TRUE(signed_ok.has_value()) << signed_ok.error();
}

void publish_launcher(const fs::path& tree, std::uint64_t revision, const fs::path& bundle) {
  auto r = run_process({kelpatch_exe(), "publish-launcher", "--key", dev_signing_key_file().string(), "--tree",
                        tree.string(), "--revision", std::to_string(revision), "--version", "1.0.0",
                        "--allow-missing-server", "--allow-foreign-key", bundle.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

fs::path echo_executable() { return "/bin/echo"; }

}  // namespace kel::test
