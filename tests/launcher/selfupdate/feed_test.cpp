/*
 * Exercises the launcher's update feed: which origins are accepted, how a package is fetched and
 * checked against an index, and how small records reach the disk. The Download fixture runs a test
 * HTTP server and builds its index from the same package string, so a test only has to change the
 * reply or the digest's spelling to stage a match or a mismatch. Events reported during run()
 * collect in the fixture and are read after it returns. Messages are compared literally, so
 * rewording one in the launcher means changing it here.
 */
#include "launcher/selfupdate/feed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/digest.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"

namespace kel::launcher_feed {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Reply;
using test::TempDir;
using test::TestHttpServer;

TEST(BaseUrl, OnlyPlainHttpsWithOneTrailingSlash) {
  const std::string https_only = "A origem de atualização macOS deve usar HTTPS.";
  struct Case {
    const char* in;
    std::expected<std::string, std::string> out;
  };
  // Trailing slashes collapse to exactly one: "/kel" and "/kel//" both become "/kel/", ready for a
  // relative path to be appended. The scheme is matched in either case but kept as typed. Another
  // scheme, user info, a query, a fragment or a backslash gets the HTTPS message, while an https
  // URL with no host or a space in its host gets the invalid-origin one.
  const Case kCases[] = {
      {"https://patch.example.org/kel", "https://patch.example.org/kel/"},
      {"https://patch.example.org/kel//", "https://patch.example.org/kel/"},
      {"HTTPS://127.0.0.1:8443", "HTTPS://127.0.0.1:8443/"},
      {"http://patch.example.org/", std::unexpected(https_only)},
      {"https://user@patch.example.org/", std::unexpected(https_only)},
      {"https://patch.example.org/?a=1", std::unexpected(https_only)},
      {"https://patch.example.org/#x", std::unexpected(https_only)},
      {"https://patch.example.org\\x/", std::unexpected(https_only)},
      {"patch.example.org/kel", std::unexpected(https_only)},
      {"ftp://patch.example.org/", std::unexpected(https_only)},
      {"https://", std::unexpected(std::string("Origem macOS inválida."))},
      {"https://exa mple.org/", std::unexpected(std::string("Origem macOS inválida."))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base_url(c.in), c.out);
  }
}

// A server publishing one package, and an index announcing it.
class Download : public ::testing::Test {
 protected:
  Download() {
    // Default member initialisers run before this body, so package_ is already filled when its
    // size and digest are taken.
    index_.platform = std::string(patchcore::kLauncherPlatform);
    index_.revision = 1;
    index_.package = {"macos/launcher/packages/launcher-1.zip", package_.size(), test::sha256_hex(package_)};
  }

  std::expected<void, std::string> run() {
    // Every event is dereferenced as a StateEv, so these tests rely on download() sending no other
    // kind.
    return download(agent_, server_.base_url(), index_, dir_ / "launcher.zip",
                    [this](Event e) { events_.push_back(*e.get<StateEv>()); });
  }

  std::string package_ = std::string(300 * 1024, 'p');
  patchcore::NativeRelease index_;
  TestHttpServer server_;
  patchcore::HttpAgent agent_ = patchcore::http_agent("t");
  TempDir dir_;
  std::vector<StateEv> events_;
};

TEST_F(Download, WritesThePackageAndItsDigestFile) {
  // The announced digest is turned to upper case while the server's bytes stay the same, so the
  // comparison has to ignore case. The digest file must then repeat the index's spelling.
  for (char& c : index_.package.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server_.put("/macos/launcher/packages/launcher-1.zip", package_);
  auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(dir_ / "launcher.zip"), package_);
  EXPECT_EQ(read_file(dir_ / "launcher.zip.sha256"), index_.package.sha256 + "  launcher.zip\n");
  // With at least two events, front() and back() are different ones; how many come between them is
  // left open.
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.front().text, "Baixando launcher macOS…");
  EXPECT_EQ(events_.front().done, 0u);
  EXPECT_EQ(events_.back().text, "Download macOS concluído.");
  EXPECT_EQ(events_.back().done, package_.size());
  EXPECT_EQ(events_.back().total, package_.size());
}

TEST_F(Download, RefusesWhatTheIndexDoesNotAnnounce) {
  struct Case {
    const char* what;
    Reply reply;
    std::string error;
  };
  // One extra byte is reported as a size mismatch. A body one byte short, 307,199 instead of
  // 307,200, gets the same digest message as altered bytes of the right length.
  const Case kCases[] = {
      {"one byte more", Reply::with_body(package_ + "x"), "O pacote macOS tem tamanho diferente do publicado."},
      {"one byte less", Reply::with_body(package_.substr(1)), "O pacote baixado não corresponde ao índice macOS assinado."},
      {"other bytes", Reply::with_body(std::string(package_.size(), 'q')),
       "O pacote baixado não corresponde ao índice macOS assinado."},
      {"missing", Reply::with_status(404), "Atualização macOS indisponível (HTTP 404 Not Found)."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The cases share one server and one destination, so the previous reply is cleared before the
    // next is set.
    server_.clear_behaviour();
    server_.always("/macos/launcher/packages/launcher-1.zip", c.reply);
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // A refused package must leave no digest file; whether the package file itself remains is not
    // checked.
    EXPECT_FALSE(fs::exists(dir_ / "launcher.zip.sha256"));
  }
  // Nothing normally listens on port 1, so the request fails before there is an HTTP status. Only
  // the start of the message is compared because the rest comes from the transport. Passing no
  // callback must also work.
  auto refused = download(agent_, "http://127.0.0.1:1/", index_, dir_ / "launcher.zip", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Não foi possível baixar a atualização macOS: ")) << refused.error();
}

TEST(WriteRecord, ReplacesTheFileWhole) {
  TempDir dir;
  ASSERT_TRUE(write_record(dir / "record.json", "one"));
  ASSERT_TRUE(write_record(dir / "record.json", "two"));
  EXPECT_EQ(read_file(dir / "record.json"), "two");
  // A folder with content cannot be replaced by a file, which forces the write to fail. The count
  // of 2 below is then record.json and busy.json, so the failed write has cleaned up after itself.
  fs::create_directories(dir / "busy.json" / "inside");
  EXPECT_FALSE(write_record(dir / "busy.json", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "no temporary left";
}

TEST(StatusText, CodeWithItsReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // 599 has no standard reason phrase, so the number stands alone without a trailing space.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace kel::launcher_feed
