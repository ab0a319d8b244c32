/*
 * Checks how an installed launcher bundle is replaced by a newer one, from a signed HTTPS feed or
 * a local ZIP, and what remains in place when that is refused. The fixture installs revision 1 and
 * publishes revision 2 into a folder tree; serve starts a server on that tree and prepare runs the
 * update against it while gathering events. A marker file inside the bundle tells which revision
 * is in place. A result is an error, a success with nothing to install, or an applied update that
 * holds the installation's lock while it lives.
 */
#include "launcher/selfupdate/bundle_update.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "patchcore/code_signature.hpp"
#include "patchcore/executable_arch.hpp"
#include "patchcore/fsutil.hpp"
#include "tests/support/kelpatch_server.hpp"
#include "tests/support/launcher_bundle.hpp"
#include "tests/support/signing.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_remote.hpp"
#include "tests/support/x_display.hpp"

namespace kel::bundle_update {
namespace {

// The refusals name the architecture the launcher under test runs as.
const std::string kArchitecture = std::string(patchcore::own_architecture()) == "arm64" ? "ARM64" : "X86_64";

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(InstalledRecord, KeepsItsMemberOrderAndIgnoresUnknownMembers) {
  Installed print{"aa", "bb", "cc"};
  // The text is compared because this dump is also what the record file beside the bundle must
  // contain. Reading goes by name, as the shuffled members below show.
  EXPECT_EQ(print.dump(), R"({"package":"aa","executable":"bb","resources":"cc"})");
  auto back = patchcore::json::parse_and_decode(R"({"resources":"cc","x":1,"executable":"bb","package":"aa"})",
                                                [](const patchcore::json::Value& v) { return Installed::from_json(v); });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, print);
}

// An installed launcher (revision 1, /bin/echo standing in for the program) in
// its own folder, and an HTTPS feed publishing revision 2, trusted through
// SSL_CERT_FILE only.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::dev_signing_key()) GTEST_SKIP() << "this build signs launcher code with a key of its own";
    ::setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
    // Agents read the variable when made. Hang-level limits: a TLS handshake
    // between two sanitizer builds on a busy machine can outlast the product's.
    agent_.emplace(test::test_agent());
    // The installation has a folder to itself, apart from the new build and the published tree, so
    // the scans of folder() meet just what the update puts there.
    bundle_ = test::make_launcher_bundle(dir_ / "install", test::echo_executable(), "1");
    next_ = test::make_launcher_bundle(dir_ / "build2", test::echo_executable(), "2");
    test::publish_launcher(dir_ / "tree", 2, next_);
  }

  // Runs after a skipped set-up too, where unsetting a missing variable does no harm. It keeps the
  // test authority out of later tests in the same process.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Kept out of SetUp so that a test can change the published tree first, or do without a server.
  void serve() {
    server_.emplace(dir_ / "tree", std::vector<std::string>{"--tls-cert", ca_.cert_file().string(), "--tls-key",
                                                            ca_.key_file().string()});
    ASSERT_TRUE(server_->url().starts_with("https://")) << server_->first_line();
  }

  Outcome prepare() {
    return prepare_with_agent(bundle_, server_->url(), patchcore::embedded_public_key(),
                              [this](Event e) { events_.push_back(std::move(e)); }, *agent_);
  }

  std::string marker() const { return read_file(bundle_ / "Contents/Resources/marker.txt"); }
  // The records and the update's work folders lie beside the bundle, so swapping the bundle does
  // not carry them away.
  fs::path folder() const { return bundle_.parent_path(); }

  // Declared first and so destroyed last: the server stops before the tree it serves is removed.
  TempDir dir_;
  test::TestCertificateAuthority ca_;
  fs::path bundle_;
  fs::path next_;
  std::optional<test::KelpatchServer> server_;
  std::optional<patchcore::HttpAgent> agent_;
  std::vector<Event> events_;
};

TEST_F(SelfUpdate, InstallsTheNewerBuildAndRecordsIt) {
  serve();
  auto outcome = prepare();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  // A reference into outcome, which has to stay alive until restore has been called below.
  AppliedLauncher& applied = **outcome;
  EXPECT_EQ(marker(), "2");
  EXPECT_EQ(read_file(applied.previous() / "Contents/Resources/marker.txt"), "1");
  EXPECT_EQ(applied.previous(), applied.work_dir() / "previous.app");
  EXPECT_TRUE(applied.work_dir().filename().string().starts_with(".kel-launcher-repair-"));

  // The accepted index is kept byte for byte as published, so its signature can be checked again
  // when it is read back, as the next step does.
  EXPECT_EQ(read_file(folder() / ".kel-launcher-release.json"), read_file(dir_ / "tree/macos/launcher/latest.json"));
  auto index = decode(read_file(folder() / ".kel-launcher-release.json"), patchcore::embedded_public_key());
  ASSERT_TRUE(index.has_value());
  // The installed record ties the state of the bundle to the hash of the package it came from. The
  // call to current then confirms that bundle and record agree.
  auto print = fingerprint(bundle_, index->package.sha256);
  ASSERT_TRUE(print.has_value());
  EXPECT_EQ(read_file(folder() / ".kel-launcher-installed.json"), print->dump());
  EXPECT_TRUE(current(bundle_, index->package.sha256));
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kel-launcher-download-")) << "download folder removed";
  }
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().get<StateEv>()->text, "Baixando launcher macOS…");
  EXPECT_EQ(events_.back().get<StateEv>()->text, "Download macOS concluído.");

  // Giving up on the new build puts the old one back.
  EXPECT_EQ(applied.restore("motivo"), "motivo; a cópia anterior foi restaurada");
  EXPECT_EQ(marker(), "1");
}

TEST_F(SelfUpdate, TheSamePublicationWithAnIntactBundleDownloadsNothing) {
  serve();
  {
    auto first = prepare();
    ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "" : first.error());
  }  // the lock goes with the applied update
  // Without the package on the server, any download attempt would fail.
  fs::remove_all(dir_ / "tree/macos/launcher/packages");
  // Drops the events of the first run, so the check for none applies to the second alone.
  events_.clear();
  auto again = prepare();
  ASSERT_TRUE(again.has_value()) << again.error();
  // Success without a value means that the bundle is already up to date, as distinct from an
  // error.
  EXPECT_FALSE(again->has_value());
  EXPECT_TRUE(events_.empty());
}

TEST_F(SelfUpdate, ALowerRevisionIsRefused) {
  fs::path build3 = test::make_launcher_bundle(dir_ / "build3", test::echo_executable(), "3");
  test::publish_launcher(dir_ / "tree3", 3, build3);
  // The bundle is at revision 1 and the feed offers 2, which would be newer, but the accepted
  // record says 3. The refusal shows that the comparison uses the record, which is why build 3
  // goes into a tree of its own and leaves the feed at 2.
  write_file(folder() / ".kel-launcher-release.json", read_file(dir_ / "tree3/macos/launcher/latest.json"));
  serve();
  auto outcome = prepare();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "O índice macOS é anterior ou conflitante com a versão já instalada.");
  EXPECT_EQ(marker(), "1");
}

TEST_F(SelfUpdate, APackageWhoseBundleFailsItsChecksIsRefusedBeforeTheSwap) {
  fs::path broken = test::make_launcher_bundle(dir_ / "broken", test::echo_executable(), "3");
  fs::remove(broken / "Contents/Resources/AppIcon.icns");
  // Signing again after the removal keeps the signature valid for the changed contents, so the
  // missing icon is what the check finds. It must come before publishing, which packs the bundle
  // as it stands.
  test::resign_bundle(broken);
  test::publish_launcher(dir_ / "tree", 3, broken);
  serve();
  auto outcome = prepare();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "O pacote não contém um Kel Launcher " + kArchitecture + " íntegro.");
  EXPECT_EQ(marker(), "1");
  EXPECT_FALSE(fs::exists(folder() / ".kel-launcher-release.json")) << "the index is accepted only with its bundle";
}

TEST_F(SelfUpdate, ARecordThatCannotBeWrittenRestoresThePreviousBundle) {
  // Writing a file below the record's name turns that name into a non-empty directory. The record
  // can then not be written, which comes to light after the swap and forces the way back to the
  // old bundle.
  write_file(folder() / ".kel-launcher-installed.json" / "in-the-way", "");
  serve();
  auto outcome = prepare();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("Falha ao registrar o launcher instalado: ")) << outcome.error();
  EXPECT_TRUE(outcome.error().ends_with("; a cópia anterior foi restaurada")) << outcome.error();
  EXPECT_EQ(marker(), "1");
}

TEST_F(SelfUpdate, PlainHttpFeedIsRefused) {
  // No server runs here: the address is refused for its scheme, before a connection matters.
  auto outcome = prepare_with_agent(bundle_, "http://127.0.0.1:9/", patchcore::embedded_public_key(), nullptr, *agent_);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "A origem de atualização macOS deve usar HTTPS.");
}

TEST_F(SelfUpdate, AnUntrustedCertificateFailsTheAutomaticCheck) {
  serve();
  ::unsetenv("SSL_CERT_FILE");  // only the system's authorities now
  // This call takes no agent and makes its own after the variable is gone. The fixture's agent was
  // made while the test authority was trusted, so it could not show this failure.
  auto outcome = automatic(bundle_, server_->url(), patchcore::embedded_public_key(), nullptr);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("Não foi possível baixar a atualização macOS: ")) << outcome.error();
  EXPECT_EQ(marker(), "1");
}

TEST_F(SelfUpdate, AutomaticCheckInstallsThroughItsOwnAgent) {
  serve();
  auto outcome = automatic(bundle_, server_->url(), patchcore::embedded_public_key(), nullptr);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(marker(), "2");
}

TEST_F(SelfUpdate, LocalPackageApplies) {
  // Published by the set-up, so the local path needs no server.
  fs::path package = dir_ / "tree/macos/launcher/packages/launcher-2.zip";
  auto applied = apply(bundle_, package);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(marker(), "2");

  auto second = apply(bundle_, package);
  // The lock of the first apply is still held by `applied`.
  EXPECT_EQ(second.error(), "Outra operação está usando esta instalação.");
}

TEST_F(SelfUpdate, LocalPackageRefusals) {
  fs::path package = dir_ / "tree/macos/launcher/packages/launcher-2.zip";
  // A copy of a good package without its .sha256 companion, so the missing digest is the sole
  // difference.
  fs::path no_digest = dir_ / "copy.zip";
  fs::copy_file(package, no_digest);
  EXPECT_EQ(apply(bundle_, no_digest).error(), "Forneça o ZIP do launcher e seu arquivo .sha256.");

  fs::path linked = dir_ / "linked.zip";
  fs::create_symlink(package, linked);
  // The link gets a digest file under its own name; otherwise the refusal would be the one for a
  // missing digest and not for the link.
  fs::copy_file(package.string() + ".sha256", linked.string() + ".sha256");
  EXPECT_EQ(apply(bundle_, linked).error(), "Arquivo de atualização do launcher inválido.");

  // Damages the installed bundle and so comes last: apply requires an intact one, and the refusals
  // above must come from the package.
  fs::remove(bundle_ / "Contents/Resources/AppIcon.icns");
  EXPECT_EQ(apply(bundle_, package).error(),
            "Execute a atualização a partir de um Kel Launcher.app " + kArchitecture + " íntegro.");
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kel-launcher-repair-")) << "nothing kept before a swap";
  }
}

TEST_F(SelfUpdate, ASecondRunningLauncherStopsTheApply) {
  // A long-running program named like the launcher, inside the installed bundle.
  fs::path helper = bundle_ / "Contents/Helpers/KelLauncher";
  fs::create_directories(helper.parent_path());
  fs::copy_file("/bin/sleep", helper);
  // The added helper changes the bundle's contents. Signing again keeps it intact, so the running
  // process is what stops the apply.
  test::resign_bundle(bundle_);
  test::BackgroundProcess other({helper.string(), "600"}, {});
  // Wait until it runs under its name (a real hang ends at the time-out).
  for (int i = 0; i < 3000; ++i) {
    // Allows about 30 seconds, 3000 rounds of 10 ms. If the process never shows up, the loop
    // simply ends and the expectations below fail.
    auto running = other_launcher_running(bundle_);
    ASSERT_TRUE(running.has_value());
    if (*running) break;
    ::usleep(10'000);
  }
  auto applied = apply(bundle_, dir_ / "tree/macos/launcher/packages/launcher-2.zip");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), "Feche as outras instâncias do launcher antes de atualizá-lo.");
  EXPECT_EQ(marker(), "1");
}

TEST(AcceptedIndex, RecordRules) {
  TempDir dir;
  test::TestSigner signer;
  // A missing record is a success without a value, as before a first update, whereas a record that
  // exists but cannot be used is an error.
  EXPECT_FALSE(accepted(dir / "none.json", signer.verifying_key()).value().has_value());
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(accepted(dir / "folder.json", signer.verifying_key()).error(), "Registro de atualização do launcher inválido.");
  // One byte more than 65,536, refused with the same message as a folder.
  write_file(dir / "big.json", std::string(65'537, ' '));
  EXPECT_EQ(accepted(dir / "big.json", signer.verifying_key()).error(), "Registro de atualização do launcher inválido.");
  // Signed by a second signer with a key of its own, so the signature is well formed but does not
  // match the key being checked.
  write_file(dir / "forged.json", test::TestSigner().sign("{}"));
  EXPECT_EQ(accepted(dir / "forged.json", signer.verifying_key()).error(),
            "A assinatura do índice do launcher não é válida.");
}

}  // namespace
}  // namespace kel::bundle_update
