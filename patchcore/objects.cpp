/*
 * Streams bytes from a reader into a temporary file, hashing them on the way, and renames the file
 * into place once its size and digest match the entry. Both public writers end in write_checked,
 * which prepares the folder, has copy_checked pull the data, then sets the mode and commits.
 * Readers stack: a gzip object is read through an InflatingReader wrapped around the source, so
 * size and digest are checked on the unpacked bytes. Failures travel back as values, and any of
 * them ends the sequence before the commit.
 */
#include "patchcore/objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "patchcore/file_mode.hpp"
#include "patchcore/scan.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBufferBytes = 8 * 1024;
// A large file's pages are handed to the disk every this many bytes as it is
// written, not all at its end, so the disk works while the rest arrives and
// the flush before the file enters the game has little left to wait for.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;
constexpr std::size_t kInflateInputBytes = 32 * 1024;

// An 8 KiB buffered writer over a descriptor; larger chunks bypass the buffer.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBufferBytes); }

  // Flushes first when the chunk does not fit behind the buffered bytes, which keeps the file in
  // order. With 5000 bytes buffered, a chunk of 4000 makes 9000, over 8192, so the 5000 are
  // written out and the 4000 buffered.
  std::expected<void, IoError> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kWriteBufferBytes) {
      if (auto r = flush(); !r) return r;
      if (bytes.size() >= kWriteBufferBytes) return write_all(fd_, bytes);
    }
    buffer_.append(bytes);
    return {};
  }

  std::expected<void, IoError> flush() {
    if (buffer_.empty()) return {};
    auto r = write_all(fd_, buffer_);
    buffer_.clear();
    return r;
  }

 private:
  int fd_;
  std::string buffer_;
};


// A bare file name has an empty parent, and there is nothing to create.
std::expected<void, IoError> create_parent(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

// Copies at most entry.size + 1 bytes into `fd` and tells whether exactly
// entry.size bytes with entry's digest arrived.
Result<bool> copy_checked(ByteReader& reader, int fd, const FileEntry& entry, const ByteProgress* progress) {
  // The extra byte exposes a source that is too long without copying all of it: for a size of 10,
  // a longer source stops at 11 and fails the comparison. It also forces a read past the last
  // expected byte, which makes a gzip source reach its trailer. At the largest value, adding 1
  // would wrap to 0 and copy nothing.
  const std::uint64_t allowance =
      entry.size == std::numeric_limits<std::uint64_t>::max() ? entry.size : entry.size + 1;
  ScratchBuffer scratch;
  std::span<char> buffer = scratch.span();
  BufferedWriter writer(fd);
  Sha256 sha;
  std::uint64_t total = 0;
  std::uint64_t written_back = 0;
  while (total < allowance) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), allowance - total));
    auto n = reader.read(std::span<char>(buffer.data(), want));
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return std::unexpected(PatchError(n.error()));
    }
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    sha.update(chunk);
    PC_TRY(writer.write(chunk));
    total += *n;
    // Counts bytes handed to the writer, some of which may still be in its buffer.
    if (progress && *progress) (*progress)(*n);
    if (total - written_back >= kWriteBackStep) {
      start_write_back(fd, written_back, total - written_back);
      written_back = total;
    }
  }
  // The last bytes may still be buffered; they must reach the descriptor before the caller commits
  // the file, and a failed write must surface here.
  PC_TRY(writer.flush());
  return total == entry.size && sha.finish_hex() == entry.sha256;
}

Result<void> write_checked(ByteReader& reader, const fs::path& destination, const FileEntry& entry,
                           const ByteProgress* progress, FileFlush flush) {
  PC_TRY(create_parent(destination));
  TempFile temp = PC_TRY(TempFile::create_at(tmp_path(destination)));
  bool good = PC_TRY(copy_checked(reader, temp.fd(), entry, progress));
  if (!good) return std::unexpected(PatchError::hash_mismatch(destination.string()));
  // Set on the temporary we wrote, before its rename: the file has its mode
  // from the moment it has its name.
  PC_TRY(apply_mode(temp.fd(), entry.mode));
  PC_TRY(temp.commit(destination, commit_flush(flush)));
  return {};
}

}  // namespace

struct InflatingReader::Stream {
  // Zeroed fields make zlib use its default allocators and start with no input. Its internal state
  // points back to this struct, so the struct must stay at one address.
  z_stream z{};
  std::vector<char> input = std::vector<char>(kInflateInputBytes);
  bool ok = false;
  bool finished = false;
};

InflatingReader::InflatingReader(ByteReader& inner, Wrapping wrapping)
    : inner_(inner), name_(wrapping == Wrapping::Gzip ? "gzip" : "deflate"), stream_(std::make_unique<Stream>()) {
  // Negative window bits: raw DEFLATE; 16 added: a gzip header and trailer.
  int window_bits = wrapping == Wrapping::Gzip ? 16 + MAX_WBITS : -MAX_WBITS;
  // A constructor cannot return an error, so the outcome is kept for read() to report and for the
  // destructor to know whether there is state to release.
  stream_->ok = inflateInit2(&stream_->z, window_bits) == Z_OK;
}

InflatingReader::~InflatingReader() {
  if (stream_->ok) inflateEnd(&stream_->z);
}

std::expected<std::size_t, IoError> InflatingReader::read(std::span<char> buffer) {
  Stream& s = *stream_;
  if (!s.ok) return std::unexpected(IoError(IoKind::Other, std::string(name_) + ": inflateInit falhou"));
  if (s.finished || buffer.empty()) return 0;
  s.z.next_out = reinterpret_cast<Bytef*>(buffer.data());
  // zlib counts in uInt; a larger buffer is filled only in part, which read() permits.
  s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), std::numeric_limits<uInt>::max()));
  const std::size_t room = s.z.avail_out;
  // Input such as the gzip header yields no output, and returning 0 then would look like the end
  // of the data. The loop therefore runs until at least one byte is produced or the stream ends.
  while (!s.finished && s.z.avail_out == room) {
    if (s.z.avail_in == 0) {
      auto n = inner_.read(s.input);
      // Nothing has changed in the stream yet, so a caller may retry after an interrupted read.
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(IoError(IoKind::UnexpectedEof, std::string(name_) + ": fim inesperado"));
      s.z.next_in = reinterpret_cast<Bytef*>(s.input.data());
      s.z.avail_in = static_cast<uInt>(*n);
    }
    int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // For gzip, zlib reports this after checking the trailer. Input after it is ignored.
      s.finished = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(
          IoError(IoKind::InvalidData, std::string(name_) + ": " + (s.z.msg ? s.z.msg : "dados invalidos")));
    }
  }
  return room - s.z.avail_out;
}


std::expected<FdReader, IoError> FdReader::open(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return FdReader(std::move(fd));
}

std::expected<std::size_t, IoError> FdReader::read(std::span<char> buffer) {
  for (;;) {
    // A signal arriving before any data is retried here, so callers do not see it.
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::size_t, IoError> MemoryReader::read(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), bytes_.size());
  std::memcpy(buffer.data(), bytes_.data(), n);
  // The view shrinks from the front, so once it is empty each read returns 0.
  bytes_.remove_prefix(n);
  return n;
}

std::uint64_t max_object_bytes(std::uint64_t size) {
  constexpr std::uint64_t kAllowance = 64 * 1024;
  const std::uint64_t overhead = size / 1024 + kAllowance;
  // Compares before adding so the sum cannot wrap. For 1048576 bytes the overhead is 1024 + 65536,
  // giving 1115136.
  return size > std::numeric_limits<std::uint64_t>::max() - overhead ? std::numeric_limits<std::uint64_t>::max()
                                                                       : size + overhead;
}

Result<void> write_verified(ByteReader& reader, const fs::path& destination, const FileEntry& entry,
                            const ByteProgress& progress, FileFlush flush) {
  return write_checked(reader, destination, entry, &progress, flush);
}

Result<void> read_object_from(ByteReader& reader, const fs::path& destination, const FileEntry& entry,
                              FileFlush flush) {
  InflatingReader gzip(reader, InflatingReader::Wrapping::Gzip);
  return write_checked(gzip, destination, entry, nullptr, flush);
}

}  // namespace patchcore
