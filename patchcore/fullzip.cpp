/*
 * Builds an index of a remote ZIP archive from its end, then streams single entries out of it.
 * ZipParser works backwards from the end record, through the ZIP64 records when a field is
 * saturated, to the central directory, and checks positions against the archive size before using
 * them. RemoteZip keeps the resulting map. Both extract and extract_from go through extract_next,
 * which reads the local header to find where the data starts and hands the data to write_verified.
 * The offset `at` moves together with the body, so one stream can serve several entries if they
 * are asked for in rising offset order.
 */
#include "patchcore/fullzip.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "patchcore/text.hpp"

namespace patchcore {
namespace {

constexpr std::uint32_t kEndSig = 0x06054B50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;
constexpr std::uint32_t kZip64EndSig = 0x06064B50;
constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kLocalSig = 0x04034B50;
constexpr std::uint64_t kEndRecord = 22;
// The archive comment after the end record has a 16-bit length, so the record starts at most 22 +
// 65,535 = 65,557 bytes before the end of the file.
constexpr std::uint64_t kMaxTail = kEndRecord + 0xFFFF;
constexpr std::uint64_t kZip64EndRecord = 56;
constexpr std::uint64_t kZip64Locator = 20;
constexpr std::uint64_t kCentralHeader = 46;
constexpr std::uint64_t kLocalHeader = 30;
constexpr std::uint64_t kSpanSlack = kLocalHeader + 1024;
// A 32-bit field holding this value says that the real number is in a ZIP64 structure.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// Little-endian read: bytes 50 4B give 0x4B50. The casts matter because a signed char would spread
// its sign bit over the upper byte. The caller must have checked that at + 1 lies inside b; u32
// and u64 likewise need 4 and 8 bytes.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

// Stops at the largest value instead of wrapping, so a huge declared size cannot turn into a small
// window end.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Reads exactly `out.size()` bytes; false at a premature end.
std::expected<bool, IoError> read_exact(ByteReader& reader, std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto got = reader.read(out.subspan(filled));
    if (!got) {
      // An interrupted read delivered nothing, so it is repeated with the same remaining span.
      if (got.error().kind() == IoKind::Interrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) return false;
    filled += *got;
  }
  return true;
}

// Hands the (stored or deflated) entry data in `data` to the verified writer.
Result<void> write_entry(ByteReader& data, std::uint16_t method, const std::filesystem::path& destination,
                         const FileEntry& expected, const ByteProgress& progress, FileFlush flush) {
  Result<void> written;
  // Method 8 is raw deflate, without a zlib or gzip wrapper. Everything else is copied as it is,
  // so callers must let only methods 0 and 8 through, as extract_next does.
  if (method == 8) {
    InflatingReader inflated(data, InflatingReader::Wrapping::Raw);
    written = write_verified(inflated, destination, expected, progress, flush);
  } else {
    written = write_verified(data, destination, expected, progress, flush);
  }
  if (!written && written.error().io_error()) return std::unexpected(unwrap_io(*written.error().io_error()));
  return written;
}

class ZipParser {
 public:
  ZipParser(Remote& remote, const std::string& name, std::uint64_t size) : remote_(remote), name_(name), size_(size) {}

  std::unexpected<PatchError> invalid(std::string_view word) const {
    return std::unexpected(PatchError::other(name_ + ": zip invalido (" + std::string(word) + ")"));
  }

  struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };

  Result<std::unordered_map<std::string, RemoteZip::Entry>> parse() {
    // An end record alone takes 22 bytes. This also keeps the start index of the search below from
    // wrapping under zero.
    if (size_ <= 21) return invalid("pequeno demais");
    const std::uint64_t tail_len = std::min(size_, kMaxTail);
    const std::uint64_t tail_start = size_ - tail_len;
    const std::string tail = PC_TRY(remote_.fetch_range(name_, tail_start, tail_len, size_));
    std::optional<std::size_t> end_at;
    // Searches backwards, so the signature nearest the end wins. The first position tried is the
    // last one where a whole record fits: 78 in a 100-byte archive. The post-decrement lets the
    // loop reach index 0 with an unsigned counter.
    for (std::size_t i = tail.size() - kEndRecord + 1; i-- > 0;) {
      if (u32(tail, i) == kEndSig) {
        end_at = i;
        break;
      }
    }
    if (!end_at) return invalid("sem registro final");
    if (*end_at + kEndRecord > tail.size()) return invalid("fim");
    Directory dir{u16(tail, *end_at + 10), u32(tail, *end_at + 12), u32(tail, *end_at + 16)};
    // One saturated field is enough to take all three values from the ZIP64 record.
    if (dir.entries == 0xFFFF || dir.size == kMax32 || dir.offset == kMax32) dir = PC_TRY(zip64_directory(tail, *end_at));
    // The size is compared with what remains after the offset, because offset + size could
    // overflow with 64-bit values.
    if (dir.size == 0 || dir.offset > size_ || dir.size > size_ - dir.offset) return invalid("diretorio central");

    std::string central;
    // Small directories usually lie in the tail already and need no second request. With an
    // archive of 100,000 bytes the tail starts at 34,443, so a directory at 90,000 is found at
    // index 55,557. The check above guarantees that it also ends inside the tail.
    if (dir.offset >= tail_start) {
      central = tail.substr(dir.offset - tail_start, dir.size);
    } else {
      RangeStream stream(remote_, name_, size_, dir.offset, dir.offset + dir.size);
      std::vector<char> buffer(64 * 1024);
      while (central.size() < dir.size) {
        auto got = stream.read(buffer);
        if (!got) return std::unexpected(unwrap_io(got.error()));
        // An early end only leaves the loop; the size comparison after it turns the gap into
        // UnexpectedEof.
        if (*got == 0) break;
        central.append(buffer.data(), *got);
      }
      if (central.size() < dir.size) return std::unexpected(PatchError(IoError(IoKind::UnexpectedEof, "diretorio central incompleto")));
    }
    return walk(central, dir.entries);
  }

 private:
  Result<Directory> zip64_directory(const std::string& tail, std::size_t end_at) {
    if (end_at < kZip64Locator) return invalid("zip64");
    // The locator sits directly before the end record, and its field at byte 8 gives the absolute
    // position of the ZIP64 end record. That record may lie far outside the tail, so its 56 fixed
    // bytes are fetched separately.
    const std::size_t locator = end_at - kZip64Locator;
    if (u32(tail, locator) != kZip64LocatorSig) return invalid("zip64");
    const std::uint64_t record_at = u64(tail, locator + 8);
    if (record_at > size_ || kZip64EndRecord > size_ - record_at) return invalid("zip64");
    const std::string record = PC_TRY(remote_.fetch_range(name_, record_at, kZip64EndRecord, size_));
    if (u32(record, 0) != kZip64EndSig) return invalid("zip64");
    return Directory{u64(record, 32), u64(record, 40), u64(record, 48)};
  }

  Result<std::unordered_map<std::string, RemoteZip::Entry>> walk(std::string_view cd, std::uint64_t declared) {
    std::unordered_map<std::string, RemoteZip::Entry> entries;
    // Each record takes at least 46 bytes: never trust a larger count for sizing.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, cd.size() / kCentralHeader)));
    std::uint64_t pos = 0;
    for (std::uint64_t i = 0; i < declared; ++i) {
      // The declared count drives the loop, so each record must prove that it is there. pos is
      // tested first because the lengths of the previous record may have moved it past the end,
      // and the subtraction would then wrap.
      if (pos > cd.size() || cd.size() - pos < kCentralHeader || u32(cd, pos) != kCentralSig) return invalid("entrada");
      const std::uint16_t flags = u16(cd, pos + 8);
      RemoteZip::Entry entry;
      entry.method = u16(cd, pos + 10);
      entry.compressed_size = u32(cd, pos + 20);
      entry.size = u32(cd, pos + 24);
      const std::uint64_t n = u16(cd, pos + 28);
      const std::uint64_t x = u16(cd, pos + 30);
      const std::uint64_t k = u16(cd, pos + 32);
      entry.offset = u32(cd, pos + 42);
      entry.name_len = n;
      const std::uint64_t name_at = pos + kCentralHeader;
      // The fixed header is known to fit, so this subtraction cannot wrap; the name is taken off
      // before the extra field is tested for the same reason.
      if (cd.size() - name_at < n) return invalid("nome");
      if (cd.size() - name_at - n < x) return invalid("extra");
      std::string name = utf8_lossy(cd.substr(name_at, n));
      std::replace(name.begin(), name.end(), '\\', '/');
      // Runs before the offset check below, which needs the real 64-bit offset and not the marker.
      if (entry.size == kMax32 || entry.compressed_size == kMax32 || entry.offset == kMax32) {
        PC_TRY(apply_zip64(cd.substr(name_at + n, x), entry));
      }
      // A local header that cannot lie inside the archive: the byte window of
      // the entry would run backwards.
      if (size_ < kLocalHeader || entry.offset > size_ - kLocalHeader) return invalid("entrada");
      // When a name occurs twice, including names that become equal after the slash change, the
      // later record replaces the earlier one.
      if ((flags & 1) == 0) entries.insert_or_assign(std::move(name), entry);
      pos = name_at + n + x + k;
    }
    return entries;
  }

  // Walks the extra field block by block, each with a 2-byte id and a 2-byte length, until it
  // meets the ZIP64 block with id 1. Reaching the end without one is an error, since the caller
  // saw a saturated field that needs it.
  Result<void> apply_zip64(std::string_view extra, RemoteZip::Entry& entry) {
    if (extra.size() < 4) return invalid("zip64");
    std::size_t at = 0;
    std::string_view data;
    while (true) {
      const std::uint16_t id = u16(extra, at);
      const std::size_t len = u16(extra, at + 2);
      if (extra.size() - at - 4 < len) return invalid("zip64");
      if (id == 0x0001) {
        data = extra.substr(at + 4, len);
        break;
      }
      at += 4 + len;
      if (extra.size() - at < 4) return invalid("zip64");
    }
    std::size_t read_at = 0;
    // The ZIP64 block holds only the values whose 32-bit field is saturated, in this fixed order.
    // If size and offset are saturated but compressed_size is not, size is read at byte 0 and
    // offset at byte 8. Changing the order would assign values to the wrong fields.
    for (std::uint64_t* field : {&entry.size, &entry.compressed_size, &entry.offset}) {
      if (*field != kMax32) continue;
      if (data.size() - read_at < 8) return invalid("zip64");
      *field = u64(data, read_at);
      read_at += 8;
    }
    return {};
  }

  Remote& remote_;
  const std::string& name_;
  std::uint64_t size_;
};

}  // namespace

Result<RemoteZip> RemoteZip::open(Remote& remote, std::string name, std::uint64_t size) {
  // The parser holds name by reference, so name may be moved only after parse() has returned.
  auto entries = PC_TRY(ZipParser(remote, name, size).parse());
  return RemoteZip(remote, std::move(name), size, std::move(entries));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> RemoteZip::span(std::string_view entry) const {
  auto it = entries_.find(std::string(entry));
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  // The local name and extra field lengths are unknown here, so the window adds 1,024 spare bytes
  // to the header and the central name length. Offset 1,000, a 10-byte name and 500 bytes of data
  // end at 1,000 + 1,054 + 10 + 500 = 2,564, cut to the archive size.
  const std::uint64_t end = saturating_add(saturating_add(saturating_add(e.offset, kSpanSlack), e.name_len), e.compressed_size);
  return std::pair{e.offset, std::min(end, size_)};
}

Result<void> RemoteZip::extract(std::string_view entry_name, const std::filesystem::path& destination,
                                const FileEntry& expected, const ByteProgress& progress, FileFlush flush) const {
  auto it = entries_.find(std::string(entry_name));
  if (it == entries_.end()) return std::unexpected(PatchError::not_found(name_ + ": " + std::string(entry_name)));
  const Entry& entry = it->second;
  if (entry.size != expected.size || (entry.method != 0 && entry.method != 8)) {
    return std::unexpected(PatchError::hash_mismatch(destination.string()));
  }
  // One streamed request for the local header and the data. The window leaves
  // room for a local name and extra field of ordinary length; a longer one
  // costs a second request for exactly what the header says.
  const auto window = *span(entry_name);
  std::uint64_t end = window.second;
  // The second round is for a local extra field that outgrows the window. With the window ending
  // at 2,564, a 10-byte name and a 2,000-byte extra field put the data end at 1,000 + 30 + 2,010 +
  // 500 = 3,540, which becomes the new end.
  for (int round = 0; round < 2; ++round) {
    bool done = false;
    std::uint64_t data_end = 0;
    PC_TRY(remote_->stream_range(name_, window.first, end - window.first, size_,
                                 [&](ByteReader& body) -> Result<void> {
                                   std::uint64_t at = window.first;
                                   done = PC_TRY(extract_next(body, at, end, entry_name, destination, expected,
                                                              progress, flush, &data_end));
                                   return {};
                                 }));
    if (done) return {};
    // A longer request can only help if the header showed data past the window; otherwise a repeat
    // would give the same answer.
    if (data_end <= end) break;
    end = data_end;
  }
  return std::unexpected(PatchError::other(name_ + ": cabecalho local invalido (" + std::string(entry_name) + ")"));
}

Result<void> RemoteZip::extract_from(std::string_view block, std::uint64_t block_offset, std::string_view entry_name,
                                     const std::filesystem::path& destination, const FileEntry& expected,
                                     const ByteProgress& progress, FileFlush flush) const {
  MemoryReader reader(block);
  std::uint64_t at = block_offset;
  // Only a false result leads to a download; an error from decoding the block is returned as it
  // is.
  if (PC_TRY(extract_next(reader, at, block_offset + block.size(), entry_name, destination, expected, progress, flush))) {
    return {};
  }
  return extract(entry_name, destination, expected, progress, flush);
}

Result<bool> RemoteZip::extract_next(ByteReader& body, std::uint64_t& at, std::uint64_t end,
                                     std::string_view entry_name, const std::filesystem::path& destination,
                                     const FileEntry& expected, const ByteProgress& progress, FileFlush flush,
                                     std::uint64_t* data_end_out) const {
  auto it = entries_.find(std::string(entry_name));
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  // Refused before anything is read, so body and `at` stay where they were. An offset behind `at`
  // cannot be served because the stream only moves forward.
  if (entry.offset < at || entry.size != expected.size || (entry.method != 0 && entry.method != 8)) return false;
  const auto incomplete = [] {
    return std::unexpected(PatchError(IoError(IoKind::UnexpectedEof, "cabecalho local incompleto")));
  };
  // Reads and drops bytes, moving `at` with each read so that it still matches the body after a
  // partial skip. False means that the body ended early.
  auto skip = [&](std::uint64_t count) -> Result<bool> {
    char scratch[16 * 1024];
    while (count > 0) {
      auto got = body.read(std::span<char>(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch))));
      if (!got) {
        if (got.error().kind() == IoKind::Interrupted) continue;
        return std::unexpected(unwrap_io(got.error()));
      }
      if (*got == 0) return false;
      count -= *got;
      at += *got;
    }
    return true;
  };
  if (!PC_TRY(skip(entry.offset - at))) return incomplete();
  char header[kLocalHeader];
  auto complete = read_exact(body, header);
  if (!complete) return std::unexpected(unwrap_io(complete.error()));
  if (!*complete) return incomplete();
  at += kLocalHeader;

  const std::string_view local(header, kLocalHeader);
  const auto bad_header = [&] {
    return std::unexpected(PatchError::other(name_ + ": cabecalho local invalido (" + std::string(entry_name) + ")"));
  };
  if (u32(local, 0) != kLocalSig) return bad_header();
  // The local lengths may differ from those in the central directory, so only these say where the
  // data begins.
  const std::uint64_t name_extra = std::uint64_t{u16(local, 26)} + u16(local, 28);
  const std::uint64_t data_start = entry.offset + kLocalHeader + name_extra;  // offset < size, no overflow
  if (data_start < entry.offset || entry.compressed_size > UINT64_MAX - data_start) return bad_header();
  const std::uint64_t data_end = data_start + entry.compressed_size;
  if (data_end > size_) return bad_header();
  // Set before the window test, because extract needs the value exactly when that test fails.
  if (data_end_out) *data_end_out = data_end;
  // Nothing is written yet, but the 30 header bytes are consumed and counted in `at`.
  if (data_end > end) return false;
  if (!PC_TRY(skip(name_extra))) return incomplete();

  // Limits the decoder to this entry's bytes, so it cannot read into the next local header.
  Take data(body, entry.compressed_size);
  PC_TRY(write_entry(data, entry.method, destination, expected, progress, flush));
  // Data the decoder left unread (none in a well-formed entry) keeps the
  // stream in step for the next entry.
  at += entry.compressed_size - data.left();
  if (!PC_TRY(skip(data.left()))) return incomplete();
  return true;
}

}  // namespace patchcore
