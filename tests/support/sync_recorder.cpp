/*
 * Defines functions with the names of the C library's write, rename, remove and flush calls, so
 * that calls from the test program land here first. Each forwards to the real function and, while
 * a recorder is alive, passes a successful result to a note function. The note functions keep one
 * process-wide State under a mutex, which the SyncRecorder constructor resets and arms, its
 * destructor disarms and its accessors read. File content and folder entries are tracked apart,
 * since flushing a file does not flush its name.
 */
#include "tests/support/sync_recorder.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace kel::test {
namespace {

namespace fs = std::filesystem;

struct State {
  // Not recursive: code that holds it must not make a call that gets noted, or it would wait for
  // itself.
  std::mutex mutex;
  bool armed = false;
  fs::path root;
  std::set<fs::path> flushed;  // files whose content is on disk
  std::map<fs::path, std::uint64_t> last_write;  // the number of each file's latest write
  std::uint64_t writes = 0;  // writes noted so far
  std::vector<fs::path> pending;  // renamed or removed, not yet flushed
  std::vector<std::string> unflushed_renames;
  std::vector<std::string> early_records;
  std::size_t renames = 0;
};

// Read without the lock by every stand-in call, armed or not.
std::atomic<bool> g_armed{false};

State& state() {
  static State* s = new State();  // used from interposed calls until the process ends
  return *s;
}

fs::path full(const char* path) {
  // Works on the text alone, so the file need not exist and symlinks stay unresolved.
  std::error_code ec;
  return fs::absolute(path, ec).lexically_normal();
}

fs::path of_fd(int fd) {
  std::error_code ec;
  // The kernel reports the resolved path, so it matches full() only where the root is given
  // without symlinks. A pipe or socket yields a text such as "pipe:[123]", which is not absolute
  // and so never counts as below the root.
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).lexically_normal();
}

// `path` as a call relative to the open folder `dir_fd` (or AT_FDCWD) names it.
fs::path full_at(int dir_fd, const char* path) {
  if (dir_fd == AT_FDCWD || (path && path[0] == '/')) return full(path);
  return (of_fd(dir_fd) / path).lexically_normal();
}

std::string rel(const State& s, const fs::path& p) { return p.lexically_relative(s.root).generic_string(); }

bool below(const State& s, const fs::path& p) {
  // With root /t/a, /t/a/b/c becomes "b/c" and is inside, while /t/x becomes "../x" and is not.
  auto r = p.lexically_relative(s.root);
  return !r.empty() && *r.begin() != "..";
}

// Inside the root and outside the engine's staging folder.
bool watched(const State& s, const fs::path& p) {
  // Only the first component counts: "launcher_cache/f" is exempt, "data/launcher_cache/f" is not.
  return below(s, p) && *p.lexically_relative(s.root).begin() != "launcher_cache";
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void note_write(int fd) {
  State& s = state();
  fs::path path = of_fd(fd);
  std::lock_guard lock(s.mutex);
  if (!s.armed || !below(s, path)) return;
  // New content makes an earlier flush worthless, so the file needs another one before its rename.
  s.flushed.erase(path);
  s.last_write[path] = ++s.writes;
}

void note_rename(const fs::path& from, const fs::path& to) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.armed) return;
  const bool was_flushed = s.flushed.erase(from) > 0;
  // The replaced file's number has to go first, since inserting into a map keeps an existing key
  // and would drop the number that moves along with the content.
  s.last_write.erase(to);
  if (auto written = s.last_write.extract(from)) {
    written.key() = to;
    s.last_write.insert(std::move(written));
  }
  if (!watched(s, to)) {
    // A move into staging or out of the root is not judged, but the file keeps its flushed state
    // for a later rename into place.
    if (was_flushed) s.flushed.insert(to);
    return;
  }
  ++s.renames;
  // Folders have no content of their own to flush, so only regular files are reported.
  if (!was_flushed && fs::is_regular_file(to)) s.unflushed_renames.push_back(rel(s, to));
  // Must come before the push below, or "version.ini" would be reported as its own unflushed
  // predecessor.
  if (to.filename() == "version.ini" && !s.pending.empty()) s.early_records.push_back(rel(s, s.pending.front()));
  // Marked even when it was not flushed, so that one missed flush is not reported again if the
  // file is renamed once more.
  s.flushed.insert(to);
  s.pending.push_back(to);
}

void note_unlink(const fs::path& path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.armed) return;
  // Forgets the content too, so a new file under the same name does not inherit the old one's
  // flush.
  s.flushed.erase(path);
  s.last_write.erase(path);
  if (watched(s, path)) s.pending.push_back(path);
}

void note_fsync(int fd) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.armed) return;
  fs::path path = of_fd(fd);
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    // Flushing a folder settles its direct entries only: for /r/data that covers /r/data/a but not
    // /r/data/sub/b.
    std::erase_if(s.pending, [&](const fs::path& p) { return p.parent_path() == path; });
  } else {
    s.flushed.insert(path);
  }
}

// The number of the latest write noted before a syncfs starts: only writes up
// to it are surely part of what that syncfs puts on disk.
std::uint64_t writes_so_far() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.writes;
}

void note_syncfs(int fd, std::uint64_t writes_before) {
  State& s = state();
  fs::path path = of_fd(fd);
  std::lock_guard lock(s.mutex);
  // A descriptor elsewhere may belong to another file system, whose flush proves nothing about the
  // root.
  if (!s.armed || !(below(s, path) || path == s.root)) return;
  // Everything of the file system reaches the disk: the changes below root, and
  // the content of every file there as of the call.
  s.pending.clear();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    fs::path file = it->path().lexically_normal();
    auto written = s.last_write.find(file);
    // With writes_before at 5, a file last written as number 5 counts as flushed and one with
    // number 7 does not. Files without a noted write count as flushed as well.
    if (written == s.last_write.end() || written->second <= writes_before) s.flushed.insert(file);
  }
}

}  // namespace

SyncRecorder::SyncRecorder(fs::path root) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // State outlives each recorder, so the results of the previous one are cleared here.
  s.flushed.clear();
  s.last_write.clear();
  s.writes = 0;
  s.pending.clear();
  s.unflushed_renames.clear();
  s.early_records.clear();
  s.renames = 0;
  s.root = fs::absolute(root).lexically_normal();
  s.armed = true;
  g_armed = true;
}

SyncRecorder::~SyncRecorder() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.armed = false;
  g_armed = false;
}

std::vector<std::string> SyncRecorder::unflushed_renames() const {
  std::lock_guard lock(state().mutex);
  return state().unflushed_renames;
}

std::vector<std::string> SyncRecorder::early_records() const {
  std::lock_guard lock(state().mutex);
  return state().early_records;
}

std::vector<std::string> SyncRecorder::pending() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  for (const auto& p : s.pending) out.push_back(rel(s, p));
  return out;
}

std::size_t SyncRecorder::renames() const {
  std::lock_guard lock(state().mutex);
  return state().renames;
}

// The calls the stand-ins forward to, looked up once when the executable
// starts: never first in a forked child, where the lookup could deadlock.
struct Reals {
  ssize_t (*write)(int, const void*, size_t) = real<ssize_t (*)(int, const void*, size_t)>("write");
  ssize_t (*pwrite)(int, const void*, size_t, off_t) = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  int (*rename)(const char*, const char*) = real<int (*)(const char*, const char*)>("rename");
  int (*renameat)(int, const char*, int, const char*) = real<int (*)(int, const char*, int, const char*)>("renameat");
  int (*unlink)(const char*) = real<int (*)(const char*)>("unlink");
  int (*unlinkat)(int, const char*, int) = real<int (*)(int, const char*, int)>("unlinkat");
  int (*fsync)(int) = real<int (*)(int)>("fsync");
  int (*fdatasync)(int) = real<int (*)(int)>("fdatasync");
  int (*syncfs)(int) = real<int (*)(int)>("syncfs");
};

const Reals& reals() {
  // Initialised on first use, so a call made before resolve_reals() has run still finds its
  // target.
  static const Reals r;
  return r;
}

[[gnu::constructor]] void resolve_reals() { (void)reals(); }

void expect_durable_job(const SyncRecorder& recorder) {
  // Comparing with an empty list makes a failure print the offending paths.
  EXPECT_EQ(recorder.unflushed_renames(), std::vector<std::string>{});
  EXPECT_EQ(recorder.early_records(), std::vector<std::string>{});
  EXPECT_EQ(recorder.pending(), std::vector<std::string>{});
  EXPECT_GE(recorder.renames(), 2u);
}

}  // namespace kel::test

// The stand-ins: the real call first, then the note when it succeeded.
extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  const auto next = kel::test::reals().write;
  ssize_t rc = next(fd, buf, count);
  // A short write counts like a full one; a failed or empty write changes nothing and is not
  // noted.
  if (rc > 0 && kel::test::g_armed) kel::test::note_write(fd);
  return rc;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  const auto next = kel::test::reals().pwrite;
  ssize_t rc = next(fd, buf, count, offset);
  if (rc > 0 && kel::test::g_armed) kel::test::note_write(fd);
  return rc;
}

int rename(const char* from, const char* to) {
  const auto next = kel::test::reals().rename;
  if (!kel::test::g_armed) return next(from, to);
  auto from_path = kel::test::full(from), to_path = kel::test::full(to);
  int rc = next(from, to);
  if (rc == 0) kel::test::note_rename(from_path, to_path);
  return rc;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const auto next = kel::test::reals().renameat;
  if (!kel::test::g_armed) return next(from_dir, from, to_dir, to);
  // Taken before the call, because of_fd() gives a folder's current path and the rename itself may
  // move that folder.
  auto from_path = kel::test::full_at(from_dir, from), to_path = kel::test::full_at(to_dir, to);
  int rc = next(from_dir, from, to_dir, to);
  if (rc == 0) kel::test::note_rename(from_path, to_path);
  return rc;
}

int unlinkat(int dir, const char* path, int flags) {
  const auto next = kel::test::reals().unlinkat;
  if (!kel::test::g_armed) return next(dir, path, flags);
  auto full_path = kel::test::full_at(dir, path);
  int rc = next(dir, path, flags);
  // Removing a folder with AT_REMOVEDIR is noted the same way, as it also changes the parent's
  // entries.
  if (rc == 0) kel::test::note_unlink(full_path);
  return rc;
}

int unlink(const char* path) {
  const auto next = kel::test::reals().unlink;
  if (!kel::test::g_armed) return next(path);
  auto full_path = kel::test::full(path);
  int rc = next(path);
  if (rc == 0) kel::test::note_unlink(full_path);
  return rc;
}

int fsync(int fd) {
  const auto next = kel::test::reals().fsync;
  int rc = next(fd);
  if (rc == 0 && kel::test::g_armed) kel::test::note_fsync(fd);
  return rc;
}

int fdatasync(int fd) {
  const auto next = kel::test::reals().fdatasync;
  int rc = next(fd);
  // Treated like fsync, since fdatasync also writes the content and the size needed to read it
  // back.
  if (rc == 0 && kel::test::g_armed) kel::test::note_fsync(fd);
  return rc;
}

int syncfs(int fd) {
  const auto next = kel::test::reals().syncfs;
  // Must be read before the real call: a write that lands while syncfs runs may miss the disk, and
  // its higher number keeps it unflushed.
  const std::uint64_t writes_before = kel::test::g_armed ? kel::test::writes_so_far() : 0;
  int rc = next(fd);
  if (rc == 0 && kel::test::g_armed) kel::test::note_syncfs(fd, writes_before);
  return rc;
}

}  // extern "C"
