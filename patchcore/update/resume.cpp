#include "patchcore/update/resume.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "patchcore/chunks.hpp"
#include "patchcore/file_mode.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/objects.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/update/plan.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestLength = 64;
// What may follow the digest in an entry's name; the "…tmp" names are links
// being placed when a run stopped.
constexpr std::string_view kSuffixes[] = {"", ".dl", ".dl.part", ".dl.part.map", ".gz", ".gz.part", ".tmp",
                                          kKeptChunkSuffix};

bool is_digest(std::string_view text) {
  return text.size() == kDigestLength &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool plain_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_plain_dir(const fs::path& p) {
  if (plain_dir(p)) return true;
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return plain_dir(p);
}

std::optional<std::uint64_t> regular_size(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// What the area holds, by digest: the bytes of its own (or, while a download
// runs, the room claimed for it) and when it was last written.
struct ResumeStore::Ledger {
  struct Entry {
    std::uint64_t bytes = 0;
    std::int64_t written = 0;  // nanoseconds since the epoch
    bool busy = false;
  };
  std::mutex mutex;
  bool loaded = false;
  std::map<std::string, Entry, std::less<>> entries;
};

namespace {

using Ledger = ResumeStore::Ledger;

// The entry of `sha256` as the files say: bytes held only by the area, and the
// newest modification. Empty when it has no file.
std::optional<Ledger::Entry> measure(const fs::path& dir, std::string_view sha256) {
  std::optional<Ledger::Entry> entry;
  for (std::string_view suffix : kSuffixes) {
    struct stat st;
    const fs::path p = dir / (std::string(sha256) + std::string(suffix));
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!entry) entry.emplace();
    // A file that also has another name (the game's or a staged one) frees
    // nothing when the area lets it go.
    if (st.st_nlink <= 1) entry->bytes += static_cast<std::uint64_t>(st.st_size);
    const std::int64_t written = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    entry->written = std::max(entry->written, written);
  }
  return entry;
}

void load(Ledger& ledger, const fs::path& dir) {
  if (ledger.loaded) return;
  ledger.entries.clear();
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string digest = it->path().filename().string().substr(0, kDigestLength);
    if (!is_digest(digest) || ledger.entries.contains(digest)) continue;
    if (auto entry = measure(dir, digest)) ledger.entries.emplace(digest, *entry);
  }
  ledger.loaded = true;
}

void remove_entry(const fs::path& dir, std::string_view sha256) {
  for (std::string_view suffix : kSuffixes) {
    std::error_code ignored;
    fs::remove(dir / (std::string(sha256) + std::string(suffix)), ignored);
  }
}

// Removes the least recently written entries (never a busy one, nor `keep`)
// until `need` more bytes fit under `cap`; false, removing nothing, when they
// cannot.
bool make_room(Ledger& ledger, const fs::path& dir, std::uint64_t cap, std::uint64_t need, std::string_view keep) {
  std::uint64_t total = 0;
  std::uint64_t fixed = 0;
  for (const auto& [digest, entry] : ledger.entries) {
    if (digest == keep) continue;
    total = saturating_add(total, entry.bytes);
    if (entry.busy) fixed = saturating_add(fixed, entry.bytes);
  }
  if (saturating_add(fixed, need) > cap) return false;
  while (saturating_add(total, need) > cap) {
    auto oldest = ledger.entries.end();
    for (auto it = ledger.entries.begin(); it != ledger.entries.end(); ++it) {
      // An entry of no bytes of its own frees nothing: it stays.
      if (it->second.busy || it->first == keep || it->second.bytes == 0) continue;
      if (oldest == ledger.entries.end() || it->second.written < oldest->second.written) oldest = it;
    }
    if (oldest == ledger.entries.end()) return false;
    remove_entry(dir, oldest->first);
    total -= std::min(total, oldest->second.bytes);
    ledger.entries.erase(oldest);
  }
  return true;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ResumeStore::Lease::Lease(std::shared_ptr<Ledger> ledger, fs::path dir, std::string sha256)
    : ledger_(std::move(ledger)), dir_(std::move(dir)), sha256_(std::move(sha256)) {}

ResumeStore::Lease::~Lease() {
  if (!ledger_) return;
  std::lock_guard lock(ledger_->mutex);
  auto entry = measure(dir_, sha256_);
  if (entry) {
    ledger_->entries[sha256_] = *entry;
  } else {
    ledger_->entries.erase(sha256_);
  }
}

ResumeStore::ResumeStore(const fs::path& cache_root, bool enabled, std::uint64_t cap)
    : root_(cache_root),
      dir_(cache_root.empty() ? fs::path() : cache_root / kResumeDirName),
      enabled_(enabled),
      cap_(cap),
      ledger_(std::make_shared<Ledger>()) {}

std::optional<ResumeStore::Lease> ResumeStore::reserve(std::string_view sha256, std::uint64_t bytes) const {
  if (!prepare()) return std::nullopt;
  std::lock_guard lock(ledger_->mutex);
  load(*ledger_, dir_);
  auto found = ledger_->entries.find(sha256);
  if (found != ledger_->entries.end() && found->second.busy) return std::nullopt;
  const std::uint64_t need = std::max(bytes, found == ledger_->entries.end() ? 0 : found->second.bytes);
  if (need > cap_ || !make_room(*ledger_, dir_, cap_, need, sha256)) return std::nullopt;
  ledger_->entries[std::string(sha256)] = {.bytes = need, .written = now_ns(), .busy = true};
  return Lease(ledger_, dir_, std::string(sha256));
}

std::uint64_t ResumeStore::own_bytes() const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return 0;
  std::lock_guard lock(ledger_->mutex);
  load(*ledger_, dir_);
  std::uint64_t total = 0;
  for (const auto& [digest, entry] : ledger_->entries) total = saturating_add(total, entry.bytes);
  return total;
}

void ResumeStore::forget(std::string_view sha256) const {
  std::lock_guard lock(ledger_->mutex);
  if (!ledger_->loaded) return;
  auto found = ledger_->entries.find(sha256);
  const bool busy = found != ledger_->entries.end() && found->second.busy;
  if (busy) return;  // its lease records it when released
  if (auto entry = measure(dir_, sha256)) {
    ledger_->entries[std::string(sha256)] = *entry;
  } else if (found != ledger_->entries.end()) {
    ledger_->entries.erase(found);
  }
}

bool ResumeStore::prepare() const {
  if (!enabled_) return false;
  // Called before every write into the area: the usual case, both folders
  // there, costs two lookups.
  if (plain_dir(root_) && plain_dir(dir_)) return true;
  std::error_code ec;
  // A fresh install may start before the game folder exists.
  if (root_.has_parent_path() && !fs::exists(root_.parent_path(), ec)) fs::create_directories(root_.parent_path(), ec);
  return make_plain_dir(root_) && make_plain_dir(dir_);
}

bool ResumeStore::holds(std::string_view sha256, std::uint64_t size) const {
  // Asked for every file of an update: what the record does not know costs no
  // lookup; the folders are checked before anything stored is used.
  if (!may_hold(sha256)) return false;
  const fs::path stored = file(sha256);
  auto held = regular_size(stored);
  if (!held || !plain_dir(root_) || !plain_dir(dir_)) return false;
  auto hash = hash_file(stored);
  if (*held == size && hash && hash->size == size && hash->sha256 == sha256) return true;
  std::error_code ignored;
  fs::remove(stored, ignored);  // damaged since it was stored: never used
  forget(sha256);
  return false;
}

bool ResumeStore::place(const FileEntry& entry, const fs::path& dest) const {
  if (!holds(entry.sha256, entry.size)) return false;
  // A link shares the stored file's mode: a copy kept for a program cannot
  // stand in for a data file of the same bytes, nor the other way round.
  struct stat st;
  if (::lstat(file(entry.sha256).c_str(), &st) != 0 || mode_of(st.st_mode) != entry.mode) return false;
  std::error_code ec;
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
  if (ec) return false;
  const fs::path tmp = tmp_path(dest);
  fs::remove(tmp, ec);
  if (::link(file(entry.sha256).c_str(), tmp.c_str()) != 0) return false;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

void ResumeStore::remember(const fs::path& verified, std::string_view sha256) const {
  if (!prepare()) return;
  // EEXIST: another job with the same content stored it first.
  if (::link(verified.c_str(), file(sha256).c_str()) != 0) return;
  // The new name shares its file with `verified`: it adds no bytes of the
  // area's own, only a newer write.
  std::lock_guard lock(ledger_->mutex);
  if (!ledger_->loaded) return;
  Ledger::Entry& entry = ledger_->entries[std::string(sha256)];
  if (!entry.busy) entry.written = std::max(entry.written, now_ns());
}

bool ResumeStore::may_hold(std::string_view sha256) const {
  if (!enabled_) return false;
  std::lock_guard lock(ledger_->mutex);
  load(*ledger_, dir_);
  return ledger_->entries.contains(sha256);
}

std::uint64_t ResumeStore::held_bytes(std::string_view sha256, std::uint64_t size) const {
  if (!may_hold(sha256) || !plain_dir(root_) || !plain_dir(dir_)) return 0;
  for (const fs::path& complete : {file(sha256), package_download(sha256)}) {
    if (regular_size(complete) == size) return size;
  }
  const std::uint64_t package = partial_bytes(package_download(sha256), size);
  const std::uint64_t compressed = partial_bytes(object(sha256), 0);
  return std::min(size, std::max(package, compressed));
}

void ResumeStore::prune(const std::unordered_set<std::string>& keep) const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string digest = name.substr(0, kDigestLength);
    const std::string_view rest = std::string_view(name).substr(digest.size());
    bool known = is_digest(digest) && std::find(std::begin(kSuffixes), std::end(kSuffixes), rest) != std::end(kSuffixes);
    bool file = regular_size(it->path()).has_value();
    if (known && file && rest == kKeptChunkSuffix) continue;
    if (known && file && rest != ".tmp" && keep.contains(digest)) continue;
    std::error_code ignored;
    // remove_all never follows a link: a planted one only loses its name.
    fs::remove_all(it->path(), ignored);
  }
  std::lock_guard lock(ledger_->mutex);
  ledger_->loaded = false;
  load(*ledger_, dir_);
  make_room(*ledger_, dir_, cap_, 0, {});
}

std::optional<std::string> read_kept_chunk(const fs::path& dir, std::string_view name, std::string_view sha256,
                                           std::uint64_t length) {
  auto bytes = read_file_below(dir, name, length);
  if (bytes && bytes->size() == length && chunks::to_hex(chunks::digest_of(*bytes)) == sha256) return std::move(*bytes);
  if (!bytes && bytes.error().kind() == IoKind::NotFound) return std::nullopt;
  std::error_code ignored;
  fs::remove(dir / name, ignored);
  return std::nullopt;
}

std::optional<ResumeStore::Lease> ResumeStore::claim(std::string_view sha256) const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return std::nullopt;
  std::lock_guard lock(ledger_->mutex);
  load(*ledger_, dir_);
  auto found = ledger_->entries.find(sha256);
  if (found == ledger_->entries.end() || found->second.busy) return std::nullopt;
  found->second.busy = true;
  return Lease(ledger_, dir_, std::string(sha256));
}

std::optional<std::string> ResumeStore::read_chunk(std::string_view sha256, std::uint64_t length) const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return std::nullopt;
  const std::string name = chunk(sha256).filename().string();
  auto bytes = read_kept_chunk(dir_, name, sha256, length);
  if (!bytes) forget(sha256);
  return bytes;
}

bool ResumeStore::holds_chunk(std::string_view sha256, std::uint64_t length) const {
  return read_chunk(sha256, length).has_value();
}

void ResumeStore::prune_chunks(const std::unordered_set<std::string>& keep) const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return;
  std::vector<std::string> gone;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kKeptChunkSuffix)) continue;
    const std::string digest = name.substr(0, name.size() - kKeptChunkSuffix.size());
    if (!is_digest(digest) || keep.contains(digest)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
    gone.push_back(digest);
  }
  for (const std::string& digest : gone) forget(digest);
}

void ResumeStore::clear() const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  std::lock_guard lock(ledger_->mutex);
  ledger_->entries.clear();
  ledger_->loaded = false;
}

}  // namespace patchcore
