#include "patchcore/update/resume.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "patchcore/objects.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/scan.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestLength = 64;
// What may follow the digest in an entry's name; the "…tmp" names are links
// being placed when a run stopped.
constexpr std::string_view kSuffixes[] = {"", ".dl", ".dl.part", ".dl.part.map", ".gz", ".gz.part", ".tmp"};

bool is_digest(std::string_view text) {
  return text.size() == kDigestLength &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool plain_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_plain_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return plain_dir(p);
}

std::optional<std::uint64_t> regular_size(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

ResumeStore::ResumeStore(const fs::path& cache_root, bool enabled)
    : root_(cache_root), dir_(cache_root.empty() ? fs::path() : cache_root / kResumeDirName), enabled_(enabled) {}

bool ResumeStore::prepare() const {
  if (!enabled_) return false;
  std::error_code ec;
  // A fresh install may start before the game folder exists.
  if (root_.has_parent_path() && !fs::exists(root_.parent_path(), ec)) fs::create_directories(root_.parent_path(), ec);
  return make_plain_dir(root_) && make_plain_dir(dir_);
}

bool ResumeStore::holds(std::string_view sha256, std::uint64_t size) const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return false;
  const fs::path stored = file(sha256);
  auto held = regular_size(stored);
  if (!held) return false;
  auto hash = hash_file(stored);
  if (*held == size && hash && hash->size == size && hash->sha256 == sha256) return true;
  std::error_code ignored;
  fs::remove(stored, ignored);  // damaged since it was stored: never used
  return false;
}

bool ResumeStore::place(const FileEntry& entry, const fs::path& dest) const {
  if (!holds(entry.sha256, entry.size)) return false;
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
  (void)::link(verified.c_str(), file(sha256).c_str());
}

std::uint64_t ResumeStore::held_bytes(std::string_view sha256, std::uint64_t size) const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return 0;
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
    if (known && file && rest != ".tmp" && keep.contains(digest)) continue;
    std::error_code ignored;
    // remove_all never follows a link: a planted one only loses its name.
    fs::remove_all(it->path(), ignored);
  }
}

void ResumeStore::clear() const {
  if (!enabled_ || !plain_dir(root_) || !plain_dir(dir_)) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace patchcore
