// kelpatch prune on a tree of four releases: what no launcher can ask for any
// more goes, and players at every release still update from what is left.
#include <gtest/gtest.h>

#include "patchcore/chunks.hpp"
#include "patchcore/release.hpp"
#include "tests/support/chunk_tree.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/kelpatch_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::kelpatch;
using kel::test::read_file;
using kel::test::write_file;

constexpr std::size_t kFileBytes = 100 * 1024;

class Prune : public kel::test::KelpatchKeyTest {
 protected:
  fs::path tree() const { return dir / "srv"; }

  // Three incompressible files; each release after the first changes some, so
  // the early patches add up to more than half of the release.
  void publish(std::uint32_t n, std::map<std::string, unsigned> seeds) {
    std::map<std::string, std::string> files;
    for (const auto& [name, seed] : seeds) files[name] = kel::test::pattern_bytes(kFileBytes, seed);
    publish_files(n, files);
  }

  void publish_files(std::uint32_t n, const std::map<std::string, std::string>& files) {
    fs::path game = dir / ("game" + std::to_string(n));
    for (const auto& [name, content] : files) write_file(game / name, content);
    std::vector<std::string> args = {"publish", "--key", key_file().string(), "--tree", tree().string(), "--version",
                                     std::to_string(n) + ".0.0", "--cliver", std::to_string(n), game.string()};
    if (n == 1) args.push_back("--full");
    auto r = kelpatch(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    games_.push_back(game);
  }

  // A game folder at release n, as the launcher leaves it.
  void install(const fs::path& game, std::uint32_t n) {
    fs::copy(games_[n - 1], game, fs::copy_options::recursive);
    write_file(game / "version.ini",
               "[client]\r\nversion=" + std::to_string(n) + ".0.0\r\ncliver=" + std::to_string(n) + "\r\n");
  }

  std::vector<fs::path> games_;
};

TEST_F(Prune, RemovesWhatNoLauncherNeedsAndEveryPlayerStillUpdates) {
  ASSERT_NO_FATAL_FAILURE(publish(1, {{"a", 1}, {"b", 2}, {"c", 3}}));
  ASSERT_NO_FATAL_FAILURE(publish(2, {{"a", 4}, {"b", 5}, {"c", 3}}));
  ASSERT_NO_FATAL_FAILURE(publish(3, {{"a", 4}, {"b", 5}, {"c", 6}}));
  ASSERT_NO_FATAL_FAILURE(publish(4, {{"a", 7}, {"b", 5}, {"c", 6}}));
  const std::string old_object = patchcore::object_rel(kel::test::sha256_hex(kel::test::pattern_bytes(kFileBytes, 1)));
  ASSERT_TRUE(fs::exists(tree() / old_object));
  auto release2 = read_file(tree() / "releases/2.json");

  auto dry = kelpatch({"prune", "--key", key_file().string(), "--tree", tree().string(), "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("a apagar: " + old_object + "\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("releases/2.json: a assinar de novo sem o pacote de patch\n"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(tree() / old_object));
  EXPECT_EQ(read_file(tree() / "releases/2.json"), release2);

  auto pruned = kelpatch({"prune", "--key", key_file().string(), "--tree", tree().string()});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  // Release 2's patch only served chains costing more than half a release; 3
  // and 4 are kept whole; the objects of releases 1 and 2 alone are gone.
  EXPECT_NE(pruned.out.find("releases/2.json: assinado de novo sem o pacote de patch\n"), std::string::npos)
      << pruned.out;
  EXPECT_NE(pruned.out.find("4 arquivos ("), std::string::npos) << pruned.out;
  EXPECT_FALSE(fs::exists(tree() / old_object));
  auto r2 = kelpatch({"open", "--type", "release", "--public-key", pub().string(), (tree() / "releases/2.json").string()});
  ASSERT_EQ(r2.exit_code, 0) << r2.err;
  EXPECT_EQ(r2.out.find("\"patch\":{"), std::string::npos) << r2.out;
  // Every file of release 4 changed since the full package of release 1.
  EXPECT_NE(pruned.out.find("publique o proximo release com --full"), std::string::npos) << pruned.out;

  kel::test::KelpatchServer server(tree());
  ASSERT_FALSE(server.url().empty());
  for (std::uint32_t from = 0; from <= 3; ++from) {
    SCOPED_TRACE(from);
    fs::path game = dir / ("player" + std::to_string(from));
    if (from > 0) install(game, from);
    auto r = kelpatch({"update", "--game-dir", game.string(), "--base-url", server.url(), "--public-key", pub().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "instalado 4.0.0 (4)\n");
  }
}

TEST_F(Prune, KeepsTheChunkLayerOfKeptReleasesAndNothingElse) {
  const std::size_t kBig = patchcore::chunks::kChunkedFileMin + 512 * 1024;
  const std::string a1 = kel::test::random_bytes(kBig, 21);
  std::string a2 = a1;
  a2.replace(kBig / 2, 100 * 1024, kel::test::random_bytes(100 * 1024, 22));
  const std::string b1 = kel::test::random_bytes(kBig, 23), b2 = kel::test::random_bytes(kBig, 24);
  ASSERT_NO_FATAL_FAILURE(publish_files(1, {{"a", a1}, {"b", b1}}));
  ASSERT_NO_FATAL_FAILURE(publish_files(2, {{"a", a2}, {"b", b1}}));
  ASSERT_NO_FATAL_FAILURE(publish_files(3, {{"a", a2}, {"b", b2}}));
  ASSERT_EQ(kel::test::chunk_files(tree()), kel::test::chunk_layer_paths({a1, a2, b1, b2}));
  // An index no launcher would accept is as good as none.
  const std::string damaged = patchcore::chunk_index_rel(kel::test::sha256_hex(b1));
  write_file(tree() / damaged, "KELCIDX1 cortado");

  auto pruned = kelpatch({"prune", "--key", key_file().string(), "--tree", tree().string()});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  // Releases 2 and 3 are kept: a1 goes, with the chunks it alone had; the
  // chunks a2 shares with it stay.
  EXPECT_EQ(kel::test::chunk_files(tree()), kel::test::chunk_layer_paths({a2, b2}));
  EXPECT_NE(pruned.out.find("apagado: " + patchcore::chunk_index_rel(kel::test::sha256_hex(a1)) + "\n"),
            std::string::npos)
      << pruned.out;
  EXPECT_NE(pruned.out.find(damaged + ": indice de chunks invalido"), std::string::npos) << pruned.out;
}

}  // namespace
