#include "tools/kelpatch/publisher.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"
#include "patchcore/update/context.hpp"
#include "tools/kelpatch/zip_writer.hpp"

namespace kelpatch {

namespace fs = std::filesystem;
using patchcore::FileEntry;
using patchcore::Latest;
using patchcore::Manifest;
using patchcore::object_rel;
using patchcore::Release;
using patchcore::ZipRef;

namespace {

constexpr std::size_t kMaxDocumentBytes = 64 * 1024 * 1024;
// How much of a file's start is test-compressed to choose between storing and
// deflating it; media and archives are recognised long before this.
constexpr std::size_t kProbeBytes = 64 * 1024;
// Content that deflate cannot shrink below this fraction is stored as is: the
// launcher then copies it without inflating, and publishing is much faster.
constexpr double kCompressibleRatio = 0.9;
constexpr int kObjectLevel = 6;
// Large compressible files are deflated in independent 1 MiB blocks on all
// cores (each primed with the 32 KiB before it, as pigz does), so one big file
// does not keep a whole publish waiting on a single thread. At most
// kWindowBlocks blocks of a file are in memory at once.
constexpr std::uint64_t kBlockBytes = 1024 * 1024;
constexpr std::uint64_t kParallelFileBytes = 2 * kBlockBytes;
constexpr std::size_t kWindowBlocks = 32;
constexpr std::size_t kDictionaryBytes = 32 * 1024;

template <class T>
using Expected = std::expected<T, std::string>;

// One file of the release as found on disk.
struct SourceFile {
  std::string rel;  // normalised relative path, the manifest key
  fs::path abs;
  std::uint64_t size = 0;
  struct timespec mtime {};
  ino_t inode = 0;
  FileEntry entry;
  bool compressible = true;
};

// What the tree holds before this run.
struct TreeState {
  std::optional<Latest> latest;
  std::optional<Manifest> previous;  // the manifest of latest.cliver
};

// An exclusive advisory lock on the tree directory, so two publishers never
// interleave their writes.
class TreeLock {
 public:
  static Expected<TreeLock> take(const fs::path& tree) {
    patchcore::UniqueFd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(tree.string() + ": " + patchcore::IoError::from_errno(errno).message());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return std::unexpected("outra publicacao esta em andamento em " + tree.string());
    }
    return TreeLock(std::move(fd));
  }

 private:
  explicit TreeLock(patchcore::UniqueFd fd) : fd_(std::move(fd)) {}
  patchcore::UniqueFd fd_;
};

std::string io_text(const fs::path& path, const patchcore::IoError& error) {
  return path.string() + ": " + error.message();
}

// ---- reading the tree -------------------------------------------------------

template <class T>
Expected<std::optional<T>> open_document(const fs::path& tree, const std::string& rel,
                                         const patchcore::VerifyingKey& key) {
  fs::path path = tree / rel;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto bytes = patchcore::read_file(path, kMaxDocumentBytes);
  if (!bytes) return std::unexpected(io_text(path, bytes.error()));
  auto doc = patchcore::open_json<T>(*bytes, key);
  if (!doc) {
    std::string hint = doc.error().is(patchcore::PatchError::Kind::BadSignature)
                           ? " (a arvore foi assinada com outra chave?)"
                           : "";
    return std::unexpected(rel + ": " + doc.error().message() + hint);
  }
  return std::optional<T>(std::move(*doc));
}

// The full package a new latest pointer would keep naming must still be there
// as published: a pointer to a missing package breaks every fresh install.
Expected<void> check_kept_full(const fs::path& tree, const ZipRef& full) {
  std::error_code ec;
  auto size = fs::file_size(tree / patchcore::full_rel(full.name), ec);
  if (ec || size != full.size) {
    return std::unexpected(patchcore::full_rel(full.name) +
                           " ausente ou diferente do que o latest.json anuncia; publique com --full");
  }
  return {};
}

Expected<TreeState> read_tree(const fs::path& tree, std::uint32_t cliver, const patchcore::VerifyingKey& key) {
  TreeState state;
  state.latest = PC_TRY(open_document<Latest>(tree, std::string(patchcore::kLatestRel), key));
  if (!state.latest) {
    if (cliver != 1) {
      return std::unexpected("cliver " + std::to_string(cliver) + " recusado: uma arvore nova comeca no cliver 1");
    }
    return state;
  }
  const Latest& latest = *state.latest;
  if (latest.cliver == UINT32_MAX || cliver != latest.cliver + 1) {
    return std::unexpected("cliver " + std::to_string(cliver) + " recusado: o latest.json da arvore esta no cliver " +
                           std::to_string(latest.cliver) + " e o proximo deve ser " +
                           std::to_string(latest.cliver + 1));
  }
  std::string manifest_rel = patchcore::manifest_rel(latest.cliver);
  if (latest.manifest != manifest_rel) return std::unexpected("latest.json: manifesto inesperado " + latest.manifest);
  state.previous = PC_TRY(open_document<Manifest>(tree, manifest_rel, key));
  if (!state.previous) return std::unexpected(manifest_rel + ": ausente; a arvore esta incompleta");
  if (state.previous->cliver != latest.cliver || !(state.previous->version == latest.version)) {
    return std::unexpected(manifest_rel + ": nao corresponde ao latest.json");
  }
  return state;
}

// ---- scanning the game folder -----------------------------------------------

Expected<SourceFile> accept_file(const fs::path& abs, const std::string& rel) {
  auto safe = patchcore::safe_rel_path(rel);
  if (!safe || safe->text != rel) return std::unexpected("caminho recusado pelo launcher: " + rel);
  if (patchcore::engine_owned(rel)) return std::unexpected("caminho reservado ao launcher: " + rel);
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return std::unexpected(io_text(abs, patchcore::IoError::from_errno(errno)));
  SourceFile file;
  file.rel = rel;
  file.abs = abs;
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.mtime = st.st_mtim;
  file.inode = st.st_ino;
  return file;
}

Expected<std::vector<SourceFile>> scan_game_dir(const fs::path& game_dir, const patchcore::IgnoreRules* ignore,
                                                std::uint64_t& ignored) {
  std::vector<SourceFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(game_dir, ec);
  if (ec) return std::unexpected(game_dir.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(game_dir.string() + ": " + ec.message());
    std::string rel = it->path().lexically_relative(game_dir).generic_string();
    fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
    if (fs::is_directory(status)) {
      // Pruning is safe: a directory only counts as ignored when no exception
      // could re-include something below it.
      if (ignore && ignore->matches(rel, true)) it.disable_recursion_pending();
      continue;
    }
    if (ignore && ignore->matches(rel, false)) {
      ++ignored;
      continue;
    }
    if (fs::is_symlink(status)) {
      return std::unexpected("link simbolico nao suportado (copie o arquivo em seu lugar): " + rel);
    }
    if (!fs::is_regular_file(status)) return std::unexpected("nao e um arquivo comum: " + rel);
    files.push_back(PC_TRY(accept_file(it->path(), rel)));
  }
  if (files.empty()) return std::unexpected(game_dir.string() + ": nenhum arquivo para publicar");
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  // The launcher runs on file systems that ignore letter case.
  std::map<std::string, std::string> folded;
  for (const SourceFile& file : files) {
    auto [pos, inserted] = folded.emplace(patchcore::ascii_lower(file.rel), file.rel);
    if (!inserted) {
      return std::unexpected("caminhos que diferem so em maiusculas/minusculas: " + pos->second + " e " + file.rel);
    }
  }
  return files;
}

// ---- hashing ----------------------------------------------------------------

bool looks_compressible(std::string_view sample) {
  if (sample.size() < 64) return true;
  uLongf bound = compressBound(static_cast<uLong>(sample.size()));
  std::vector<Bytef> out(bound);
  if (compress2(out.data(), &bound, reinterpret_cast<const Bytef*>(sample.data()), static_cast<uLong>(sample.size()),
                1) != Z_OK) {
    return true;
  }
  return static_cast<double>(bound) < kCompressibleRatio * static_cast<double>(sample.size());
}

// Runs `read_chunk` over the file's content in 256 KiB reads.
template <class F>
std::expected<void, patchcore::IoError> for_each_chunk(const fs::path& path, F read_chunk) {
  patchcore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(patchcore::IoError::from_errno(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(patchcore::kReadBufferBytes);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(patchcore::IoError::from_errno(errno));
    }
    if (n == 0) return {};
    PC_TRY(read_chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

std::string changed_during_publish(const std::string& rel) {
  return "o arquivo mudou durante a publicacao: " + rel + " (publique de novo)";
}

Expected<void> hash_source(SourceFile& file, ProgressBar& progress) {
  patchcore::Sha256 sha;
  std::uint64_t size = 0;
  auto read = for_each_chunk(file.abs, [&](std::string_view chunk) -> std::expected<void, patchcore::IoError> {
    if (size == 0) file.compressible = looks_compressible(chunk.substr(0, kProbeBytes));
    sha.update(chunk);
    size += chunk.size();
    progress.advance(chunk.size());
    return {};
  });
  if (!read) return std::unexpected(io_text(file.abs, read.error()));
  if (size != file.size) return std::unexpected(changed_during_publish(file.rel));
  file.entry = FileEntry{sha.finish_hex(), size};
  return {};
}

// Runs `task(i)` for i in [0, count) on the shared pool; the error of the lowest
// failing index is returned, so the message does not depend on scheduling.
template <class F>
Expected<void> parallel_each(std::size_t count, F task) {
  std::vector<std::optional<std::string>> errors(count);
  tbb::parallel_for(std::size_t(0), count, [&](std::size_t i) {
    auto result = task(i);
    if (!result) errors[i] = std::move(result.error());
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return {};
}

// ---- objects ----------------------------------------------------------------

// A temporary file beside `target`, removed unless committed.
class TempFile {
 public:
  static Expected<TempFile> create_beside(const fs::path& target) {
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX";
    std::string pattern = (target.parent_path() / name).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_text(target, patchcore::IoError::from_errno(errno)));
    // Mirrors run as another user than the publisher; everything they serve
    // must be world-readable.
    ::fchmod(fd, 0644);
    return TempFile(patchcore::UniqueFd(fd), pattern);
  }
  TempFile(TempFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  // Flushes the data to disk, closes and renames onto `target`.
  Expected<void> commit(const fs::path& target) {
    if (::fsync(fd_.get()) != 0) return std::unexpected(io_text(path_, patchcore::IoError::from_errno(errno)));
    if (auto closed = fd_.close(); !closed) return std::unexpected(io_text(path_, closed.error()));
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected(io_text(target, patchcore::IoError::from_errno(errno)));
    }
    path_.clear();
    return {};
  }

 private:
  TempFile(patchcore::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  patchcore::UniqueFd fd_;
  std::string path_;
};

struct ZStream {
  z_stream z{};
  ~ZStream() { deflateEnd(&z); }
};

// One block of raw DEFLATE data: ends on a byte boundary (sync flush) unless
// it is the last block of the stream.
Expected<std::string> deflate_block(std::string_view dictionary, std::string_view in, bool last) {
  ZStream stream;
  if (deflateInit2(&stream.z, kObjectLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
      (!dictionary.empty() &&
       deflateSetDictionary(&stream.z, reinterpret_cast<const Bytef*>(dictionary.data()),
                            static_cast<uInt>(dictionary.size())) != Z_OK)) {
    return std::unexpected("zlib: deflateInit2 falhou");
  }
  std::string out(deflateBound(&stream.z, in.size()) + 64, '\0');
  stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.z.avail_in = static_cast<uInt>(in.size());
  stream.z.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream.z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((last && rc != Z_STREAM_END) || (!last && (rc != Z_OK || stream.z.avail_in != 0))) {
    return std::unexpected("zlib: deflate falhou");
  }
  out.resize(stream.z.total_out);
  return out;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The gzip object of a large file, compressed block by block in parallel.
Expected<std::uint64_t> write_object_in_blocks(const SourceFile& file, TempFile& temp, ProgressBar& progress) {
  patchcore::UniqueFd fd(::open(file.abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(io_text(file.abs, patchcore::IoError::from_errno(errno)));
  // Header: no name, no time, Unix; the same ten bytes zlib writes.
  static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  auto written_ok = patchcore::write_all(temp.fd(), std::string_view(kHeader, sizeof kHeader));
  if (!written_ok) return std::unexpected(io_text(file.abs, written_ok.error()));
  std::uint64_t written = sizeof kHeader;
  patchcore::Sha256 sha;
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t size = 0;
  std::string window;  // the previous window's last 32 KiB, then this window's data
  for (bool end = false; !end;) {
    std::size_t keep = std::min(window.size(), kDictionaryBytes);
    window.erase(0, window.size() - keep);
    std::size_t want = kWindowBlocks * kBlockBytes;
    window.resize(keep + want);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd.get(), window.data() + keep + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_text(file.abs, patchcore::IoError::from_errno(errno)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    window.resize(keep + got);
    std::string_view data(window.data() + keep, got);
    sha.update(data);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    size += got;
    end = got < want || size >= file.entry.size;
    std::size_t blocks = std::max<std::size_t>(1, (got + kBlockBytes - 1) / kBlockBytes);
    std::vector<std::string> out(blocks);
    PC_TRY(parallel_each(blocks, [&](std::size_t i) -> Expected<void> {
      std::size_t begin = keep + i * kBlockBytes;
      std::size_t length = std::min<std::size_t>(kBlockBytes, keep + got - begin);
      std::size_t dictionary = std::min(begin, kDictionaryBytes);
      out[i] = PC_TRY(deflate_block(std::string_view(window.data() + begin - dictionary, dictionary),
                                    std::string_view(window.data() + begin, length), end && i + 1 == blocks));
      progress.advance(length);
      return {};
    }));
    for (const std::string& block : out) {
      auto w = patchcore::write_all(temp.fd(), block);
      if (!w) return std::unexpected(io_text(file.abs, w.error()));
      written += block.size();
    }
  }
  std::string trailer;
  put_le32(trailer, static_cast<std::uint32_t>(crc));
  put_le32(trailer, static_cast<std::uint32_t>(size));
  auto w = patchcore::write_all(temp.fd(), trailer);
  if (!w) return std::unexpected(io_text(file.abs, w.error()));
  if (size != file.entry.size || sha.finish_hex() != file.entry.sha256) {
    return std::unexpected(changed_during_publish(file.rel));
  }
  return written + trailer.size();
}

// Writes the gzip object (one member) of `file` and returns its size. The
// content is hashed again on the way, so an object can never be stored under
// a digest that is not its own.
Expected<std::uint64_t> write_object(const SourceFile& file, const fs::path& target, ProgressBar& progress) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(target.parent_path().string() + ": " + ec.message());
  TempFile temp = PC_TRY(TempFile::create_beside(target));
  if (file.compressible && file.size >= kParallelFileBytes) {
    auto written = PC_TRY(write_object_in_blocks(file, temp, progress));
    PC_TRY(temp.commit(target));
    return written;
  }
  ZStream stream;
  // Incompressible content is wrapped in stored deflate blocks: still one valid
  // gzip member, written at disk speed.
  int level = file.compressible ? kObjectLevel : 0;
  if (deflateInit2(&stream.z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("zlib: deflateInit2 falhou");
  }
  std::vector<char> out(patchcore::kReadBufferBytes + 1024);
  std::uint64_t written = 0;
  auto pump = [&](std::string_view in, int flush) -> std::expected<void, patchcore::IoError> {
    stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    do {
      stream.z.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&stream.z, flush);
      std::size_t produced = out.size() - stream.z.avail_out;
      PC_TRY(patchcore::write_all(temp.fd(), std::string_view(out.data(), produced)));
      written += produced;
    } while (stream.z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return {};
  };
  patchcore::Sha256 sha;
  std::uint64_t size = 0;
  auto read = for_each_chunk(file.abs, [&](std::string_view chunk) -> std::expected<void, patchcore::IoError> {
    sha.update(chunk);
    size += chunk.size();
    progress.advance(chunk.size());
    return pump(chunk, Z_NO_FLUSH);
  });
  if (read) read = pump({}, Z_FINISH);
  if (!read) return std::unexpected(io_text(file.abs, read.error()));
  if (size != file.entry.size || sha.finish_hex() != file.entry.sha256) {
    return std::unexpected(changed_during_publish(file.rel));
  }
  PC_TRY(temp.commit(target));
  return written;
}

Expected<void> write_objects(const fs::path& tree, const std::vector<SourceFile>& files, PublishReport& report,
                             ProgressBar& progress) {
  // One job per distinct content that the tree does not hold yet.
  std::vector<const SourceFile*> jobs;
  std::set<std::string> seen;
  std::uint64_t job_bytes = 0;
  for (const SourceFile& file : files) {
    if (!seen.insert(file.entry.sha256).second) continue;
    std::error_code ec;
    if (fs::is_regular_file(tree / object_rel(file.entry.sha256), ec)) {
      ++report.reused_objects;
      continue;
    }
    jobs.push_back(&file);
    job_bytes += file.size;
  }
  progress.start("objetos", job_bytes);
  std::vector<std::uint64_t> sizes(jobs.size());
  PC_TRY(parallel_each(jobs.size(), [&](std::size_t i) -> Expected<void> {
    sizes[i] = PC_TRY(write_object(*jobs[i], tree / object_rel(jobs[i]->entry.sha256), progress));
    return {};
  }));
  progress.finish();
  report.new_objects = jobs.size();
  for (std::uint64_t s : sizes) report.new_object_bytes += s;
  return {};
}

// ---- packages ---------------------------------------------------------------

// Builds a ZIP under a temporary name in `dir`, then renames it to
// "{prefix}-{first 12 digits of its SHA-256}.zip": a name never reused for other
// bytes, so caches in front of mirrors cannot serve a stale package.
Expected<ZipRef> write_package(const fs::path& dir, const std::string& prefix, const std::vector<ZipInput>& inputs,
                               std::uint64_t input_bytes, ProgressBar& progress) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  fs::path temp = dir / ("." + prefix + "-" + std::to_string(::getpid()) + ".building");
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      if (!path.empty()) fs::remove(path, ignored);
    }
  } cleanup{temp};
  progress.start(prefix, input_bytes);
  PC_TRY(write_zip(temp, inputs, [&](double fraction) {
    progress.set(static_cast<std::uint64_t>(fraction * static_cast<double>(input_bytes)));
  }));
  progress.finish();
  ::chmod(temp.c_str(), 0644);
  auto hash = patchcore::hash_file(temp);
  if (!hash) return std::unexpected(io_text(temp, hash.error()));
  ZipRef ref{prefix + "-" + hash->sha256.substr(0, 12) + ".zip", hash->size, hash->sha256};
  if (::rename(temp.c_str(), (dir / ref.name).c_str()) != 0) {
    return std::unexpected(io_text(dir / ref.name, patchcore::IoError::from_errno(errno)));
  }
  cleanup.path.clear();
  return ref;
}

// Compressible files reuse the DEFLATE data of their gzip object (already
// compressed in parallel); the others are stored, so the launcher copies them
// straight out of the package.
std::vector<ZipInput> zip_inputs(const fs::path& tree, const std::vector<const SourceFile*>& files,
                                 std::uint64_t& bytes) {
  std::vector<ZipInput> inputs;
  inputs.reserve(files.size());
  bytes = 0;
  for (const SourceFile* file : files) {
    ZipInput input{file->rel, file->abs, file->size, file->mtime.tv_sec, std::nullopt};
    if (file->compressible) input.deflated_object = tree / object_rel(file->entry.sha256);
    inputs.push_back(std::move(input));
    bytes += file->size;
  }
  return inputs;
}

// ---- documents --------------------------------------------------------------

template <class T>
Expected<void> write_document(const fs::path& tree, const std::string& rel, const T& doc,
                              const patchcore::SigningKey& key) {
  std::string envelope = patchcore::make_envelope(patchcore::json::dump(doc.to_json()), key) + "\n";
  // What is written must be what the launcher will accept.
  if (auto check = patchcore::open_json<T>(envelope, key.public_key); !check) {
    return std::unexpected(rel + ": " + check.error().message());
  }
  fs::path path = tree / rel;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  auto written = patchcore::write_atomic(path, envelope);
  if (!written) return std::unexpected(io_text(path, written.error()));
  return {};
}

// ---- the release ------------------------------------------------------------

bool is_inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  fs::path b = fs::weakly_canonical(outer, ec);
  auto rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

Expected<void> check_unchanged(const std::vector<SourceFile>& files) {
  for (const SourceFile& file : files) {
    struct stat st {};
    if (::lstat(file.abs.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size ||
        st.st_ino != file.inode || st.st_mtim.tv_sec != file.mtime.tv_sec ||
        st.st_mtim.tv_nsec != file.mtime.tv_nsec) {
      return std::unexpected(changed_during_publish(file.rel));
    }
  }
  return {};
}

// Paths of the previous manifest that no file of the new release takes over.
std::vector<std::string> deleted_paths(const Manifest& previous, const std::vector<SourceFile>& files) {
  std::set<std::string> folded;
  for (const SourceFile& file : files) folded.insert(patchcore::ascii_lower(file.rel));
  std::vector<std::string> deleted;
  for (const auto& [key, entry] : previous.files) {
    // A path the launcher would refuse must never reach a release document:
    // one unsafe entry would make the whole release unreadable.
    auto safe = patchcore::safe_rel_path(key);
    if (safe && !folded.count(patchcore::ascii_lower(safe->text))) deleted.push_back(safe->text);
  }
  return deleted;
}

// Files whose content differs from the previous release or that it did not
// have under exactly this path: what the patch package must carry.
std::vector<const SourceFile*> changed_files(const Manifest& previous, const std::vector<SourceFile>& files) {
  std::map<std::string, FileEntry> before;
  for (const auto& [key, entry] : previous.files) {
    auto safe = patchcore::safe_rel_path(key);
    if (safe) before.emplace(safe->text, entry);
  }
  std::vector<const SourceFile*> changed;
  for (const SourceFile& file : files) {
    auto it = before.find(file.rel);
    if (it == before.end() || !(it->second == file.entry)) changed.push_back(&file);
  }
  return changed;
}

}  // namespace

std::expected<PublishReport, std::string> publish_release(const PublishRequest& request,
                                                          const patchcore::SigningKey& key, ProgressBar& progress) {
  std::error_code ec;
  if (!fs::is_directory(request.game_dir, ec)) return std::unexpected(request.game_dir.string() + ": nao e uma pasta");
  if (is_inside(request.tree, request.game_dir)) {
    return std::unexpected("a arvore do servidor nao pode ficar dentro da pasta do jogo");
  }
  bool new_tree = !fs::exists(request.tree, ec);
  if (!new_tree && !fs::is_directory(request.tree, ec)) {
    return std::unexpected(request.tree.string() + ": nao e uma pasta");
  }
  std::optional<TreeLock> lock;
  if (!new_tree) lock = PC_TRY(TreeLock::take(request.tree));

  // Everything that can refuse the release happens before the first write.
  TreeState state = PC_TRY(read_tree(request.tree, request.cliver, key.public_key));
  if (!request.full && state.latest && state.latest->full) PC_TRY(check_kept_full(request.tree, *state.latest->full));
  PublishReport report;
  auto files = PC_TRY(scan_game_dir(request.game_dir, request.ignore ? &*request.ignore : nullptr, report.ignored));
  auto builtin = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  for (const SourceFile& file : files) {
    report.bytes += file.size;
    if (builtin.matches(file.rel, false)) report.launcher_ignores.push_back(file.rel);
  }
  report.files = files.size();
  progress.start("hash", report.bytes);
  PC_TRY(parallel_each(files.size(), [&](std::size_t i) { return hash_source(files[i], progress); }));
  progress.finish();

  if (new_tree) {
    fs::create_directories(request.tree, ec);
    if (ec) return std::unexpected(request.tree.string() + ": " + ec.message());
    lock = PC_TRY(TreeLock::take(request.tree));
  }
  PC_TRY(write_objects(request.tree, files, report, progress));

  Manifest manifest{request.cliver, request.version, {}};
  for (const SourceFile& file : files) manifest.files.emplace(file.rel, file.entry);
  Release release{request.cliver, request.version, request.date, request.notes, std::nullopt, {}};
  std::string cliver_text = std::to_string(request.cliver);
  if (state.previous) {
    release.deleted = deleted_paths(*state.previous, files);
    auto changed = changed_files(*state.previous, files);
    auto inputs = zip_inputs(request.tree, changed, report.changed_bytes);
    report.changed = changed.size();
    release.patch = PC_TRY(write_package(request.tree / patchcore::kPatchDir, "patch-" + cliver_text, inputs,
                                         report.changed_bytes, progress));
  }
  report.deleted = release.deleted;
  report.patch = release.patch;

  Latest latest{request.version, request.cliver, request.date, patchcore::manifest_rel(request.cliver), {}, {}};
  if (request.full) {
    std::vector<const SourceFile*> all;
    for (const SourceFile& file : files) all.push_back(&file);
    std::uint64_t bytes = 0;
    auto inputs = zip_inputs(request.tree, all, bytes);
    latest.full =
        PC_TRY(write_package(request.tree / patchcore::kFullDir, "full-" + cliver_text, inputs, bytes, progress));
    latest.full_cliver = request.cliver;
    report.full_built = true;
  } else if (state.latest) {
    latest.full = state.latest->full;
    latest.full_cliver = state.latest->full_cliver;
  }
  report.full = latest.full;
  report.full_cliver = latest.full_cliver;

  // A file edited while we read it would publish a package that contradicts
  // the manifest; better to stop before any document names it.
  PC_TRY(check_unchanged(files));
  PC_TRY(write_document(request.tree, latest.manifest, manifest, key));
  PC_TRY(write_document(request.tree, patchcore::release_rel(request.cliver), release, key));
  PC_TRY(write_document(request.tree, std::string(patchcore::kLatestRel), latest, key));
  return report;
}

}  // namespace kelpatch
