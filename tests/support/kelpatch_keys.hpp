#pragma once
// Key pairs made the way operators make them, with the real `kelpatch keygen`,
// for end-to-end tests of the tools that sign, publish and open documents.

#include <gtest/gtest.h>

#include <filesystem>

#include "patchcore/sign.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::test {

// The two files `kelpatch keygen --out DIR` writes.
struct KeyFiles {
  std::filesystem::path dir;
  std::filesystem::path private_key() const { return dir / "patch-signing.key"; }
  std::filesystem::path public_key() const { return dir / "patch-signing.pub"; }
};

// Makes a fresh key pair in `dir` with `kelpatch keygen`. A failure of the tool
// is a fatal failure of the test: callers wrap the call in ASSERT_NO_FATAL_FAILURE.
KeyFiles kelpatch_keygen(const std::filesystem::path& dir);

// A test with a folder of its own and a fresh key pair made in its "keys" by
// `kelpatch keygen`, the public half read back as the launcher reads it.
class KelpatchKeyTest : public ::testing::Test {
 protected:
  void SetUp() override;

  KeyFiles keys() const { return {dir / "keys"}; }
  std::filesystem::path key_file() const { return keys().private_key(); }
  std::filesystem::path pub() const { return keys().public_key(); }

  TempDir dir;
  patchcore::VerifyingKey key;
};

}  // namespace kel::test
