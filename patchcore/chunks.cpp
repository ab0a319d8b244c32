#include "patchcore/chunks.hpp"

#include <openssl/sha.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace patchcore::chunks {

namespace {

// The gear table: 256 pseudo-random words from a fixed seed (splitmix64), so
// every build of the publisher and of the launcher cuts identically.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4b656c4368756e6bULL;
  for (auto& word : table) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// Normalised chunking: a harder condition before the average size and an
// easier one after it pulls lengths towards the average. The masks take the
// top bits, which depend on the last 64 bytes seen (the gear hash shifts one
// bit per byte), not only on the last few.
constexpr std::uint64_t top_bits(int n) { return ~std::uint64_t{0} << (64 - n); }
constexpr int kAvgBits = 15;
static_assert(std::uint32_t{1} << kAvgBits == kAvgChunk);
constexpr std::uint64_t kMaskSmall = top_bits(kAvgBits + 2);
constexpr std::uint64_t kMaskLarge = top_bits(kAvgBits - 2);

constexpr std::string_view kMagic = "KELCIDX1";
constexpr std::size_t kHeaderBytes = kMagic.size() + 8 + 4;
constexpr std::size_t kEntryBytes = 4 + 4 + 32;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

std::unexpected<PatchError> invalid(std::string why) {
  return std::unexpected(PatchError(IoError(IoKind::InvalidData, "indice de chunks invalido: " + why)));
}

}  // namespace

Digest digest_of(std::span<const char> bytes) {
  Digest d;
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

std::string to_hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

std::optional<Digest> digest_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest d;
  for (std::size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return d;
}

std::size_t next_cut(std::span<const char> data) {
  std::size_t n = std::min<std::size_t>(data.size(), kMaxChunk);
  if (n <= kMinChunk) return n;
  const std::size_t normal = std::min<std::size_t>(n, kAvgChunk);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::uint64_t fp = 0;
  std::size_t i = kMinChunk;
  for (; i < normal; ++i) {
    fp = (fp << 1) + kGear[bytes[i]];
    if ((fp & kMaskSmall) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    fp = (fp << 1) + kGear[bytes[i]];
    if ((fp & kMaskLarge) == 0) return i + 1;
  }
  return n;
}

namespace {

// A file read through a window from its start: the window is refilled from
// where the next chunk starts, so every cut sees the bytes next_cut asks for
// (a maximum chunk, or everything up to the end of the file).
class CutWindow {
 public:
  CutWindow(int fd, std::size_t size) : fd_(fd), size_(size), bytes_(std::make_unique_for_overwrite<char[]>(size)) {}

  // Keeps the bytes not yet cut and reads until the window is full or the file ends.
  std::expected<void, IoError> refill() {
    std::memmove(bytes_.get(), bytes_.get() + start_, filled_ - start_);
    filled_ -= start_;
    file_offset_ += start_;
    start_ = 0;
    while (!at_end_ && filled_ < size_) {
      ssize_t n = ::pread(fd_, bytes_.get() + filled_, size_ - filled_, static_cast<off_t>(read_at_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (n == 0) at_end_ = true;
      filled_ += static_cast<std::size_t>(n);
      read_at_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // The length of the chunk at `at` (bytes past the window's start), or 0
  // when the window must be refilled first or the file is done.
  std::size_t cut_at(std::size_t at) const {
    if (at >= filled_ || (!at_end_ && filled_ - at < kMaxChunk)) return 0;
    return next_cut(std::span<const char>(bytes_.get() + at, filled_ - at));
  }

  // Marks the first `n` bytes of the window as cut.
  void consume(std::size_t n) { start_ = n; }
  bool done() const { return at_end_ && start_ == filled_; }
  const char* data() const { return bytes_.get(); }
  std::uint64_t file_offset() const { return file_offset_; }  // of data()[0]

 private:
  int fd_;
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
  std::size_t start_ = 0, filled_ = 0;
  std::uint64_t file_offset_ = 0;
  std::uint64_t read_at_ = 0;
  bool at_end_ = false;
};

}  // namespace

std::expected<void, IoError> cut_batches(
    int fd, const std::function<std::expected<void, IoError>(const CutBatch& batch)>& on_batch) {
  // Enough chunks per batch to keep every core busy hashing and storing them.
  CutWindow window(fd, 16 * kMaxChunk);
  std::vector<std::uint32_t> lengths;
  for (;;) {
    PC_TRY(window.refill());
    if (window.done()) return {};
    lengths.clear();
    std::size_t at = 0;
    while (std::size_t length = window.cut_at(at)) {
      lengths.push_back(static_cast<std::uint32_t>(length));
      at += length;
    }
    PC_TRY(on_batch(CutBatch{.offset = window.file_offset(), .bytes = {window.data(), at}, .lengths = lengths}));
    window.consume(at);
  }
}

std::expected<void, IoError> cut_fd(
    int fd, const std::function<std::expected<void, IoError>(const Cut&, std::span<const char> bytes)>& on_chunk) {
  // Each chunk is hashed right after it is found, while its bytes are still
  // in the processor's cache.
  CutWindow window(fd, 4 * kMaxChunk);
  for (;;) {
    PC_TRY(window.refill());
    if (window.done()) return {};
    std::size_t at = 0;
    while (std::size_t length = window.cut_at(at)) {
      std::span<const char> bytes(window.data() + at, length);
      PC_TRY(on_chunk(Cut{.offset = window.file_offset() + at, .length = static_cast<std::uint32_t>(length),
                          .sha256 = digest_of(bytes)},
                      bytes));
      at += length;
    }
    window.consume(at);
  }
}

std::uint64_t max_chunk_count(std::uint64_t file_size) { return file_size / kMinChunk + 1; }

std::uint64_t max_index_bytes(std::uint64_t file_size) {
  return kHeaderBytes + max_chunk_count(file_size) * kEntryBytes;
}

std::uint64_t max_stored_bytes(std::uint32_t length) { return ZSTD_compressBound(length); }

std::string encode_index(const ChunkIndex& index) {
  std::string out;
  out.reserve(kHeaderBytes + index.chunks.size() * kEntryBytes);
  out.append(kMagic);
  put_u64(out, index.file_size);
  put_u32(out, static_cast<std::uint32_t>(index.chunks.size()));
  for (const ChunkRef& c : index.chunks) {
    put_u32(out, c.length);
    put_u32(out, c.stored);
    out.append(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size());
  }
  return out;
}

Result<ChunkIndex> decode_index(std::string_view bytes, std::uint64_t file_size) {
  if (bytes.size() < kHeaderBytes || !bytes.starts_with(kMagic)) return invalid("cabecalho");
  ChunkIndex index;
  index.file_size = get_le(bytes.data() + kMagic.size(), 8);
  const std::uint64_t count = get_le(bytes.data() + kMagic.size() + 8, 4);
  if (index.file_size != file_size) return invalid("tamanho do arquivo difere do manifesto");
  if (count > max_chunk_count(file_size)) return invalid("chunks demais");
  if (bytes.size() - kHeaderBytes != count * kEntryBytes) return invalid("tamanho do indice");
  index.chunks.resize(count);
  std::uint64_t total = 0;
  const char* p = bytes.data() + kHeaderBytes;
  for (ChunkRef& c : index.chunks) {
    c.length = static_cast<std::uint32_t>(get_le(p, 4));
    c.stored = static_cast<std::uint32_t>(get_le(p + 4, 4));
    std::memcpy(c.sha256.data(), p + 8, c.sha256.size());
    p += kEntryBytes;
    if (c.length == 0 || c.length > kMaxChunk) return invalid("tamanho de chunk");
    if (c.stored == 0 || c.stored > max_stored_bytes(c.length)) return invalid("tamanho comprimido de chunk");
    total += c.length;
  }
  if (total != file_size) return invalid("chunks nao somam o tamanho do arquivo");
  return index;
}

std::string compress_chunk(std::span<const char> bytes, int level) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  // Only a bad level fails, and the caller passes a constant.
  std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

Result<void> expand_chunk(std::string_view stored, const Digest& sha256, std::span<char> out, std::string_view name) {
  auto corrupt = [&](std::string why) {
    return std::unexpected(PatchError(IoError(IoKind::InvalidData, "chunk invalido: " + std::string(name) + ": " + why)));
  };
  if (ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size()) return corrupt("quadro zstd");
  unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (declared != out.size()) return corrupt("tamanho declarado");
  std::size_t n = ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(n)) return corrupt(ZSTD_getErrorName(n));
  if (n != out.size()) return corrupt("tamanho");
  if (digest_of(out) != sha256) return std::unexpected(PatchError::hash_mismatch(std::string(name)));
  return {};
}

}  // namespace patchcore::chunks
