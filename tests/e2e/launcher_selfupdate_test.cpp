// The launcher replacing its own bundle at start-up, as a real process: an
// installed "Kel Launcher.app" (this build's KelLauncher) updates from an HTTPS
// feed served by `kelpatch serve` or from a local package, and execs the new
// build, which here is /bin/echo standing in for a launcher so the arguments it
// was started with can be read back.
#include <gtest/gtest.h>

#include "kel/build_id.hpp"
#include "tests/support/kelpatch_server.hpp"
#include "tests/support/launcher_bundle.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::read_file;
using kel::test::run_process;
using kel::test::TempDir;

// Starts the installed launcher in a process of its own and checks what is left on disk and what
// was printed. SetUp installs a bundle marked "1" and publishes one marked "2", so marker() tells
// after each run whether the swap took place. launch() runs the installed copy to its end with the
// test CA in its environment, which lets it reach the HTTPS server that some tests start on the
// same published tree. The remaining tests cover refused options and a package that does not match
// its index.
class LauncherSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test runs without the bundles made below.
    if (!kel::test::dev_signing_key()) GTEST_SKIP() << "this build signs launcher code with a key of its own";
    bundle_ = kel::test::make_launcher_bundle(dir_ / "install", KEL_LAUNCHER_EXE, "1");
    fs::path next = kel::test::make_launcher_bundle(dir_ / "build2", kel::test::echo_executable(), "2");
    kel::test::publish_launcher(dir_ / "tree", 2, next);
  }

  kel::test::ProcessResult launch(std::vector<std::string> args) {
    // The program path goes first, into the by-value copy of the list, so the caller's arguments
    // stay as they were.
    args.insert(args.begin(), (bundle_ / "Contents/MacOS/KelLauncher").string());
    kel::test::ProcessOptions options;
    // The profile stays inside the temporary directory, and SSL_CERT_FILE names the CA that issued
    // the server's certificate.
    options.env = {{"KEL_MAC_PROFILE", (dir_ / "profile").string()},
                   {"SSL_CERT_FILE", ca_.ca_file().string()},
                   {"NO_AT_BRIDGE", "1"}};
    options.timeout = std::chrono::seconds(120);
    return run_process(args, options);
  }

  std::string marker() const { return read_file(bundle_ / "Contents/Resources/marker.txt"); }

  TempDir dir_;
  kel::test::TestCertificateAuthority ca_;
  fs::path bundle_;
};

TEST_F(LauncherSelfUpdate, FeedUpdateReplacesTheProcessWithTheNewBuild) {
  // The certificate comes from the same ca_ that launch() passes on; with another CA the download
  // would fail at the TLS handshake.
  kel::test::KelpatchServer server(dir_ / "tree", {"--tls-cert", ca_.cert_file().string(), "--tls-key",
                                                   ca_.key_file().string()});
  ASSERT_TRUE(server.url().starts_with("https://127.0.0.1:")) << server.first_line();
  auto r = launch({"--launcher-feed", server.url(), "--macos-startup-check", "--client-dir", "x"});
  // The new build (echo) ran in the same process with the relaunch arguments.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // echo prints its arguments joined by spaces: the feed option and its address are gone, the
  // others keep their order, and --skip-launcher-update comes last.
  EXPECT_EQ(r.out, "--macos-startup-check --client-dir x --skip-launcher-update\n");
  EXPECT_NE(r.err.find("Launcher macOS instalado; cópia anterior em " + (dir_ / "install").string() +
                       "/.kel-launcher-repair-"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(marker(), "2");
  // The release record beside the bundle must equal the served index byte for byte.
  EXPECT_EQ(read_file(dir_ / "install/.kel-launcher-release.json"), read_file(dir_ / "tree/macos/launcher/latest.json"));
  EXPECT_TRUE(read_file(dir_ / "install/.kel-launcher-installed.json").starts_with(R"({"package":")"));
}

TEST_F(LauncherSelfUpdate, LocalPackageUpdatesToo) {
  // This passes option and value joined by "=", where the feed test passes them as two arguments.
  // No server is started.
  auto r = launch({"--launcher-package=" + (dir_ / "tree/macos/launcher/packages/launcher-2.zip").string(),
                   "--macos-startup-check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "--macos-startup-check --skip-launcher-update\n");
  EXPECT_EQ(marker(), "2");
}

TEST_F(LauncherSelfUpdate, StartupCheckAndRefusals) {
  auto ok = launch({"--macos-startup-check"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "MACOS_STARTUP_OK 1.0.0\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case kCases[] = {
      {{"--launcher-feed", "http://127.0.0.1:9/", "--macos-startup-check"},
       "Atualização do launcher: A origem de atualização macOS deve usar HTTPS.\n"},
      {{"--launcher-feed", "https://127.0.0.1:9/", "--launcher-package", "p.zip", "--macos-startup-check"},
       "Atualização do launcher: Escolha pacote local ou feed do launcher, sem combinar os dois.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    auto r = launch(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(marker(), "1");

  // Outside a bundle the check has nothing to check.
  kel::test::ProcessOptions options;
  options.env = {{"KEL_MAC_PROFILE", (dir_ / "profile").string()}};
  auto outside = run_process({KEL_LAUNCHER_EXE, "--macos-startup-check"}, options);
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.err, "Atualização do launcher: Este comando exige o aplicativo Kel Launcher.app instalado.\n");
  // The log says why the start stopped, and where the executable was.
  EXPECT_NE(read_file(dir_ / "profile/launcher.log")
                .find("inicio interrompido: Este comando exige o aplicativo Kel Launcher.app instalado. "
                      "(executavel fora de um Kel Launcher.app: " KEL_LAUNCHER_EXE ")\r\n"),
            std::string::npos)
      << read_file(dir_ / "profile/launcher.log");
}

TEST_F(LauncherSelfUpdate, AFailedUpdateKeepsTheInstalledLauncherWorking) {
  // The feed announces a package whose bytes differ from what it serves.
  std::string package = dir_.path().string() + "/tree/macos/launcher/packages/launcher-2.zip";
  // SetUp has already published the index, so only the package changes and the index still
  // describes the old bytes.
  kel::test::write_file(package, "not the published package");
  kel::test::KelpatchServer server(dir_ / "tree", {"--tls-cert", ca_.cert_file().string(), "--tls-key",
                                                   ca_.key_file().string()});
  auto r = launch({"--launcher-feed", server.url(), "--macos-startup-check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Atualização do launcher: O pacote baixado não corresponde ao índice macOS assinado.\n");
  EXPECT_EQ(marker(), "1");
  // An unchanged marker does not prove that the bundle still starts, so it is run once more.
  auto again = launch({"--macos-startup-check"});
  EXPECT_EQ(again.out, "MACOS_STARTUP_OK 1.0.0\n");
}

// --help and --version answer on the terminal: no display is opened (this
// one does not exist), no lock taken, nothing written to the profile.
TEST(LauncherCommandLine, HelpAndVersionNeedNoDisplay) {
  TempDir dir;
  kel::test::ProcessOptions options;
  options.env = {{"KEL_MAC_PROFILE", (dir / "profile").string()}, {"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", ""}};
  auto help = run_process({KEL_LAUNCHER_EXE, "--help"}, options);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("uso: KelLauncher [opções]\n")) << help.out;
  EXPECT_NE(help.out.find("\n  " + (dir / "profile").string() + "\n"), std::string::npos) << help.out;
  auto version = run_process({KEL_LAUNCHER_EXE, "--version", "--demo"}, options);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string("Kel Launcher ") + kel::build::kVersionText + "\n");
  EXPECT_EQ(help.err + version.err, "");
  EXPECT_FALSE(fs::exists(dir / "profile"));
}

}  // namespace
