#pragma once
// A patch server made the way operators make one: releases published with the
// real `kelpatch publish` into a tree, served on 127.0.0.1 by the test HTTP
// server. Used by the end-to-end tests of updating and verifying.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "patchcore/update/context.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"

namespace kel::test {

using GameFiles = std::map<std::string, std::string>;

class PublishedServer {
 public:
  // Whose key signs the tree: a fresh pair of its own, or the development key
  // of this build, whose public half is built into the launcher under test.
  enum class Signing { OwnKey, BuildDevKey };

  explicit PublishedServer(Signing signing = Signing::OwnKey);

  // Whether the programs of this build trust its development key (a build
  // made with a release key does not; launcher tests against a local server
  // need it).
  static bool build_key_available();

  // Publishes `files` as release `cliver` (the next number); `full` also writes
  // the full package; the files named in `programs` are published with their
  // execute bit. Fails the test on error.
  void publish(std::uint32_t cliver, const GameFiles& files, bool full = false,
               const std::string& ignore_rules = {}, const std::set<std::string>& programs = {});
  // Whether the next publish writes the chunk layer beside the tree (the
  // publisher's default) or leaves it out, as a publisher without it did.
  enum class ChunkLayer { Written, Omitted };
  void set_chunk_layer(ChunkLayer layer) { chunk_layer_ = layer; }
  // Publishes the Markdown posts of `posts` as the tree's news with the real
  // `kelpatch publish-news`. Fails the test on error.
  void publish_news(const std::filesystem::path& posts);
  // Re-signs a document of the tree with the tree's key (after a test edited it).
  void resign(const std::string& rel, const std::string& payload) const;

  const std::filesystem::path& tree() const { return tree_; }
  const std::filesystem::path& public_key() const { return public_key_; }
  TestHttpServer& http() { return http_; }
  const GameFiles& files_of(std::uint32_t cliver) const { return releases_.at(cliver); }

  // Arguments for kelpatch update/verify against this server.
  std::vector<std::string> engine_args(const std::string& command, const std::filesystem::path& game) const;
  // The engine's context for `game` against this server (through a test
  // HttpRemote), nothing else set: tests add callbacks. `key` and `ignore`
  // must outlive it.
  patchcore::UpdateContext context(const std::filesystem::path& game, const patchcore::VerifyingKey& key,
                                   const patchcore::IgnoreRules& ignore);
  // Runs `kelpatch <command>` against this server for `game`.
  ProcessResult run(const std::string& command, const std::filesystem::path& game,
                    std::vector<std::string> extra = {}) const;

 private:
  TempDir dir_;
  std::filesystem::path tree_;
  std::filesystem::path key_;
  std::filesystem::path public_key_;
  TestHttpServer http_;
  std::map<std::uint32_t, GameFiles> releases_;
  ChunkLayer chunk_layer_ = ChunkLayer::Written;
};

}  // namespace kel::test
