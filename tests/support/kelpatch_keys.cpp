#include "tests/support/kelpatch_keys.hpp"

#include "tests/support/process.hpp"

namespace kel::test {

KeyFiles kelpatch_keygen(const std::filesystem::path& dir) {
  auto result = kelpatch({"keygen", "--out", dir.string()});
  // In a lambda so that the failure is fatal while this function still returns a value.
  [&] { ASSERT_EQ(result.exit_code, 0) << "kelpatch keygen: " << result.err; }();
  return {dir};
}

void KelpatchKeyTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(kelpatch_keygen(keys().dir));
  auto parsed = patchcore::parse_public_key(read_file(pub()));
  ASSERT_TRUE(parsed.has_value());
  key = *parsed;
}

}  // namespace kel::test
