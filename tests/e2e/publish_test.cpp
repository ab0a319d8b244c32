// kelpatch publish as an operator runs it: three releases into one tree, checked
// the way the launcher reads them (signed documents, object store, patch and
// full packages read entry by entry), and refusals that leave the tree alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "patchcore/chunks.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/news.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/update/plan.hpp"
#include "tests/support/chunk_tree.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/kelpatch_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_builder.hpp"

namespace {

namespace fs = std::filesystem;
namespace chunks = patchcore::chunks;
using kel::test::chunk_files;
using kel::test::chunk_layer_paths;
using kel::test::file_digests;
using kel::test::kelpatch;
using kel::test::kelpatch_exe;
using kel::test::random_bytes;
using kel::test::read_file;
using kel::test::run_process;
using kel::test::sha256_hex;
using kel::test::write_file;
using patchcore::FileEntry;
using Files = std::map<std::string, std::string>;

std::string text_bytes(std::size_t n, const std::string& word) {
  std::string s;
  while (s.size() < n) s += word + " " + std::to_string(s.size() % 97) + "\n";
  s.resize(n);
  return s;
}

// Text and random bytes in alternating regions of `region` bytes, text first:
// an archive that packs compressible and incompressible members in turn.
std::string mixed_bytes(std::size_t n, std::size_t region, unsigned seed) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) {
    s += i % 2 == 0 ? text_bytes(region, "regiao" + std::to_string(i)) : random_bytes(region, seed + i);
  }
  s.resize(n);
  return s;
}

void make_game(const fs::path& dir, const Files& files) {
  fs::create_directories(dir);
  for (const auto& [rel, content] : files) write_file(dir / rel, content);
}

// Inflates `data` in one go, with zlib's `window_bits` (15 + 16: gzip; -15:
// raw deflate): the output, or nullopt when `data` is not exactly one whole stream.
std::optional<std::string> inflate_whole(std::string_view data, int window_bits) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// One member of gzip data, or nullopt when it is not exactly that.
std::optional<std::string> gunzip_one_member(const std::string& gz) { return inflate_whole(gz, 15 + 16); }

// The content of a deflated ZIP entry, whose data must be one whole deflate stream.
std::string inflate_raw(std::string_view data) {
  auto out = inflate_whole(data, -15);
  EXPECT_TRUE(out.has_value()) << "not one whole deflate stream";
  return out.value_or("");
}

std::uint64_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct ZipEntry {
  std::uint16_t method = 0;
  std::uint32_t external = 0;
  std::string content;
};

// Reads an archive the way the launcher reads a package over byte ranges: the
// end records (ZIP64 included), the central directory, then for each entry
// only its local header and the compressed bytes right behind it. Fails the
// test on any structure that such a reader could not follow.
std::map<std::string, ZipEntry> read_zip_by_ranges(const std::string& zip) {
  std::map<std::string, ZipEntry> out;
  std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > zip.size()) {
    ADD_FAILURE() << "no end record";
    return out;
  }
  std::uint64_t count = le(zip, eocd + 10, 2), cd_size = le(zip, eocd + 12, 4), cd_offset = le(zip, eocd + 16, 4);
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    EXPECT_EQ(le(zip, eocd - 20, 4), 0x07064B50u) << "ZIP64 locator";
    std::uint64_t rec = le(zip, eocd - 20 + 8, 8);
    EXPECT_EQ(le(zip, rec, 4), 0x06064B50u);
    count = le(zip, rec + 32, 8), cd_size = le(zip, rec + 40, 8), cd_offset = le(zip, rec + 48, 8);
  }
  std::uint64_t pos = cd_offset, previous_end = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, pos, 4), 0x02014B50u) << "central header " << i;
    std::uint16_t flags = le(zip, pos + 8, 2);
    ZipEntry entry;
    entry.method = le(zip, pos + 10, 2);
    std::uint64_t csize = le(zip, pos + 20, 4), size = le(zip, pos + 24, 4);
    std::uint64_t n = le(zip, pos + 28, 2), x = le(zip, pos + 30, 2), k = le(zip, pos + 32, 2);
    entry.external = le(zip, pos + 38, 4);
    std::uint64_t offset = le(zip, pos + 42, 4);
    std::string name = zip.substr(pos + 46, n);
    EXPECT_EQ(flags & 1, 0) << name << ": encrypted";
    EXPECT_EQ(flags & 8, 0) << name << ": sizes only in a data descriptor";
    EXPECT_FALSE(csize == 0xFFFFFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) << "unexpected ZIP64 entry";
    EXPECT_TRUE(entry.method == 0 || entry.method == 8) << name;
    // Local header, then the data, with nothing in between but name and extra.
    EXPECT_EQ(le(zip, offset, 4), 0x04034B50u) << name;
    EXPECT_GE(offset, previous_end) << name << ": overlaps the previous entry";
    std::uint64_t ln = le(zip, offset + 26, 2), lx = le(zip, offset + 28, 2);
    EXPECT_EQ(zip.substr(offset + 30, ln), name);
    EXPECT_EQ(le(zip, offset + 18, 4), csize) << name << ": local size differs";
    std::uint64_t data = offset + 30 + ln + lx;
    EXPECT_LE(data + csize, cd_offset) << name;
    std::string_view raw(zip.data() + data, csize);
    entry.content = entry.method == 8 ? inflate_raw(raw) : std::string(raw);
    EXPECT_EQ(entry.content.size(), size) << name;
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size())),
              le(zip, pos + 16, 4))
        << name;
    previous_end = data + csize;
    out[name] = std::move(entry);
    pos += 46 + n + x + k;
  }
  EXPECT_EQ(pos, cd_offset + cd_size);
  return out;
}

class Publish : public kel::test::KelpatchKeyTest {
 protected:
  fs::path tree() const { return dir / "server"; }

  kel::test::ProcessResult publish(const fs::path& game, std::uint32_t cliver, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--key", key_file().string(), "--tree", tree().string(),
                                     "--version", "1.2." + std::to_string(cliver), "--cliver", std::to_string(cliver),
                                     "--date", "2026-03-0" + std::to_string(cliver) + "T10:00:00Z"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(game.string());
    return kelpatch(args);
  }

  // Opens a document both with `kelpatch open` and in-process, as the launcher does.
  template <class T>
  T open(const std::string& rel, const std::string& type) {
    auto r = kelpatch({"open", "--type", type, "--public-key", pub().string(), (tree() / rel).string()});
    EXPECT_EQ(r.exit_code, 0) << rel << ": " << r.err;
    auto doc = patchcore::open_json<T>(read_file(tree() / rel), key);
    if (!doc) {
      ADD_FAILURE() << rel << ": " << doc.error().message();
      return T{};
    }
    return *doc;
  }

  // The manifest of a release, checked like the engine checks it.
  patchcore::Manifest manifest(std::uint32_t cliver) {
    auto m = open<patchcore::Manifest>("manifests/" + std::to_string(cliver) + ".json", "manifest");
    EXPECT_EQ(m.cliver, cliver);
    EXPECT_EQ(m.version.to_string(), "1.2." + std::to_string(cliver));
    EXPECT_TRUE(patchcore::index_manifest(m).has_value());
    return m;
  }

  patchcore::Release release(std::uint32_t cliver) {
    auto r = open<patchcore::Release>("releases/" + std::to_string(cliver) + ".json", "release");
    EXPECT_EQ(r.cliver, cliver);
    return r;
  }

  // The package file named by `ref`, checked against its size and digest.
  std::string package(const std::string& dir_name, const patchcore::ZipRef& ref) {
    EXPECT_EQ(ref.name.find('/'), std::string::npos);
    EXPECT_TRUE(patchcore::safe_rel_path(ref.name).has_value());
    std::string bytes = read_file(tree() / dir_name / ref.name);
    EXPECT_EQ(bytes.size(), ref.size);
    EXPECT_EQ(sha256_hex(bytes), ref.sha256);
    return bytes;
  }
};

std::map<std::string, FileEntry> entries_of(const Files& files) {
  std::map<std::string, FileEntry> out;
  for (const auto& [rel, content] : files) out[rel] = kel::test::entry_of(content);
  return out;
}

std::set<std::string> names_of(const std::map<std::string, ZipEntry>& zip) {
  std::set<std::string> out;
  for (const auto& [name, entry] : zip) out.insert(name);
  return out;
}

TEST_F(Publish, ThreeReleasesFormAChainTheLauncherCanFollow) {
  Files r1 = {{"data/a.txt", text_bytes(60000, "quest")},
              {"data/rand.bin", random_bytes(300000, 1)},
              {"empty.dat", ""},
              {"música/tema.ogg", random_bytes(5000, 2)},
              {"sub/dir/deep.txt", "deep"},
              {"copy/deep.txt", "deep"},  // same content twice: one object
              // Large enough to be compressed in parallel blocks.
              {"data/big.txt", text_bytes(3 * 1024 * 1024 + 12345, "missao")}};
  Files r2 = r1;
  r2["data/a.txt"] = text_bytes(61000, "npc");
  r2.erase("empty.dat");
  r2["new/b.bin"] = random_bytes(1000, 3);
  // Release 3 renames a file only in letter case and changes another.
  Files r3 = r2;
  r3["data/A.txt"] = r3["data/a.txt"];
  r3.erase("data/a.txt");
  r3["data/rand.bin"] = random_bytes(300000, 4);
  const Files releases[] = {r1, r2, r3};
  for (std::uint32_t cliver = 1; cliver <= 3; ++cliver) {
    make_game(dir / ("game" + std::to_string(cliver)), releases[cliver - 1]);
  }
  write_file(dir / "notes.md", "# Novidades\n\nMúsica nova na aldeia.\n");

  auto p1 = publish(dir / "game1", 1, {"--full", "--notes", (dir / "notes.md").string()});
  ASSERT_EQ(p1.exit_code, 0) << p1.err;
  EXPECT_NE(p1.out.find("release 1 (1.2.1)"), std::string::npos) << p1.out;
  auto first_object = tree() / "objects" / sha256_hex(r1["data/rand.bin"]).substr(0, 2) / sha256_hex(r1["data/rand.bin"]);
  struct stat before {};
  ASSERT_EQ(::stat(first_object.c_str(), &before), 0);
  auto p2 = publish(dir / "game2", 2);
  ASSERT_EQ(p2.exit_code, 0) << p2.err;
  auto p3 = publish(dir / "game3", 3);
  ASSERT_EQ(p3.exit_code, 0) << p3.err;
  struct stat after {};
  ASSERT_EQ(::stat(first_object.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an existing object was written again";

  // Manifests list exactly the files of each release.
  for (std::uint32_t cliver = 1; cliver <= 3; ++cliver) {
    SCOPED_TRACE("release " + std::to_string(cliver));
    EXPECT_EQ(manifest(cliver).files, entries_of(releases[cliver - 1]));
  }

  auto rel1 = release(1);
  EXPECT_EQ(rel1.notes, "# Novidades\n\nMúsica nova na aldeia.\n");
  EXPECT_EQ(rel1.date, "2026-03-01T10:00:00Z");
  EXPECT_FALSE(rel1.patch.has_value());
  EXPECT_TRUE(rel1.deleted.empty());

  // Patch packages hold exactly the new and changed files, with their content.
  struct PatchCase {
    std::uint32_t cliver;
    std::set<std::string> files;
    std::vector<std::string> deleted;
  };
  const PatchCase kPatches[] = {
      {2, {"data/a.txt", "new/b.bin"}, {"empty.dat"}},
      // The letter-case rename travels in the package and is not a deletion.
      {3, {"data/A.txt", "data/rand.bin"}, {}},
  };
  for (const auto& c : kPatches) {
    SCOPED_TRACE("patch of release " + std::to_string(c.cliver));
    auto rel = release(c.cliver);
    EXPECT_EQ(rel.deleted, c.deleted);
    ASSERT_TRUE(rel.patch.has_value());
    auto zip = read_zip_by_ranges(package("zips", *rel.patch));
    EXPECT_EQ(names_of(zip), c.files);
    for (const auto& [name, entry] : zip) EXPECT_EQ(entry.content, releases[c.cliver - 1].at(name)) << name;
  }

  // latest.json points at release 3 and keeps release 1's full package.
  auto latest = open<patchcore::Latest>("latest.json", "latest");
  EXPECT_EQ(latest.cliver, 3u);
  EXPECT_EQ(latest.version.to_string(), "1.2.3");
  EXPECT_EQ(latest.manifest, "manifests/3.json");
  ASSERT_TRUE(latest.full.has_value());
  EXPECT_EQ(latest.full_cliver, std::optional<std::uint32_t>(1));
  auto full = read_zip_by_ranges(package("full", *latest.full));
  EXPECT_EQ(names_of(full), (std::set<std::string>{"copy/deep.txt", "data/a.txt", "data/big.txt", "data/rand.bin",
                                                    "empty.dat", "música/tema.ogg", "sub/dir/deep.txt"}));
  for (const auto& [name, entry] : full) {
    EXPECT_EQ(entry.content, r1.at(name)) << name;
    EXPECT_NE((entry.external >> 16) & 0170000, 0120000u) << name << " looks like a symbolic link";
  }
  EXPECT_EQ(full.at("data/rand.bin").method, 0) << "incompressible content is stored";
  EXPECT_EQ(full.at("data/a.txt").method, 8) << "text is deflated";

  // Every content of every release is one gzip object under its digest, and the
  // tree holds nothing else: no temporary or hidden leftovers.
  std::set<std::string> expected_objects;
  for (const Files& files : releases) {
    for (const auto& [rel, content] : files) {
      std::string sha = sha256_hex(content);
      expected_objects.insert("objects/" + sha.substr(0, 2) + "/" + sha);
      auto object = gunzip_one_member(read_file(tree() / "objects" / sha.substr(0, 2) / sha));
      ASSERT_TRUE(object.has_value()) << rel;
      EXPECT_EQ(sha256_hex(*object), sha) << rel;
    }
  }
  std::set<std::string> objects_on_disk;
  for (const auto& [rel, digest] : file_digests(tree())) {
    EXPECT_EQ(rel.find("/."), std::string::npos) << rel;
    EXPECT_FALSE(rel.ends_with(".tmp")) << rel;
    if (rel.starts_with("objects/")) objects_on_disk.insert(rel);
  }
  EXPECT_EQ(objects_on_disk, expected_objects);
}

TEST_F(Publish, IgnoredFilesStayOutAndAnUnchangedReleaseGetsAnEmptyPatch) {
  Files game = {{"data/x.bin", "x"},          {"logs/a.log", "log"},    {"version.ini", "[x]"},
                {"launcher_cache/s/y", "y"}, {"bin/tool.exe", "MZ"}};
  make_game(dir / "game", game);
  write_file(dir / "rules", "*.log\n/launcher_cache/\n/version.ini\n");
  for (std::uint32_t cliver = 1; cliver <= 2; ++cliver) {
    auto r = publish(dir / "game", cliver, {"--ignore", (dir / "rules").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Published as asked, but the operator learns the launcher will skip it.
    EXPECT_NE(r.err.find("ignorados pelo launcher e nunca serao instalados: bin/tool.exe"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(manifest(2).files, entries_of({{"data/x.bin", "x"}, {"bin/tool.exe", "MZ"}}));
  auto rel = release(2);
  EXPECT_TRUE(rel.deleted.empty());
  ASSERT_TRUE(rel.patch.has_value());
  // An archive without entries that ZIP readers still open.
  std::string bytes = package("zips", *rel.patch);
  EXPECT_TRUE(read_zip_by_ranges(bytes).empty());
  int error = 0;
  zip_t* za = zip_open((tree() / "zips" / rel.patch->name).c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr) << error;
  EXPECT_EQ(zip_get_num_entries(za, 0), 0);
  zip_discard(za);
}

// A gzip member with the optional header fields other tools write (extra
// field, file name, comment, header CRC).
std::string gzip_with_header_fields(const std::string& content) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  unsigned char extra[] = {'K', 'L', 2, 0, 'o', 'k'};
  header.extra = extra;
  header.extra_len = sizeof extra;
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>("b.bin"));
  header.comment = reinterpret_cast<Bytef*>(const_cast<char*>("feito por outra ferramenta"));
  header.hcrc = 1;
  EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
  std::string out(deflateBound(&z, content.size()) + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(Publish, ObjectsAlreadyInTheTreeAreKeptAndPackagesReuseThem) {
  std::string b = text_bytes(20000, "escudo");
  make_game(dir / "game1", {{"a.txt", "a"}});
  ASSERT_EQ(publish(dir / "game1", 1).exit_code, 0);
  // An object of release 2's new content is already there, written by another tool.
  std::string sha = sha256_hex(b);
  std::string foreign = gzip_with_header_fields(b);
  write_file(tree() / "objects" / sha.substr(0, 2) / sha, foreign);
  make_game(dir / "game2", {{"a.txt", "a"}, {"b.txt", b}});
  auto r = publish(dir / "game2", 2, {"--full"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(tree() / "objects" / sha.substr(0, 2) / sha), foreign) << "rewritten";
  auto patch = read_zip_by_ranges(package("zips", *release(2).patch));
  ASSERT_EQ(patch.count("b.txt"), 1u);
  EXPECT_EQ(patch.at("b.txt").content, b);
  auto full = read_zip_by_ranges(package("full", *open<patchcore::Latest>("latest.json", "latest").full));
  ASSERT_EQ(full.count("b.txt"), 1u);
  EXPECT_EQ(full.at("b.txt").content, b);
}

TEST_F(Publish, OneCpuAndAllCpusPublishTheSameBytes) {
  // Every kind of object: large compressible files over several compression
  // windows, one shorter than a window, one of compressible and packed
  // regions, large stored content, many small files
  // of both kinds, an empty file and one content under two names.
  Files r1 = {{"big/long.txt", text_bytes(17 * 1024 * 1024 + 4321, "cidade")},
              {"big/short.txt", text_bytes(2 * 1024 * 1024 + 77, "porto")},
              {"big/copy.txt", text_bytes(2 * 1024 * 1024 + 77, "porto")},
              {"big/noise.bin", random_bytes(3 * 1024 * 1024 + 5, 11)},
              // Deflated, with its random regions stored block by block.
              {"big/mixed.pak", mixed_bytes(5 * 1024 * 1024 + 9, 1024 * 1024, 12)},
              {"empty.dat", ""}};
  for (int i = 0; i < 40; ++i) {
    r1["small/t" + std::to_string(i) + ".txt"] = text_bytes(1000 + 997 * i, "item" + std::to_string(i));
    r1["small/r" + std::to_string(i) + ".bin"] = random_bytes(500 + 331 * i, 100 + i);
  }
  Files r2 = r1;
  r2["big/long.txt"] = text_bytes(9 * 1024 * 1024, "estrada");
  r2["small/t3.txt"] = "novo";
  make_game(dir / "game1", r1);
  make_game(dir / "game2", r2);
  // Both releases, with their packages, from the same folders.
  auto publish_both = [&](const std::vector<std::string>& prefix) {
    for (std::uint32_t cliver = 1; cliver <= 2; ++cliver) {
      std::vector<std::string> args = prefix;
      args.push_back(kelpatch_exe());
      std::vector<std::string> rest = {"publish", "--key", key_file().string(), "--tree", tree().string(),
                                       "--version", "1.2." + std::to_string(cliver), "--cliver",
                                       std::to_string(cliver), "--date", "2026-03-01T10:00:00Z", "--full",
                                       (dir / ("game" + std::to_string(cliver))).string()};
      args.insert(args.end(), rest.begin(), rest.end());
      auto r = run_process(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  };
  // Pinned to one processor, the workers and the package writer take turns in
  // an order unlike the one they take on all processors.
  publish_both({"taskset", "-c", "0"});
  auto one_cpu = file_digests(tree());
  fs::rename(tree(), dir / "one-cpu");
  publish_both({});
  auto all_cpus = file_digests(tree());
  EXPECT_EQ(one_cpu, all_cpus);
  for (const auto& [rel, digest] : all_cpus) {
    EXPECT_NE(fs::path(rel).filename().string()[0], '.') << "left behind: " << rel;
  }
  // Both releases' packages were built, and every object is its content.
  EXPECT_TRUE(release(2).patch.has_value());
  for (const Files* files : {&r1, &r2}) {
    for (const auto& [rel, content] : *files) {
      std::string sha = sha256_hex(content);
      auto object = gunzip_one_member(read_file(tree() / "objects" / sha.substr(0, 2) / sha));
      ASSERT_TRUE(object.has_value()) << rel;
      EXPECT_TRUE(*object == content) << rel;
    }
  }
}

TEST_F(Publish, EveryProblemOfTheFolderIsListedAndWarningsComeBeforeWriting) {
  make_game(dir / "bad", {{"a:b.txt", "x"}, {"Version.ini", "x"}, {"Data/x.bin", "1"}, {"data/X.bin", "2"}});
  auto refused = publish(dir / "bad", 1);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, (dir / "bad").string() +
                             ": 3 problemas; nada foi gravado\n"
                             "  caminho reservado ao launcher: Version.ini\n"
                             "  caminho recusado pelo launcher: a:b.txt\n"
                             "  caminhos que diferem so em maiusculas/minusculas: Data/x.bin e data/X.bin\n");
  EXPECT_FALSE(fs::exists(tree()));

  make_game(dir / "game", {{"a.txt", "a"}, {".DS_Store", "finder"}});
  auto first = publish(dir / "game", 1, {"--version", "1.2.0"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "aviso: 1 arquivos ocultos serao publicados (deixe-os de fora com --ignore): .DS_Store\n");
  auto second = publish(dir / "game", 2, {"--version", "1.1.0"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err,
            "aviso: 1 arquivos ocultos serao publicados (deixe-os de fora com --ignore): .DS_Store\n"
            "aviso: a versao volta de 1.2.0 para 1.1.0 (o launcher segue o cliver, mas os jogadores veem a versao)\n"
            "aviso: o release 2 nao muda nenhum arquivo do release 1; publicado mesmo assim\n");
}

TEST_F(Publish, RefusalsLeaveTheTreeUntouched) {
  make_game(dir / "good", {{"a.txt", "a"}});
  ASSERT_EQ(publish(dir / "good", 1).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(kel::test::kelpatch_keygen(dir / "other"));
  // Launchers read no release document past 1 MiB.
  kel::test::write_file(dir / "long-notes.md", std::string(1 << 20, 'n'));

  struct Case {
    const char* name;
    Files files;
    std::uint32_t cliver;
    std::vector<std::string> extra;
    const char* message;
    bool symlink = false;
  };
  const Case kCases[] = {
      {"skips a release", {{"a.txt", "b"}}, 3, {}, "o proximo deve ser 2"},
      {"repeats a release", {{"a.txt", "b"}}, 1, {}, "o proximo deve ser 2"},
      {"bad version", {{"a.txt", "b"}}, 2, {"--version", "1.2"}, "versao invalida: 1.2"},
      {"bad date", {{"a.txt", "b"}}, 2, {"--date", "ontem"}, "data invalida: ontem"},
      {"letter case twins", {{"Data/x.bin", "1"}, {"data/X.bin", "2"}}, 2, {}, "maiusculas/minusculas"},
      {"version.ini", {{"a.txt", "b"}, {"Version.ini", "x"}}, 2, {}, "caminho reservado ao launcher: Version.ini"},
      {"launcher cache", {{"launcher_cache/s/x", "x"}}, 2, {}, "caminho reservado ao launcher: launcher_cache/s/x"},
      {"name with colon", {{"a:b.txt", "b"}}, 2, {}, "caminho recusado pelo launcher: a:b.txt"},
      {"name ending in a dot", {{"dir./a.txt", "b"}}, 2, {}, "caminho recusado pelo launcher: dir./a.txt"},
      {"symbolic link", {{"a.txt", "b"}}, 2, {}, "link simbolico", true},
      {"notes longer than a release document may be",
       {{"a.txt", "b"}},
       2,
       {"--notes", (dir / "long-notes.md").string()},
       "releases/2.json teria "},
      {"tree of another key",
       {{"a.txt", "b"}},
       2,
       {"--key", (dir / "other" / "patch-signing.key").string()},
       "latest.json: assinatura invalida"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path game = dir / "refused" / c.name;
    make_game(game, c.files);
    if (c.symlink) fs::create_symlink(dir / "good" / "a.txt", game / "link.txt");
    auto before = file_digests(dir / "server");
    // Later options win, so a case's own --version/--date/--key replace the defaults.
    auto r = publish(game, c.cliver, c.extra);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(file_digests(dir / "server"), before);
  }

  // A full package the new pointer would keep naming has gone missing.
  ASSERT_EQ(publish(dir / "good", 2, {"--full"}).exit_code, 0);
  auto latest = open<patchcore::Latest>("latest.json", "latest");
  ASSERT_TRUE(latest.full.has_value());
  fs::remove(tree() / "full" / latest.full->name);
  auto before = file_digests(tree());
  auto missing = publish(dir / "good", 3);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("full/" + latest.full->name + " ausente"), std::string::npos) << missing.err;
  EXPECT_EQ(file_digests(tree()), before);
  EXPECT_EQ(publish(dir / "good", 3, {"--full"}).exit_code, 0);

  // A new tree must start at 1, and a refused first release creates nothing.
  auto r = kelpatch({"publish", "--key", key_file().string(), "--tree", (dir / "fresh").string(), "--version", "1.0.0",
                     "--cliver", "2", (dir / "good").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("uma arvore nova comeca no cliver 1"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "fresh"));
}

// A refused name reaches the operator's terminal: its control characters and
// the characters that reorder text are shown escaped, never sent as they are.
TEST_F(Publish, RefusedNamesAreShownEscaped) {
  struct Case {
    const char* name;
    std::string file;  // a plain file of the release, or a link when `link` is set
    bool link;
    std::string shown;
    std::string raw;  // what must not reach the terminal
  };
  const Case kCases[] = {
      {"escape sequence", "a\x1b[2Jb.txt", false, "caminho recusado pelo launcher: a\\x1b[2Jb.txt", "\x1b"},
      {"tab", "tab\tname.txt", false, "caminho recusado pelo launcher: tab\\x09name.txt", "\t"},
      {"right-to-left override", "x\u202egpj.exe", true,
       "link simbolico nao suportado (copie o arquivo em seu lugar): x\\u{202e}gpj.exe", "\u202e"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path game = dir / "escaped" / c.name;
    make_game(game, {{"a.txt", "a"}});
    if (c.link) {
      fs::create_symlink(game / "a.txt", game / c.file);
    } else {
      kel::test::write_file(game / c.file, "x");
    }
    auto r = publish(game, 1);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.raw), std::string::npos) << r.err;
  }
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads the chunk index of `content` as a launcher would and rebuilds the
// content from the chunk objects it names.
void expect_index_rebuilds(const fs::path& tree, const std::string& content) {
  const std::string sha = sha256_hex(content);
  auto index = chunks::decode_index(read_file(tree / patchcore::chunk_index_rel(sha)), content.size());
  ASSERT_TRUE(index) << sha << ": " << index.error().message();
  const auto cuts = kel::test::cut_content(content);
  ASSERT_EQ(index->chunks.size(), cuts.size());
  std::string rebuilt;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const chunks::ChunkRef& ref = index->chunks[i];
    EXPECT_EQ(ref.length, cuts[i].length) << i;
    EXPECT_EQ(ref.sha256, cuts[i].sha256) << i;
    const std::string rel = patchcore::chunk_rel(chunks::to_hex(ref.sha256));
    const std::string stored = read_file(tree / rel);
    EXPECT_EQ(stored.size(), ref.stored) << rel;
    std::string bytes(ref.length, '\0');
    auto expanded = chunks::expand_chunk(stored, ref.sha256, bytes, rel);
    ASSERT_TRUE(expanded) << expanded.error().message();
    rebuilt += bytes;
  }
  EXPECT_TRUE(rebuilt == content) << sha;
}

TEST_F(Publish, LargeFilesGetChunkIndexesAndEachChunkIsStoredOnce) {
  const std::string big = mixed_bytes(3 * 1024 * 1024 + 777, 256 * 1024, 5);
  const std::string exact = random_bytes(chunks::kChunkedFileMin, 6);
  const std::string small = random_bytes(chunks::kChunkedFileMin - 1, 7);
  Files r1 = {{"data/big.pak", big}, {"data/copy.pak", big}, {"data/exact.bin", exact}, {"data/small.bin", small}};
  make_game(dir / "game1", r1);
  auto p1 = publish(dir / "game1", 1);
  ASSERT_EQ(p1.exit_code, 0) << p1.err;
  // One index per large content, its chunks, and nothing else: no index for
  // the small file, no temporary left behind.
  EXPECT_EQ(chunk_files(tree()), chunk_layer_paths({big, exact}));
  for (const std::string& content : {big, exact}) ASSERT_NO_FATAL_FAILURE(expect_index_rebuilds(tree(), content));
  // Mirrors serve them as they serve objects: readable by everyone, plain files.
  for (const std::string& rel : chunk_files(tree())) {
    EXPECT_EQ(fs::status(tree() / rel).permissions(), fs::perms(0644)) << rel;
  }
  {
    kel::test::KelpatchServer server(tree());
    ASSERT_FALSE(server.url().empty()) << server.first_line();
    const std::string index_rel = patchcore::chunk_index_rel(sha256_hex(big));
    auto index = chunks::decode_index(read_file(tree() / index_rel), big.size());
    ASSERT_TRUE(index);
    const std::string chunk = patchcore::chunk_rel(chunks::to_hex(index->chunks.front().sha256));
    for (const std::string& rel : {index_rel, chunk}) {
      auto got = run_process({"curl", "-sf", server.url() + rel});
      EXPECT_EQ(got.exit_code, 0) << rel;
      EXPECT_TRUE(got.out == read_file(tree() / rel)) << rel;
    }
  }

  // Release 2 inserts bytes in the middle of one file and keeps the others,
  // one of whose indexes someone damaged on the server.
  std::map<std::string, ino_t> inodes;
  for (const std::string& rel : chunk_files(tree())) inodes[rel] = inode_of(tree() / rel);
  const std::string damaged = patchcore::chunk_index_rel(sha256_hex(exact));
  write_file(tree() / damaged, "KELCIDX1");
  std::string edited = big;
  edited.insert(edited.size() / 2, random_bytes(300'000, 8));
  Files r2 = r1;
  r2["data/big.pak"] = edited;
  make_game(dir / "game2", r2);
  auto p2 = publish(dir / "game2", 2);
  ASSERT_EQ(p2.exit_code, 0) << p2.err;
  EXPECT_EQ(chunk_files(tree()), chunk_layer_paths({big, exact, edited}));
  for (const std::string& content : {edited, exact}) ASSERT_NO_FATAL_FAILURE(expect_index_rebuilds(tree(), content));
  // Only the chunks around the insertion were written; the others stayed as
  // they were.
  for (const auto& [rel, inode] : inodes) {
    if (rel != damaged) {
      EXPECT_EQ(inode_of(tree() / rel), inode) << rel << " was written again";
    }
  }
  std::size_t new_chunks = 0;
  for (const std::string& rel : chunk_layer_paths({edited})) new_chunks += !rel.ends_with(".idx") && !inodes.count(rel);
  EXPECT_LT(new_chunks, kel::test::cut_content(edited).size() / 3);
  EXPECT_NE(p2.out.find("chunks:          " + std::to_string(new_chunks) + " novos"), std::string::npos) << p2.out;
}

TEST_F(Publish, ChunksLeaveDocumentsObjectsAndPackagesAsTheyWere) {
  Files r1 = {{"big/text.txt", text_bytes(3 * 1024 * 1024 + 5, "aldeia")},
              {"big/mixed.pak", mixed_bytes(2 * 1024 * 1024 + 3, 128 * 1024, 9)},
              {"small.txt", "x"}};
  Files r2 = r1;
  r2["big/text.txt"] = text_bytes(3 * 1024 * 1024 + 99, "castelo");
  r2.erase("small.txt");
  make_game(dir / "game1", r1);
  make_game(dir / "game2", r2);
  struct Case {
    const char* tree;
    std::vector<std::string> first, second;  // options of each release
  };
  const Case kCases[] = {
      {"chunked", {}, {}},
      {"plain", {"--no-chunks"}, {"--no-chunks"}},
      // A tree published before chunks existed gets them with its next release.
      {"older", {"--no-chunks"}, {}},
  };
  std::map<std::string, std::map<std::string, std::string>> trees;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tree);
    const std::vector<std::string> into = {"--tree", (dir / c.tree).string(), "--full"};
    for (auto [cliver, options] : {std::pair{1u, c.first}, std::pair{2u, c.second}}) {
      options.insert(options.end(), into.begin(), into.end());
      auto r = publish(dir / ("game" + std::to_string(cliver)), cliver, options);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    auto& files = trees[c.tree];
    files = file_digests(dir / c.tree);
    std::erase_if(files, [](const auto& entry) { return entry.first.starts_with("chunks/"); });
  }
  EXPECT_EQ(trees["chunked"], trees["plain"]);
  EXPECT_EQ(trees["older"], trees["plain"]);
  EXPECT_FALSE(fs::exists(dir / "plain" / "chunks"));
  EXPECT_EQ(chunk_files(dir / "chunked"), chunk_layer_paths({r1["big/text.txt"], r1["big/mixed.pak"], r2["big/text.txt"]}));
  EXPECT_EQ(chunk_files(dir / "older"), chunk_layer_paths({r2["big/text.txt"], r2["big/mixed.pak"]}));
}

// Whether a file travels deflated or stored is judged on samples from all of
// it, not from its head alone.
TEST_F(Publish, CompressionIsJudgedOnSamplesFromTheWholeFile) {
  struct Case {
    const char* name;
    std::string content;
    std::uint16_t method;  // in the full package: 8 deflated, 0 stored
  };
  const Case kCases[] = {
      {"half compressible, text first", mixed_bytes(4 * 1024 * 1024, 256 * 1024, 30), 8},
      {"half compressible, random first", random_bytes(256 * 1024, 31) + mixed_bytes(4 * 1024 * 1024, 256 * 1024, 32), 8},
      {"a text head on random bytes", text_bytes(64 * 1024, "cabecalho") + random_bytes(10 * 1024 * 1024, 33), 0},
      {"a short file with a random head", random_bytes(64 * 1024, 34) + text_bytes(200 * 1024, "corpo"), 8},
      {"text only", text_bytes(500 * 1024, "texto"), 8},
      {"random only", random_bytes(500 * 1024, 35), 0},
  };
  Files game;
  for (const Case& c : kCases) game[std::string("f/") + c.name] = c.content;
  make_game(dir / "game", game);
  auto r = publish(dir / "game", 1, {"--full"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto full = read_zip_by_ranges(package("full", *open<patchcore::Latest>("latest.json", "latest").full));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ZipEntry& entry = full.at(std::string("f/") + c.name);
    EXPECT_EQ(entry.method, c.method);
    EXPECT_TRUE(entry.content == c.content);
    const std::string sha = sha256_hex(c.content);
    const auto object_size = fs::file_size(tree() / patchcore::object_rel(sha));
    if (c.method == 8) {
      EXPECT_LT(object_size, c.content.size() * 8 / 10);
    } else {
      EXPECT_GT(object_size, c.content.size());
    }
  }
}

TEST_F(Publish, SampleTreeScriptPublishesThreeReleasesFromGeneratedFolders) {
  // The generator is deterministic, and its releases differ.
  for (const char* out : {"s1", "s1again"}) {
    auto r = kelpatch({"sample", "--seed", "9", "--scale", "0.01", "--out", (dir / out).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  auto first = file_digests(dir / "s1");
  EXPECT_EQ(first, file_digests(dir / "s1again"));
  EXPECT_GT(first.size(), 50u);

  auto script = fs::path(KEL_SOURCE_DIR) / "scripts" / "make-sample-tree.sh";
  auto r = run_process({"bash", script.string(), "-b", KEL_BINARY_DIR, "-k", key_file().string(), "-s", "9", "-x",
                        "0.01", (dir / "sample").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(file_digests(dir / "sample" / "game-1"), first);
  auto server = dir / "sample" / "server";
  auto latest = patchcore::open_json<patchcore::Latest>(read_file(server / "latest.json"), key);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->cliver, 3u);
  EXPECT_EQ(latest->full_cliver, std::optional<std::uint32_t>(1));
  std::size_t changed = 0, deleted = 0;
  for (std::uint32_t cliver = 2; cliver <= 3; ++cliver) {
    auto rel = patchcore::open_json<patchcore::Release>(
        read_file(server / "releases" / (std::to_string(cliver) + ".json")), key);
    ASSERT_TRUE(rel.has_value());
    ASSERT_TRUE(rel->patch.has_value());
    deleted += rel->deleted.size();
    changed += read_zip_by_ranges(read_file(server / "zips" / rel->patch->name)).size();
  }
  EXPECT_GT(changed, 0u);
  EXPECT_GT(deleted, 0u);
  // The sample news are published beside the releases.
  auto news = patchcore::open_json<patchcore::NewsIndex>(read_file(server / patchcore::news_index_rel()), key);
  ASSERT_TRUE(news.has_value()) << news.error().message();
  EXPECT_TRUE(patchcore::validate_index(*news).has_value());
  EXPECT_FALSE(news->posts.empty());
}

}  // namespace
