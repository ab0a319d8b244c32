// kelpatch fetch against loopback mirrors, as an operator would run it.

#include <gtest/gtest.h>

#include <set>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"

namespace {

using kel::test::kelpatch_exe;
using kel::test::Reply;
using kel::test::run_process;
using kel::test::TempDir;
using kel::test::TestHttpServer;

// Runs the kelpatch program against two test HTTP servers and checks exit codes, messages and
// saved bytes. The 9 MiB body has to reveal misplaced parts of a download made in two ranges: i *
// 31 alone repeats every 256 bytes, and the second half starts at 4718592, a multiple of 256, so
// swapped halves would look right. Adding i / 977 stretches the repeat to 250112 bytes, which does
// not divide that offset.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
  return out;
}

TEST(KelpatchFetch, FetchesThroughMirrorsAndReportsErrors) {
  TempDir dir;
  TestHttpServer a, b;
  const std::string big = pattern(9 * 1024 * 1024);
  b.put("/full/game.zip", big);
  b.put("/latest.json", "{}");
  // The first mirror listed answers 404, so the run below passes only if the program goes on to
  // the second.
  a.always("/latest.json", Reply::with_status(404));

  auto plain = run_process({kelpatch_exe(), "fetch", "--base-url", a.base_url(), "--base-url", b.base_url(),
                            "latest.json", "--out", (dir / "latest.json").string()});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(kel::test::read_file(dir / "latest.json"), "{}");
  EXPECT_EQ(b.requests("/latest.json").at(0).header("user-agent"), "KelLauncher/1.0.0");

  auto sized = run_process({kelpatch_exe(), "fetch", "--base-url", b.base_url(), "full/game.zip", "--out",
                            (dir / "game.zip").string(), "--size", std::to_string(big.size())});
  EXPECT_EQ(sized.exit_code, 0) << sized.err;
  EXPECT_TRUE(kel::test::read_file(dir / "game.zip") == big);
  // Two parallel parts (a part retried after a lost connection asks again).
  std::set<std::string> ranges;
  for (const auto& r : b.requests("/full/game.zip")) ranges.insert(r.header("range"));
  // 9 MiB is 9437184 bytes and half of it 4718592; range ends are inclusive, hence 4718591 and
  // 9437183.
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-4718591", "bytes=4718592-9437183"}));

  auto missing = run_process({kelpatch_exe(), "fetch", "--base-url", b.base_url(), "nothing.bin", "--out",
                              (dir / "nothing.bin").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "nao encontrado: nothing.bin (HTTP 404 em " + b.base_url() + "nothing.bin)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "nothing.bin"));

  auto unsafe = run_process({kelpatch_exe(), "fetch", "--base-url", b.base_url(), "../x", "--out",
                             (dir / "x").string()});
  EXPECT_EQ(unsafe.exit_code, 1);
  EXPECT_EQ(unsafe.err, "caminho inseguro: ../x\n");

  // Leaving out --base-url is a usage error with exit code 2; the two failures above come from
  // well-formed commands and give 1.
  auto usage = run_process({kelpatch_exe(), "fetch", "latest.json", "--out", (dir / "y").string()});
  EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
