// kelpatch update against a hostile mirror and a tampered installation: every
// case ends in a clear error or a correct installation, nothing is written or
// deleted outside the game folder, and no unverified file gets a final name.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>

#include "patchcore/json.hpp"
#include "patchcore/version_ini.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/signing.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::dir_files;
using kel::test::gzip;
using kel::test::GameFiles;
using kel::test::PublishedServer;
using kel::test::random_bytes;
using kel::test::read_file;
using kel::test::Reply;
using kel::test::TempDir;
using kel::test::write_file;
using patchcore::json::Value;

std::string object_path(std::string_view content) {
  std::string hash = kel::test::sha256_hex(content);
  return "/objects/" + hash.substr(0, 2) + "/" + hash;
}

const GameFiles kRelease1{{"big.pak", random_bytes(200000, 1)}, {"data/a.bin", random_bytes(20000, 2)},
                          {"old.dat", "old"}};
const GameFiles kRelease2{{"big.pak", random_bytes(200000, 1)}, {"data/a.bin", random_bytes(20000, 3)},
                          {"data/new.bin", random_bytes(6000, 4)}};

struct Hostile {
  PublishedServer server;
  TempDir dir;
  fs::path game = dir / "game";
  fs::path outside = dir / "outside";
  std::vector<std::string> extra_args;
  std::string wrapper;  // a shell prefix for the run ("ulimit -f ...")

  Hostile() {
    write_file(outside / "data/a.bin", "theirs");
    write_file(outside / "victim.dat", "theirs");
    server.publish(1, kRelease1, true);
    auto first = server.run("update", game);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    server.publish(2, kRelease2);
  }

  // The payload of a signed document of the tree.
  Value payload(const std::string& rel) {
    auto envelope = patchcore::json::parse(read_file(server.tree() / rel));
    return patchcore::json::parse((*envelope)["payload"].get<std::string>()).value();
  }
  void resign(const std::string& rel, const Value& v) { server.resign(rel, patchcore::json::dump(v)); }
  // The envelope at `rel`, still validly signed, with a member of about
  // `bytes` that no reader looks at.
  void pad(const std::string& rel, std::size_t bytes) {
    write_file(server.tree() / rel, kel::test::pad_envelope(read_file(server.tree() / rel), bytes));
  }
  // Without the installed release's manifest the engine brings files from the
  // objects instead of the patch package.
  void use_objects() { server.http().always("/manifests/1.json", Reply::with_status(404)); }

  kel::test::ProcessResult update() {
    auto argv = server.engine_args("update", game);
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    if (wrapper.empty()) return kel::test::run_process(argv);
    std::string command = wrapper + " exec";
    for (const auto& a : argv) command += " '" + a + "'";
    return kel::test::run_process({"sh", "-c", command});
  }
};

enum class Outcome { Installed, Refused };

struct Case {
  const char* name;
  std::function<void(Hostile&)> arrange;
  Outcome outcome;
  const char* error;  // a part of the last line of standard error when refused
};

const Case kCases[] = {
    {"unsigned document padded with many objects",
     [](Hostile& h) {
       std::string doc = R"({"payload":"{}","sig":"x","pad":[)";
       for (int i = 0; i < 300000; ++i) doc += R"({"k":[1]},)";
       h.server.http().always("/manifests/2.json", Reply::with_body(doc + "0]}"));
     },
     Outcome::Refused, "assinatura invalida"},
    {"signed manifest padded with a large member the reader ignores",
     [](Hostile& h) { h.pad("manifests/2.json", 8 << 20); },
     Outcome::Installed, ""},
    {"latest.json larger than any real one",
     [](Hostile& h) { h.pad("latest.json", 70 << 10); },
     Outcome::Refused, "resposta maior que 65536 bytes: latest.json"},
    {"release document larger than any real one",
     [](Hostile& h) { h.pad("releases/2.json", 2 << 20); },
     Outcome::Refused, "resposta maior que 1048576 bytes: releases/2.json"},
    {"document with data after a NUL byte",
     [](Hostile& h) {
       h.server.http().always("/latest.json",
                              Reply::with_body(read_file(h.server.tree() / "latest.json") + std::string("\0{}", 3)));
     },
     Outcome::Refused, "assinatura invalida"},
    {"deeply nested document",
     [](Hostile& h) {
       h.server.http().always("/manifests/2.json",
                              Reply::with_body(std::string(100000, '[') + std::string(100000, ']')));
     },
     Outcome::Refused, "assinatura invalida"},
    {"signed manifest with a path out of the game folder",
     [](Hostile& h) {
       Value m = h.payload("manifests/2.json");
       m["files"]["../outside/victim.dat"] = m["files"]["data/new.bin"];
       h.resign("manifests/2.json", m);
     },
     Outcome::Refused, "caminho inseguro"},
    {"signed release deleting a path out of the game folder",
     [](Hostile& h) {
       Value r = h.payload("releases/2.json");
       r["deleted"] = Value::array({"data/../../outside/victim.dat"});
       h.resign("releases/2.json", r);
     },
     Outcome::Refused, "caminho inseguro"},
    {"signed size smaller than the object",
     [](Hostile& h) {
       Value m = h.payload("manifests/2.json");
       m["files"]["data/new.bin"]["size"] = 100;
       h.resign("manifests/2.json", m);
     },
     Outcome::Refused, "hash nao confere"},
    {"endless object body",
     [](Hostile& h) {
       h.use_objects();
       h.server.http().always(object_path(kRelease2.at("data/new.bin")), Reply::with_body(std::string(8 << 20, 'z')));
     },
     Outcome::Refused, ""},
    {"gzip bomb in place of an object",
     [](Hostile& h) {
       h.use_objects();
       h.server.http().always(object_path(kRelease2.at("data/new.bin")),
                              Reply::with_body(gzip(std::string(32 << 20, '\0'))));
     },
     Outcome::Refused, ""},
    {"redirect to another scheme",
     [](Hostile& h) { h.server.http().always("/latest.json", Reply::redirect("file:///etc/passwd")); },
     Outcome::Refused, ""},
    {"redirect loop",
     [](Hostile& h) { h.server.http().always("/latest.json", Reply::redirect("/latest.json")); },
     Outcome::Refused, ""},
    {"full disk",
     [](Hostile& h) {
       // Writes past 8 KiB fail as on a full disk (EFBIG) instead of killing the process.
       h.wrapper = "trap '' XFSZ; ulimit -f 16;";
     },
     Outcome::Refused, "erro de E/S"},
    {"links planted in the game folder",
     [](Hostile& h) {
       fs::remove_all(h.game / "data");
       fs::create_directory_symlink(h.outside / "data", h.game / "data");
       fs::create_symlink(h.outside / "victim.dat", h.game / "version.ini.tmp");
     },
     Outcome::Installed, ""},
    {"linked cache folder",
     [](Hostile& h) { fs::create_directory_symlink(h.outside, h.game / "launcher_cache"); },
     Outcome::Refused, "caminho inseguro: launcher_cache"},
};

// One test per case: each runs the engine twice under the sanitizers, so the
// cases run side by side and each has its own time limit.
class HostileMirror : public ::testing::TestWithParam<Case> {};

// Names the case in test listings (the default would dump its bytes).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string case_id(const ::testing::TestParamInfo<Case>& info) {
  std::string id;
  for (const char* p = info.param.name; *p; ++p) id += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return id;
}

TEST_P(HostileMirror, EndsInAClearErrorOrACorrectInstallationAndStaysInTheGameFolder) {
  const Case& c = GetParam();
  Hostile h;
  const GameFiles outside_before = dir_files(h.outside, false);
  const GameFiles game_before = dir_files(h.game);
  c.arrange(h);
  auto r = h.update();
  if (c.outcome == Outcome::Installed) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir_files(h.game), kRelease2);
    EXPECT_EQ(kel::test::recorded_release(h.game), "1.0.2/2");
  } else {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    // Nothing unverified reached a final name, and the old release is intact.
    EXPECT_EQ(dir_files(h.game), game_before);
    EXPECT_EQ(kel::test::recorded_release(h.game), "1.0.1/1");
  }
  EXPECT_EQ(dir_files(h.outside, false), outside_before);
  // Only verified downloads kept for the next run may stay: no run's staging
  // or download folder is left behind.
  std::error_code ec;
  const bool cache_dir = fs::is_directory(fs::symlink_status(h.game / "launcher_cache", ec));
  for (const auto& entry : fs::directory_iterator(cache_dir ? h.game / "launcher_cache" : fs::path(), ec)) {
    EXPECT_EQ(entry.path().filename(), "resume") << "cache left behind";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(entry.path(), ec)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileMirror, ::testing::ValuesIn(kCases), case_id);

}  // namespace
