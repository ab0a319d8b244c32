/*
 * Builds a signed patch tree with the kelpatch tool and serves it over HTTP to the code under
 * test. The constructor settles the key pair and starts serving the tree while it is still empty;
 * publish and publish_news then run the tool on that same folder. engine_args and context describe
 * the same server in two forms, one for the command line and one for calling the engine directly.
 */
#include "tests/support/published_server.hpp"

#include <gtest/gtest.h>

#include "kel/build_config.hpp"
#include "patchcore/sign.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/test_remote.hpp"

namespace kel::test {

namespace fs = std::filesystem;

bool PublishedServer::build_key_available() {
  fs::path dir = kel::build::kDevKeyDir;
  auto key = patchcore::parse_public_key(read_file(dir / "patch-signing.pub"));
  // The public half must parse and equal the embedded key, and the private half must exist, since
  // publishing signs with it.
  return key && *key == patchcore::embedded_public_key() && fs::is_regular_file(dir / "patch-signing.key");
}

// These paths are built from dir_, which therefore has to stay declared before them in the class.
PublishedServer::PublishedServer(Signing signing)
    : tree_(dir_ / "tree"), key_(dir_ / "keys/patch-signing.key"), public_key_(dir_ / "keys/patch-signing.pub") {
  if (signing == Signing::BuildDevKey) {
    key_ = fs::path(kel::build::kDevKeyDir) / "patch-signing.key";
    public_key_ = fs::path(kel::build::kDevKeyDir) / "patch-signing.pub";
    // A constructor cannot use the ASSERT macros, which return from the function, so a missing key
    // is recorded and construction goes on.
    EXPECT_TRUE(fs::exists(key_)) << "this build has no development key: " << key_;
  } else {
    kelpatch_keygen(dir_ / "keys");
  }
  fs::create_directories(tree_);
  http_.serve_dir(tree_);
}

void PublishedServer::publish(std::uint32_t cliver, const GameFiles& files, bool full,
                              const std::string& ignore_rules, const std::set<std::string>& programs) {
  fs::path game = dir_ / ("release-" + std::to_string(cliver));
  // Publishing the same number again starts from an empty folder, so files of the earlier attempt
  // cannot slip into the release.
  fs::remove_all(game);
  fs::create_directories(game);
  for (const auto& [rel, content] : files) {
    write_file(game / rel, content);
    if (programs.contains(rel)) {
      fs::permissions(game / rel, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
    }
  }
  // For cliver 7 the version is "1.0.7" and the source folder "release-7". The date is a constant,
  // so it does not vary between runs.
  std::vector<std::string> argv = {kelpatch_exe(), "publish",  "--key",     key_.string(),
                                   "--tree",       tree_.string(), "--version", "1.0." + std::to_string(cliver),
                                   "--cliver",     std::to_string(cliver), "--date", "2026-01-01T00:00:00Z"};
  if (full) argv.push_back("--full");
  if (chunk_layer_ == ChunkLayer::Omitted) argv.push_back("--no-chunks");
  if (!ignore_rules.empty()) {
    write_file(dir_ / "publish-ignore.txt", ignore_rules);
    argv.push_back("--ignore");
    argv.push_back((dir_ / "publish-ignore.txt").string());
  }
  argv.push_back(game.string());
  auto result = run_process(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Reached only after a successful publish, because ASSERT_EQ returns from this method. It does
  // not end the calling test, where files_of would then throw for a number never published.
  releases_[cliver] = files;
}

void PublishedServer::publish_news(const fs::path& posts) {
  auto result = run_process({kelpatch_exe(), "publish-news", "--key", key_.string(), "--tree", tree_.string(),
                             posts.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

void PublishedServer::resign(const std::string& rel, const std::string& payload) const {
  auto key = patchcore::parse_signing_key(read_file(key_));
  ASSERT_TRUE(key);
  // The document is overwritten whole: payload is the bare content, and the envelope is made anew
  // around it.
  write_file(tree_ / rel, patchcore::make_envelope(payload, *key));
}

std::vector<std::string> PublishedServer::engine_args(const std::string& command, const fs::path& game) const {
  return {kelpatch_exe(), command, "--game-dir", game.string(), "--base-url", http_.base_url(),
          "--public-key", public_key_.string()};
}

patchcore::UpdateContext PublishedServer::context(const fs::path& game, const patchcore::VerifyingKey& key,
                                                  const patchcore::IgnoreRules& ignore) {
  // The game is reported as not running whatever runs on the machine. The verifying key is the
  // caller's, whereas engine_args passes the server's own public key file.
  return patchcore::UpdateContext{
      .fail_after = std::nullopt,
      .in_place = false,
      .game_dir = game,
      .remote = std::shared_ptr<patchcore::Remote>(test_remote({http_.base_url()})),
      .key = key,
      .ignore = ignore,
      .is_game_running = [] { return false; },
      .progress = {},
      .before_replace = {},
  };
}

ProcessResult PublishedServer::run(const std::string& command, const fs::path& game,
                                   std::vector<std::string> extra) const {
  auto argv = engine_args(command, game);
  // The extra arguments follow the common options.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run_process(argv);
}

}  // namespace kel::test
