// HttpRemote against real nginx mirrors on loopback.

#include <gtest/gtest.h>

#include "patchcore/fullzip.hpp"
#include "patchcore/remote/http.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_remote.hpp"
#include "tests/support/zip_writer.hpp"

namespace patchcore {
namespace {

using kel::test::NginxServer;
using kel::test::TempDir;
using namespace std::chrono_literals;

std::string pattern(std::size_t size) { return kel::test::pattern_bytes(size, 99); }

TEST(RemoteNginx, FailsOverRangesAndParallelParts) {
  TempDir empty, tree, out;
  const std::string big = pattern(40 * 1024 * 1024 + 123);
  const std::string zip = kel::test::make_zip({{{"data/a.txt", "alpha", 8}, {"data/b.bin", pattern(70'000), 0}}});
  kel::test::write_file(tree / "latest.json", "{\"cliver\":7}");
  kel::test::write_file(tree / "full/big.bin", big);
  kel::test::write_file(tree / "full/game.zip", zip);
  auto a = NginxServer::start(empty.path());  // answers 404 to everything
  auto b = NginxServer::start(tree.path());
  if (!a || !b) GTEST_SKIP() << "nginx is not available";

  auto remote = kel::test::test_remote({a->base_url(), b->base_url()});
  auto latest = remote->fetch("latest.json", {});
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, "{\"cliver\":7}");
  EXPECT_EQ(a->count("/latest.json"), 1);
  EXPECT_EQ(remote->ordered_bases().front(), b->base_url());

  auto slice = remote->fetch_range("full/big.bin", 1'000'000, 4096, big.size());
  ASSERT_TRUE(slice) << slice.error().message();
  EXPECT_TRUE(*slice == big.substr(1'000'000, 4096));

  std::uint64_t progress = 0;
  auto done = remote->fetch_to_sized("full/big.bin", out / "big.bin", big.size(), [&](std::uint64_t n) { progress += n; });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(kel::test::read_file(out / "big.bin") == big);
  EXPECT_EQ(progress, big.size());
  EXPECT_GE(b->count("/full/big.bin"), 1 + 8);  // the slice, then eight parts (a lost one asks again)
  EXPECT_FALSE(std::filesystem::exists(out / "big.bin.part"));

  auto archive = RemoteZip::open(*remote, "full/game.zip", zip.size());
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_TRUE(archive->extract("data/a.txt", out / "a.txt", FileEntry{kel::test::sha256_hex("alpha"), 5}, {}));
  EXPECT_EQ(kel::test::read_file(out / "a.txt"), "alpha");

  auto missing = remote->fetch("nothing.json", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(PatchError::Kind::NotFound));
}

}  // namespace
}  // namespace patchcore
