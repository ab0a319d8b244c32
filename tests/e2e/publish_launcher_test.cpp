// kelpatch bundle, bundle-info and publish-launcher refusing a launcher build
// that would strand its players: one trusting another key, or one without a
// server to update from. The builds are small executables carrying the
// identity record a real build carries, and the real launcher of this build.
#include <gtest/gtest.h>

#include "kel/build_id.hpp"
#include "patchcore/executable_arch.hpp"
#include "patchcore/launcher_identity.hpp"
#include "patchcore/native_release.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::kelpatch;
using kel::test::read_file;
using kel::test::write_file;
using patchcore::key_fingerprint;

// Every build here starts from one good identity that trusts `key` for both the release feed and
// the code signature. `other_key` is the public half of a second generated pair, so a test can
// make exactly one of those trusts wrong.
class LauncherBuilds : public kel::test::KelpatchKeyTest {
 protected:
  // A fatal assertion inside a helper only returns from that helper, so the wrapper is what stops
  // SetUp when key generation fails. Without it the next line would go on to parse a file that may
  // not exist.
  void SetUp() override {
    KelpatchKeyTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(kel::test::kelpatch_keygen(dir / "other"));
    other_key = *patchcore::parse_public_key(read_file(dir / "other/patch-signing.pub"));
  }

  // A runnable program of this machine carrying `identity`, as a build does.
  fs::path build(const std::string& name, const std::optional<patchcore::LauncherIdentity>& identity) {
    // The record goes after the last byte of /bin/true. Loaders ignore trailing data, so the file
    // keeps the headers and architecture of a real program, while std::nullopt leaves it a plain
    // copy with no identity at all.
    fs::path exe = dir / "builds" / name;
    write_file(exe, read_file("/bin/true") + (identity ? patchcore::render_launcher_identity(*identity) : ""));
    return exe;
  }

  patchcore::LauncherIdentity identity(std::string base_url = "https://patch.example.org/") const {
    // This is positional initialization, so the order must follow the fields of LauncherIdentity.
    // Other tests expect these values back in output: {2, 3, 4} reappears as 2.3.4 and g0123456789
    // as the build id.
    return {{2, 3, 4}, "g0123456789", key, key, std::move(base_url), "https://status.example.org/api/status"};
  }

  // `out` is a name below the test's directory. Flags go in before the executable, which stays the
  // last argument, and a flag that takes a value is passed as two neighbouring entries, such as
  // "--version", "0.9.0".
  kel::test::ProcessResult bundle(const fs::path& exe, const std::string& out, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"bundle", "--key", key_file().string(), "--out", (dir / out).string()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(exe.string());
    return kelpatch(args);
  }

  patchcore::VerifyingKey other_key;
};

// Each refused row departs from the accepted identity in one respect, so its message can be tied
// to that one cause. Only the code key is foreign here; a release key that does not match the feed
// is the subject of the publish-launcher test.
TEST_F(LauncherBuilds, BundleRefusesABuildThatCouldNeverUpdateAgain) {
  auto foreign = identity();
  foreign.codesign_key = other_key;
  const std::string allow_server = " (--allow-missing-server publica mesmo assim)";
  const std::string allow_key = " (--allow-foreign-key publica mesmo assim)";
  struct Case {
    const char* name;
    std::optional<patchcore::LauncherIdentity> identity;
    std::vector<std::string> refusals;
  };
  const Case kCases[] = {
      {"ready", identity(), {}},
      {"no server", identity(""),
       {"o build nao tem servidor embutido (KEL_DEFAULT_BASE_URL vazio): quem o instalar nunca mais recebe "
        "atualizacoes" + allow_server}},
      {"plain http", identity("http://patch.example.org/"),
       {"o servidor embutido nao e uma URL HTTPS terminada em '/': http://patch.example.org/ (o launcher so se "
        "atualiza por HTTPS)" + allow_server}},
      {"no trailing slash", identity("https://patch.example.org"),
       {"o servidor embutido nao e uma URL HTTPS terminada em '/': https://patch.example.org (o launcher so se "
        "atualiza por HTTPS)" + allow_server}},
      {"another code key", foreign,
       {"o build confere bundles com a chave " + key_fingerprint(other_key) +
        ", mas este bundle e assinado com a chave " + key_fingerprint(key) +
        ": instalado, ele recusaria a si mesmo e a toda atualizacao" + allow_key}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path exe = build(c.name, c.identity);
    auto r = bundle(exe, std::string("out-") + c.name);
    // Each refusal becomes its own line, indented by two spaces under the heading. One refusal
    // therefore gives the heading, a newline, two spaces and the sentence, and the comparison
    // below adds the final newline.
    std::string expected;
    for (const std::string& refusal : c.refusals) expected += "\n  " + refusal;
    if (c.refusals.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(fs::is_directory(dir / (std::string("out-") + c.name) / "Kel Launcher.app"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    // The whole of standard error is compared, so an additional warning for a build that does
    // carry an identity would fail here as well.
    EXPECT_EQ(r.err, "build do launcher recusado:" + expected + "\n");
    EXPECT_FALSE(fs::exists(dir / (std::string("out-") + c.name) / "Kel Launcher.app"));
  }

  // An executable without an identity has unknown keys and no known server;
  // each flag allows its own problem only.
  fs::path unknown = build("unknown", std::nullopt);
  // Allowing the missing server leaves the unknown keys as the reason to refuse. The text is
  // searched rather than compared whole because this run also prints a warning that the executable
  // has no identity.
  auto half = bundle(unknown, "out-unknown", {"--allow-missing-server"});
  EXPECT_EQ(half.exit_code, 1);
  EXPECT_NE(half.err.find("as chaves em que ele confia sao desconhecidas" + allow_key), std::string::npos) << half.err;
  EXPECT_NE(half.err.find("aviso: " + unknown.string() + " nao traz a identidade"), std::string::npos) << half.err;
  // The same output folder is used again after the refused run. The version is given by hand
  // because this executable has no identity record to supply one.
  auto forced = bundle(unknown, "out-unknown", {"--allow-missing-server", "--allow-foreign-key", "--version", "0.9.0"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
}

TEST_F(LauncherBuilds, BundleInfoShowsWhatABuildCarries) {
  ASSERT_EQ(bundle(build("ready", identity()), "out").exit_code, 0);
  auto info = kelpatch({"bundle-info", (dir / "out/Kel Launcher.app").string()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  // The command is given the .app folder but reports the executable inside it. Since that
  // executable is a copy of this machine's /bin/true, its architecture is the one the test itself
  // runs on. The last line holds because the bundle was signed with the same key the identity
  // names for code.
  EXPECT_EQ(info.out, "executavel: " + (dir / "out/Kel Launcher.app/Contents/MacOS/KelLauncher").string() + "\n" +
                          "arquitetura: " + std::string(patchcore::own_architecture()) + "\n" +
                          "versao: 2.3.4 (build g0123456789)\n"
                          "chave de release: " + key_fingerprint(key) + "\n" +
                          "chave de codigo: " + key_fingerprint(key) + "\n" +
                          "servidor: https://patch.example.org/\n"
                          "status: https://status.example.org/api/status\n"
                          "assinatura de codigo: confere com a chave de codigo do build\n");

#ifdef KEL_LAUNCHER_EXE
  // The launcher of this build carries its own identity.
  auto own = kelpatch({"bundle-info", KEL_LAUNCHER_EXE});
  // Unlike the small builds, this one is compared with values compiled into the test: the build id
  // and the embedded release key, not the fixture's `key`. Only those two lines are searched for.
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_NE(own.out.find(std::string("versao: 1.0.0 (build ") + kel::build::kBuildId + ")\n"), std::string::npos)
      << own.out;
  EXPECT_NE(own.out.find("chave de release: " + key_fingerprint(patchcore::embedded_public_key()) + "\n"),
            std::string::npos)
      << own.out;
#endif

  // Finding no identity is a failing exit code, yet the finding is still reported on standard
  // output, which is why `out` is searched and not `err`.
  auto none = kelpatch({"bundle-info", "/bin/true"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.out.find("identidade: nenhuma"), std::string::npos) << none.out;
}

// The bundle itself is good and signed with `key`. Passing that public key as --codesign-pub while
// the feed uses the other private key leaves the feed key as the only mismatch, as the single
// expected refusal shows.
TEST_F(LauncherBuilds, PublishLauncherRefusesAFeedKeyTheBuildDoesNotTrust) {
  ASSERT_EQ(bundle(build("ready", identity()), "out").exit_code, 0);
  fs::path app = dir / "out/Kel Launcher.app";
  // Signed with another key: the build would refuse every later feed.
  auto refused = kelpatch({"publish-launcher", "--key", (dir / "other/patch-signing.key").string(), "--codesign-pub",
                           pub().string(), "--tree", (dir / "srv").string(), "--revision", "1", app.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "build do launcher recusado:\n  o build confia na chave de release " + key_fingerprint(key) +
                             ", mas o feed e assinado com a chave " + key_fingerprint(other_key) +
                             ": quem o instalar nao abre mais nenhum documento do servidor "
                             "(--allow-foreign-key publica mesmo assim)\n");
  // No index may exist after the refusal. The next call can then publish to the same tree with the
  // same revision number, 1.
  EXPECT_FALSE(fs::exists(dir / "srv" / patchcore::launcher_index_rel()));

  // The right key publishes it, under the build's own version.
  auto published = kelpatch({"publish-launcher", "--key", key_file().string(), "--tree", (dir / "srv").string(),
                             "--revision", "1", app.string()});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  // Opening the index with the fixture's public key proves which key signed it. No version was
  // passed to publish-launcher, so the 2.3.4 found below can only come from the build's identity.
  auto index = kelpatch({"open", "--type", "native-release", "--public-key", pub().string(),
                         (dir / "srv" / patchcore::launcher_index_rel()).string()});
  ASSERT_EQ(index.exit_code, 0) << index.err;
  EXPECT_NE(index.out.find(R"("version":"2.3.4")"), std::string::npos) << index.out;
}

}  // namespace
