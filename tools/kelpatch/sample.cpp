// kelpatch sample: a realistic game folder, deterministic from a seed, for
// tests, benchmarks and the README's demonstration. Release K of a seed differs
// from release K-1 by a few changed, added and deleted files.
#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/news.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/progress.hpp"
#include "tools/kelpatch/sample_news.hpp"

namespace kelpatch {

namespace {

namespace fs = std::filesystem;

// The defaults quoted here are plain text, so a change to kDefaultFiles or to the fallbacks in
// run_sample has to be repeated by hand.
const char kUsage[] =
    "uso: kelpatch sample --seed N --out DIR [--release K] [--files N] [--scale F] [--news NEWSDIR]\n"
    "     kelpatch sample --news NEWSDIR [--news-date AAAA-MM-DD]\n"
    "\n"
    "Gera uma pasta de jogo de exemplo, sempre igual para a mesma semente: pastas\n"
    "aninhadas, arquivos de poucos bytes a dezenas de MiB, uns comprimiveis e\n"
    "outros nao. O release K (padrao 1) tem, em relacao ao K-1, alguns arquivos\n"
    "alterados, novos e removidos. DIR precisa estar vazia ou nao existir.\n"
    "\n"
    "  --files N   quantidade de arquivos candidatos (padrao 300)\n"
    "  --scale F   multiplica os tamanhos (padrao 1; 0.01 para testes rapidos)\n"
    "  --news DIR  grava tambem posts de exemplo com imagens em DIR (vazia ou\n"
    "              inexistente), prontos para kelpatch publish-news\n"
    "  --news-date AAAA-MM-DD\n"
    "              o dia dos posts (padrao 2026-01-03, sempre os mesmos bytes); o\n"
    "              evento comeca uma semana depois\n";

constexpr std::size_t kDefaultFiles = 300;
// Part of the output format, not just a buffer size: fill cuts its last word at each chunk end, so
// another value changes the bytes of text files longer than one chunk.
constexpr std::size_t kWriteChunk = 1024 * 1024;

// splitmix64: tiny, fast and the same on every platform and compiler (the
// standard distributions are not).
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Zero yields 0 without drawing, so the state does not advance in that case.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  // Both ends are included, and lo must not exceed hi.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
};

// Gives an independent-looking number for each decision about a candidate: a is its index, b a tag
// from 1 to 7 for the question asked, c a release or version. Reusing a tag would tie two
// decisions together. Only the low 16 bits of c survive the shift.
std::uint64_t mix(std::uint64_t seed, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
  Rng rng{seed ^ (a * 0x100000001B3ull) ^ (b << 32) ^ (c << 48)};
  rng.next();
  return rng.next();
}

enum class Kind { Text, Structured, Random };

struct Folder {
  const char* path;
  Kind kind;
  // Drawn with equal chance, so a repeated extension weighs more: {"lua", "lua", "txt"} gives lua
  // two times in three.
  std::array<const char*, 3> exts;
  const char* stem;
};

// Where a game keeps what: scripts and locale text compress well, map and index
// tables somewhat, media and packed archives not at all.
constexpr Folder kFolders[] = {
    {"scripts/quests", Kind::Text, {"lua", "lua", "txt"}, "quest"},
    {"scripts/npc", Kind::Text, {"lua", "xml", "lua"}, "npc"},
    {"locale/pt-BR", Kind::Text, {"txt", "xml", "json"}, "strings"},
    {"data/maps", Kind::Structured, {"map", "dat", "idx"}, "map"},
    {"data/maps/regiao_norte", Kind::Structured, {"map", "dat", "idx"}, "area"},
    {"data/items", Kind::Structured, {"dat", "idx", "tbl"}, "items"},
    {"textures/ui", Kind::Random, {"png", "png", "dds"}, "icon"},
    {"textures/chars/armaduras", Kind::Random, {"dds", "png", "dds"}, "tex"},
    {"sound/bgm", Kind::Random, {"ogg", "ogg", "ogg"}, "track"},
    {"sound/sfx", Kind::Random, {"wav", "ogg", "ogg"}, "sfx"},
    {"música/temas", Kind::Random, {"ogg", "ogg", "ogg"}, "tema"},
    {"packs", Kind::Random, {"pak", "pak", "pak"}, "pack"},
    {"bin", Kind::Structured, {"dylib", "so", "dat"}, "module"},
    {"fonts", Kind::Random, {"ttf", "ttf", "otf"}, "font"},
};

constexpr const char* kWords[] = {"local", "function", "end", "return", "if", "then", "quest", "npc", "reward",
                                  "gold", "Aldeia", "guarda", "espada", "escudo", "missao", "nivel", "dialogo",
                                  "= {", "},", "true", "false", "nil", "self", "player", "item", "mapa"};

// One planned file. Its kind, size and content_seed settle every byte, so files can be written in
// any order, on any thread.
struct SampleFile {
  std::string rel;
  Kind kind = Kind::Text;
  std::uint64_t size = 0;
  std::uint64_t content_seed = 0;
};

// Sizes for one file: mostly small, a tail of large ones.
std::uint64_t pick_size(Rng& rng, double scale) {
  // Rolls 0-54 give up to 4 KiB (55%), 55-87 up to 256 KiB (33%), 88-97 up to 2 MiB (10%), and
  // 98-99 give 8 to 24 MiB (2%).
  std::uint64_t roll = rng.below(100);
  std::uint64_t size;
  if (roll < 55) {
    size = rng.between(1, 4 * 1024);
  } else if (roll < 88) {
    size = rng.between(4 * 1024, 256 * 1024);
  } else if (roll < 98) {
    size = rng.between(256 * 1024, 2 * 1024 * 1024);
  } else {
    size = rng.between(8 * 1024 * 1024, 24 * 1024 * 1024);
  }
  // A small scale can round down to nothing: 40 bytes at 0.01 is 0.4, which becomes an empty file.
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(size) * scale));
}

// The releases in which candidate i exists, and how often it changed by
// `release`. Release 1 holds about 90% of the candidates; each later release
// brings some, removes some and changes about one file in ten.
std::optional<std::uint64_t> content_version(std::uint64_t seed, std::uint64_t i, std::uint64_t release) {
  // Nine in ten candidates exist from release 1; the others first appear in release 2 to 5.
  std::uint64_t born = mix(seed, i, 1) % 100 < 90 ? 1 : 2 + mix(seed, i, 2) % 4;
  std::uint64_t died = mix(seed, i, 3) % 100 < 8 ? 2 + mix(seed, i, 4) % 4 : std::numeric_limits<std::uint64_t>::max();
  // This only prevents removal; born is untouched, so either one may still first appear after
  // release 1.
  if (i < 2) died = std::numeric_limits<std::uint64_t>::max();  // the fixed edge cases stay
  // A removal drawn at or before the birth is dropped: born 4 with died 3 means the file stays for
  // good.
  if (died <= born) died = std::numeric_limits<std::uint64_t>::max();
  if (release < born || release >= died) return std::nullopt;
  std::uint64_t version = 0;
  // Each release after the birth has its own fixed roll, so release K repeats the rolls of K-1 and
  // adds one. That keeps a file's content identical between releases in which it did not change.
  for (std::uint64_t r = born + 1; r <= release; ++r) {
    if (mix(seed, i, 5, r) % 100 < 10) ++version;
  }
  return version;
}

std::vector<SampleFile> plan_files(std::uint64_t seed, std::size_t count, std::uint64_t release, double scale) {
  std::vector<SampleFile> files;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto version = content_version(seed, i, release);
    if (!version) continue;
    // Seeded without the release or version, so folder, name and base size stay the same in every
    // release.
    Rng rng{mix(seed, i, 6)};
    // The draw is an index into kFolders, so adding, removing or reordering its rows reshuffles
    // the sample of every seed.
    const Folder& folder = kFolders[rng.below(std::size(kFolders))];
    SampleFile file;
    char name[64];
    // The candidate index in the name keeps paths distinct, which the parallel writers in
    // run_sample rely on.
    std::snprintf(name, sizeof name, "%s_%04llu.%s", folder.stem, static_cast<unsigned long long>(i),
                  folder.exts[rng.below(3)]);
    file.rel = std::string(folder.path) + "/" + name;
    file.kind = folder.kind;
    file.size = pick_size(rng, scale);
    // Fixed edge cases: an empty file and a large incompressible one.
    if (i == 0) {
      file.rel = "config/vazio.cfg";
      file.size = 0;
    } else if (i == 1) {
      file.rel = "packs/base.pak";
      file.kind = Kind::Random;
      // Follows the scale too: 0.01 gives 209715 bytes.
      file.size = static_cast<std::uint64_t>(std::llround(20.0 * 1024 * 1024 * scale));
    }
    // A changed file keeps its name; its content and often its length differ.
    file.size += *version * (file.size / 64 + 1) % 4096;
    // The growth above is small: 1000 bytes at version 3 gain 3 * (1000 / 64 + 1) % 4096 = 48. It
    // can also be 0, when the product is a multiple of 4096, so the version goes into the seed as
    // well to make the content differ.
    file.content_seed = mix(seed, i, 7, *version);
    files.push_back(std::move(file));
  }
  return files;
}

// Replaces out with exactly n bytes of the given kind. rng and state belong to the caller and
// carry over from chunk to chunk, so a long file continues its sequence instead of repeating the
// first chunk.
void fill(Kind kind, Rng& rng, std::uint64_t& state, std::string& out, std::size_t n) {
  out.clear();
  switch (kind) {
    case Kind::Random:
      while (out.size() < n) {
        std::uint64_t v = rng.next();
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
      break;
    case Kind::Structured:
      // Slowly varying little-endian records: tables of coordinates and ids.
      while (out.size() < n) {
        // Steps of 0 to 3 keep neighbouring records nearly equal, which is what makes them
        // compressible. From state 1000 the record starts 1000, 125, 0.
        state += rng.below(4);
        std::uint32_t record[4] = {static_cast<std::uint32_t>(state), static_cast<std::uint32_t>(state >> 3), 0,
                                   static_cast<std::uint32_t>(rng.below(16))};
        out.append(reinterpret_cast<const char*>(record), sizeof record);
      }
      break;
    case Kind::Text:
      while (out.size() < n) {
        out += kWords[rng.below(std::size(kWords))];
        // About one word in eight ends its line.
        out += rng.below(8) == 0 ? '\n' : ' ';
      }
      break;
  }
  // The loops append whole values, records or words and may overshoot n; the surplus is dropped,
  // not carried into the next chunk.
  out.resize(n);
}

std::expected<void, std::string> write_sample_file(const fs::path& dir, const SampleFile& file,
                                                   ProgressBar& progress) {
  fs::path path = dir / file.rel;
  std::error_code ec;
  // Files of one folder are written by concurrent tasks; a parent that already exists is not an
  // error here.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  patchcore::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(path.string() + ": " + patchcore::IoError::from_errno(errno).message());
  Rng rng{file.content_seed};
  // Starting value for structured records, 0 to 999. It is drawn for the other kinds as well, so
  // skipping it there would shift all their bytes.
  std::uint64_t state = rng.next() % 1000;
  std::string chunk;
  // An empty file skips the loop and is left as open created it.
  for (std::uint64_t left = file.size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWriteChunk));
    fill(file.kind, rng, state, chunk, n);
    if (auto w = patchcore::write_all(fd.get(), chunk); !w) return std::unexpected(path.string() + ": " + w.error().message());
    left -= n;
    progress.advance(n);
  }
  // Closed explicitly so that an error reported only at close still fails the file.
  if (auto closed = fd.close(); !closed) return std::unexpected(path.string() + ": " + closed.error().message());
  return {};
}

// Accepts a number only if it fills the whole text: "12x", " 12", "+12", an empty text and
// out-of-range values all give nullopt, as does "-1" for an unsigned type.
template <class T>
std::optional<T> parse_number(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "2027-01-04" as a day; nullopt unless it is a real date written so (the
// news reader's own rule, at midnight UTC).
std::optional<std::chrono::sys_days> parse_day(const std::string& text) {
  auto midnight = patchcore::parse_rfc3339(text + "T00:00:00Z");
  if (!midnight) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(midnight->unix_seconds)));
}

int run_sample_news(const fs::path& dir, std::chrono::sys_days day) {
  std::error_code ec;
  // A missing folder passes. is_empty returns false when it fails, so a folder that cannot be read
  // is refused with the same message.
  if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) return fail(dir.string() + ": a pasta nao esta vazia");
  auto posts = write_sample_news(dir, day);
  if (!posts) return fail(posts.error());
  std::cout << *posts << " posts de exemplo em " << dir.string() << "\n";
  return 0;
}

int run_sample(const std::vector<std::string>& argv) {
  const Command& self = commands().at("sample");
  std::string error;
  auto args = Args::parse(argv, {"seed", "out", "release", "files", "scale", "news", "news-date"}, {}, error);
  if (!args) return usage_error(self, error);
  auto news = args->value("news");
  std::chrono::sys_days news_day = kSampleNewsDay;
  if (auto text = args->value("news-date")) {
    auto day = parse_day(*text);
    // The date is refused without --news even when it is valid, since nothing would use it.
    if (!day || !news) return usage_error(self, "--news-date precisa de --news e de um dia AAAA-MM-DD, ex.: 2027-01-04");
    news_day = *day;
  }
  // News-only mode. It returns before --release, --files and --scale are parsed, so their values
  // are not checked here.
  if (news && !args->has("out") && !args->has("seed") && args->positional().empty()) {
    return run_sample_news(*news, news_day);
  }
  // A missing seed becomes an empty text, which parse_number rejects, so absent and malformed
  // seeds share one message below.
  auto seed = parse_number<std::uint64_t>(args->value("seed").value_or(""));
  auto out = args->value("out");
  auto release = parse_number<std::uint64_t>(args->value("release").value_or("1"));
  auto count = parse_number<std::size_t>(args->value("files").value_or(std::to_string(kDefaultFiles)));
  auto scale = parse_number<double>(args->value("scale").value_or("1"));
  if (!seed || !out || !args->positional().empty()) return usage_error(self, "informe --seed N e --out DIR");
  if (!release || *release == 0) return usage_error(self, "--release precisa ser um inteiro a partir de 1");
  // Candidates 0 and 1 are the fixed edge cases of plan_files, hence the minimum.
  if (!count || *count < 2) return usage_error(self, "--files precisa ser pelo menos 2");
  // Written as !(x > 0) so that NaN, which from_chars can parse, is refused too; infinity fails
  // the upper bound.
  if (!scale || !(*scale > 0) || *scale > 100) return usage_error(self, "--scale precisa estar entre 0 e 100");

  fs::path dir(*out);
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) return fail(dir.string() + ": a pasta nao esta vazia");
  auto files = plan_files(*seed, *count, *release, *scale);
  std::uint64_t total = 0;
  for (const SampleFile& file : files) total += file.size;
  ProgressBar progress(ProgressBar::stderr_is_terminal());
  progress.start("gerando", total);
  // One slot per file: each task writes only its own, so no lock is needed, and the error shown is
  // the first in plan order, not in time. A failure does not stop the other files, and those
  // written stay on disk.
  std::vector<std::string> errors(files.size());
  tbb::parallel_for(std::size_t(0), files.size(), [&](std::size_t i) {
    if (auto r = write_sample_file(dir, files[i], progress); !r) errors[i] = r.error();
  });
  progress.finish();
  for (const std::string& e : errors) {
    if (!e.empty()) return fail(e);
  }
  std::cout << files.size() << " arquivos, " << format_bytes(total) << " em " << dir.string() << "\n";
  // The posts come last, so if they fail the game folder is already complete and the exit code is
  // that of the news step.
  return news ? run_sample_news(*news, news_day) : 0;
}

// The name must match the key run_sample looks up in commands().
const CommandRegistration kRegistration({"sample", "gera uma pasta de jogo de exemplo (testes e demonstracao)",
                                         kUsage, run_sample});

}  // namespace

}  // namespace kelpatch
