#include "tools/kelpatch/tree.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"

namespace kelpatch {

namespace fs = std::filesystem;

namespace {

// What is test-compressed to choose between storing and deflating a file: the
// whole file up to kProbeBytes, else samples of kSampleBytes spread evenly from
// its first byte to its last, one per MiB between kMinSamples and kMaxSamples.
// Archives that pack compressible and incompressible members one after the
// other are judged on their mix, not on whatever comes first.
constexpr std::size_t kProbeBytes = 64 * 1024;
constexpr std::size_t kSampleBytes = 8 * 1024;
constexpr std::uint64_t kMinSamples = kProbeBytes / kSampleBytes;
constexpr std::uint64_t kMaxSamples = 64;
constexpr std::uint64_t kBytesPerSample = 1024 * 1024;
// Content that deflate cannot shrink below this fraction is stored as is: the
// launcher then copies it without inflating, and publishing is much faster.
constexpr double kCompressibleRatio = 0.9;
constexpr int kObjectLevel = 6;
// Large compressible files are deflated in independent 1 MiB blocks on all
// cores (each primed with the 32 KiB before it, as pigz does), so one big file
// does not keep a whole publish waiting on a single thread. At most two
// windows of kWindowBlocks blocks of a file (one being deflated, the next
// being read) and one window's output are in memory at once.
constexpr std::uint64_t kBlockBytes = 1024 * 1024;
constexpr std::uint64_t kParallelFileBytes = 2 * kBlockBytes;
constexpr std::size_t kWindowBlocks = 8;
constexpr std::size_t kDictionaryBytes = 32 * 1024;

bool looks_compressible(std::string_view sample) {
  if (sample.size() < 64) return true;
  // What compress2 at level 1 does, on a stream and an output buffer the
  // thread keeps: a fresh stream per file costs more in allocation, clearing
  // and page faults than the probe itself.
  struct Probe {
    z_stream z{};
    bool ready = false;
    std::unique_ptr<Bytef[]> out;
    uLong out_size = 0;
    ~Probe() {
      if (ready) deflateEnd(&z);
    }
  };
  thread_local Probe probe;
  if (!probe.ready) {
    if (deflateInit(&probe.z, 1) != Z_OK) return true;
    probe.ready = true;
  } else if (deflateReset(&probe.z) != Z_OK) {
    return true;
  }
  if (uLong bound = deflateBound(&probe.z, sample.size()); bound > probe.out_size) {
    probe.out_size = bound;
    probe.out = std::make_unique_for_overwrite<Bytef[]>(probe.out_size);
  }
  probe.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sample.data()));
  probe.z.avail_in = static_cast<uInt>(sample.size());
  probe.z.next_out = probe.out.get();
  probe.z.avail_out = static_cast<uInt>(probe.out_size);
  if (deflate(&probe.z, Z_FINISH) != Z_STREAM_END) return true;
  return static_cast<double>(probe.z.total_out) < kCompressibleRatio * static_cast<double>(sample.size());
}

// Gathers the probe of a file of known size from its bytes as they are read
// in order.
class ProbeSampler {
 public:
  explicit ProbeSampler(std::uint64_t size) : size_(size) {
    if (size <= kProbeBytes) {
      count_ = 1;
      length_ = size;
    } else {
      count_ = std::clamp(size / kBytesPerSample, kMinSamples, kMaxSamples);
      length_ = kSampleBytes;
    }
    probe_.reserve(count_ * length_);
  }

  // Takes what the samples need of `chunk`, read at `offset`.
  void take(std::uint64_t offset, std::string_view chunk) {
    const std::uint64_t end = offset + chunk.size();
    while (next_ < count_) {
      const std::uint64_t begin = start(next_), stop = begin + length_;
      if (begin >= end) return;
      const std::uint64_t from = std::max(begin, offset), to = std::min(stop, end);
      if (from < to) probe_.append(chunk.substr(from - offset, to - from));
      if (stop > end) return;
      ++next_;
    }
  }

  const std::string& probe() const { return probe_; }

 private:
  // The first sample starts the file and the last one ends it.
  std::uint64_t start(std::uint64_t i) const {
    return count_ == 1 ? 0 : i * (size_ - length_) / (count_ - 1);
  }

  std::uint64_t size_;
  std::uint64_t count_ = 1;
  std::uint64_t length_ = 0;
  std::uint64_t next_ = 0;
  std::string probe_;
};

// Runs `read_chunk` over the file's content in 256 KiB reads.
template <class F>
std::expected<void, patchcore::IoError> for_each_chunk(const fs::path& path, F read_chunk) {
  patchcore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(patchcore::IoError::from_errno(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  patchcore::ScratchBuffer scratch;
  std::span<char> buffer = scratch.span();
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

struct ZStream {
  z_stream z{};
  bool ready = false;
  ~ZStream() {
    if (ready) deflateEnd(&z);
  }
};

// The raw deflate stream of this thread at `level` (kObjectLevel or 0), reset
// for a new block: deflateReset leaves exactly the state deflateInit2 makes,
// without its few hundred kilobytes of fresh allocations per block.
z_stream* block_stream(int level) {
  thread_local ZStream packing, storing;
  ZStream& stream = level == 0 ? storing : packing;
  if (!stream.ready) {
    if (deflateInit2(&stream.z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    stream.ready = true;
  } else if (deflateReset(&stream.z) != Z_OK) {
    return nullptr;
  }
  return &stream.z;
}

// Whether a block of a large compressible file is worth deflating, judged like
// a whole file: archives alternate packed and compressible members, and
// searching the packed ones for matches costs most of the time for nothing.
bool block_compressible(std::string_view block) {
  ProbeSampler sampler(block.size());
  sampler.take(0, block);
  return looks_compressible(sampler.probe());
}

// One block of raw DEFLATE data: ends on a byte boundary (sync flush) unless
// it is the last block of the stream. A block whose samples do not compress is
// written as stored deflate blocks.
Expected<std::string> deflate_block(std::string_view dictionary, std::string_view in, bool last) {
  const bool pack = block_compressible(in);
  z_stream* z = block_stream(pack ? kObjectLevel : 0);
  if (!z || (pack && !dictionary.empty() &&
             deflateSetDictionary(z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                  static_cast<uInt>(dictionary.size())) != Z_OK)) {
    return std::unexpected("zlib: deflateInit2 falhou");
  }
  // deflate writes the output: zero-filling the megabyte first only costs CPU.
  std::string out;
  int rc = Z_OK;
  out.resize_and_overwrite(deflateBound(z, in.size()) + 64, [&](char* data, std::size_t size) {
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z->avail_in = static_cast<uInt>(in.size());
    z->next_out = reinterpret_cast<Bytef*>(data);
    z->avail_out = static_cast<uInt>(size);
    rc = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
    return static_cast<std::size_t>(z->total_out);
  });
  if ((last && rc != Z_STREAM_END) || (!last && (rc != Z_OK || z->avail_in != 0))) {
    return std::unexpected("zlib: deflate falhou");
  }
  return out;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The gzip object of a large file, compressed block by block in parallel.
Expected<std::uint64_t> write_object_in_blocks(const SourceFile& file, patchcore::TempFile& temp,
                                               ProgressBar& progress) {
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
  constexpr std::size_t kWant = kWindowBlocks * kBlockBytes;
  // A window holds the previous window's last 32 KiB (its blocks' dictionary),
  // then its own data. The next window is read, and hashed, while the workers
  // deflate the current one.
  struct Window {
    std::string bytes;
    std::size_t keep = 0;
    std::size_t got = 0;
  };
  auto fill = [&](Window& window, const Window* previous) -> Expected<void> {
    window.keep = previous ? std::min(previous->bytes.size(), kDictionaryBytes) : 0;
    window.got = 0;
    int read_errno = 0;
    // Filled by read(): no zero-filling the window first.
    window.bytes.resize_and_overwrite(window.keep + kWant, [&](char* data, std::size_t) {
      if (previous) std::memcpy(data, previous->bytes.data() + previous->bytes.size() - window.keep, window.keep);
      while (window.got < kWant) {
        ssize_t n = ::read(fd.get(), data + window.keep + window.got, kWant - window.got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          read_errno = errno;
          break;
        }
        if (n == 0) break;
        window.got += static_cast<std::size_t>(n);
      }
      return window.keep + window.got;
    });
    if (read_errno != 0) return std::unexpected(io_text(file.abs, patchcore::IoError::from_errno(read_errno)));
    sha.update(std::string_view(window.bytes.data() + window.keep, window.got));
    size += window.got;
    return {};
  };
  Window current;
  Window next;
  PC_TRY(fill(current, nullptr));
  for (bool end = false; !end;) {
    end = current.got < kWant || size >= file.entry.size;
    const std::size_t keep = current.keep;
    const std::size_t got = current.got;
    const char* data = current.bytes.data();
    std::size_t blocks = std::max<std::size_t>(1, (got + kBlockBytes - 1) / kBlockBytes);
    std::vector<std::string> out(blocks);
    // Each block's CRC is taken by its worker and combined below: only the
    // digest has to run through the file in order.
    std::vector<uLong> crcs(blocks);
    PC_TRY(parallel_each(blocks + (end ? 0 : 1), [&](std::size_t i) -> Expected<void> {
      if (i == blocks) return fill(next, &current);
      std::size_t begin = keep + i * kBlockBytes;
      std::size_t length = std::min<std::size_t>(kBlockBytes, keep + got - begin);
      std::size_t dictionary = std::min(begin, kDictionaryBytes);
      out[i] = PC_TRY(deflate_block(std::string_view(data + begin - dictionary, dictionary),
                                    std::string_view(data + begin, length), end && i + 1 == blocks));
      crcs[i] = crc32(0, reinterpret_cast<const Bytef*>(data + begin), static_cast<uInt>(length));
      progress.advance(length);
      return {};
    }));
    for (std::size_t i = 0; i < blocks; ++i) {
      std::size_t length = std::min<std::size_t>(kBlockBytes, got - i * kBlockBytes);
      crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(length));
    }
    for (const std::string& block : out) {
      auto w = patchcore::write_all(temp.fd(), block);
      if (!w) return std::unexpected(io_text(file.abs, w.error()));
      written += block.size();
    }
    std::swap(current, next);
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

}  // namespace

std::string foreign_key_text(const std::string& rel, const patchcore::VerifyingKey& key) {
  return rel + ": assinatura invalida para a chave " + patchcore::key_fingerprint(key) +
         " (a arvore foi assinada com outra chave?)";
}

Expected<void> check_tree_key(const fs::path& tree, const patchcore::VerifyingKey& key) {
  for (const std::string& rel : {std::string(patchcore::kLatestRel), patchcore::news_index_rel(),
                                 patchcore::launcher_index_rel()}) {
    fs::path path = tree / rel;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    auto bytes = patchcore::read_file(path, kMaxDocumentBytes);
    if (!bytes) return std::unexpected(io_text(path, bytes.error()));
    if (!patchcore::open_envelope(*bytes, key)) return std::unexpected(foreign_key_text(rel, key));
  }
  return {};
}

std::string problems_text(const fs::path& folder, const std::vector<std::string>& problems) {
  if (problems.size() == 1) return problems.front();
  std::string text = folder.string() + ": " + std::to_string(problems.size()) + " problemas; nada foi gravado";
  for (const std::string& problem : problems) text += "\n  " + problem;
  return text;
}

std::string io_text(const fs::path& path, const patchcore::IoError& error) {
  return shown_name(path.string()) + ": " + error.message();
}

std::string changed_during_publish(const std::string& rel) {
  return "o arquivo mudou durante a publicacao: " + shown_name(rel) + " (publique de novo)";
}

std::string shown_name(std::string_view name) { return patchcore::escape_controls(name); }

Expected<TreeLock> TreeLock::take(const fs::path& tree) {
  auto taken = patchcore::FileLock::try_take(tree, O_RDONLY | O_DIRECTORY);
  if (!taken) {
    if (taken.error().code() == EWOULDBLOCK) {
      return std::unexpected("outra publicacao esta em andamento em " + tree.string());
    }
    return std::unexpected(tree.string() + ": " + taken.error().message());
  }
  return TreeLock(std::move(*taken));
}

Expected<void> hash_source(SourceFile& file, ProgressBar& progress) {
  patchcore::Sha256 sha;
  std::uint64_t size = 0;
  ProbeSampler sampler(file.size);
  auto read = for_each_chunk(file.abs, [&](std::string_view chunk) -> std::expected<void, patchcore::IoError> {
    sampler.take(size, chunk);
    sha.update(chunk);
    size += chunk.size();
    progress.advance(chunk.size());
    return {};
  });
  if (!read) return std::unexpected(io_text(file.abs, read.error()));
  if (size != file.size) return std::unexpected(changed_during_publish(file.rel));
  file.compressible = looks_compressible(sampler.probe());
  file.entry = patchcore::FileEntry{sha.finish_hex(), size, file.mode};
  return {};
}

bool compressed_in_blocks(const SourceFile& file) {
  return file.compressible && file.size >= kParallelFileBytes;
}

Expected<StagedObject> stage_object(const SourceFile& file, const fs::path& target, ProgressBar& progress) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(target.parent_path().string() + ": " + ec.message());
  patchcore::TempFile temp = PC_TRY(with_path(target, patchcore::TempFile::create_beside(target, kServedFileMode)));
  if (compressed_in_blocks(file)) {
    auto written = PC_TRY(write_object_in_blocks(file, temp, progress));
    PC_TRY(with_path(temp.path(), temp.close()));
    return StagedObject{std::move(temp), written};
  }
  ZStream stream;
  // Incompressible content is wrapped in stored deflate blocks: still one valid
  // gzip member, written at disk speed.
  int level = file.compressible ? kObjectLevel : 0;
  if (deflateInit2(&stream.z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("zlib: deflateInit2 falhou");
  }
  stream.ready = true;
  // Kept by the thread: deflate overwrites it, so it is never zero-filled.
  constexpr std::size_t kOutBytes = patchcore::kReadBufferBytes + 1024;
  thread_local std::unique_ptr<char[]> t_out = std::make_unique_for_overwrite<char[]>(kOutBytes);
  std::span<char> out(t_out.get(), kOutBytes);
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
  PC_TRY(with_path(temp.path(), temp.close()));
  return StagedObject{std::move(temp), written};
}


Expected<patchcore::ZipRef> write_package(const fs::path& dir, const std::string& prefix,
                                          const std::vector<ZipInput>& inputs, std::uint64_t input_bytes,
                                          const std::function<void(std::uint64_t)>& advance) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  const fs::path building = dir / ("." + prefix + "-" + std::to_string(::getpid()) + ".building");
  patchcore::TempFile temp = PC_TRY(with_path(building, patchcore::TempFile::create_at(building)));
  // libzip writes the archive by name.
  PC_TRY(with_path(building, temp.close()));
  std::uint64_t reported = 0;
  PC_TRY(write_zip(building, inputs, [&](double fraction) {
    auto done = static_cast<std::uint64_t>(fraction * static_cast<double>(input_bytes));
    if (done > reported && advance) advance(done - reported);
    reported = std::max(reported, done);
  }));
  ::chmod(building.c_str(), kServedFileMode);
  auto hash = patchcore::hash_file(building);
  if (!hash) return std::unexpected(io_text(building, hash.error()));
  patchcore::ZipRef ref{prefix + "-" + hash->sha256.substr(0, 12) + ".zip", hash->size, hash->sha256};
  // Flushed with the whole tree before a document names it.
  PC_TRY(with_path(dir / ref.name, temp.commit(dir / ref.name, patchcore::CommitFlush::None)));
  return ref;
}

}  // namespace kelpatch
