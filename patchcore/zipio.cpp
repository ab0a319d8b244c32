/*
 * Unpacks a ZIP archive into a directory in two passes over one open libzip handle. The first
 * turns the entries into a list of archive indexes and checked relative paths, and stops at the
 * first bad one. The second opens each listed entry by index, streams it into a temporary file and
 * renames that into place. Errors from libzip pass through zip_err, or read_err for content, to
 * become PatchError values.
 */
#include "patchcore/zipio.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "patchcore/fsutil.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/text.hpp"

namespace patchcore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferBytes = 8 * 1024;

// Code points of bytes 0x80-0xFF in IBM code page 437.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one to three bytes, enough for code points up to 0xFFFF and so for the whole table above.
// For example, 0x00E9 becomes C3 A9 and 0x2592 becomes E2 96 92.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// zip_discard closes the archive without writing anything back, which suits a read-only handle.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Carries an entry from the first pass to the second: the index finds its content in the archive,
// the checked path says where it goes.
struct Planned {
  zip_uint64_t index;
  SafePath rel;
};

fs::path part_of(const fs::path& p) {
  fs::path out = p;
  out += ".part";
  return out;
}

// First pass: every entry is checked before anything is written.
Result<std::vector<Planned>> plan_entries(zip_t* za) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<Planned> planned;
  std::unordered_set<std::string> folded;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(zip_err(zip_get_error(za)));
    // The raw flag stops libzip from converting the name, so zip_entry_name alone decides how the
    // bytes are decoded.
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(zip_err(zip_get_error(za)));
    std::string name = zip_entry_name(raw);
    // Directories get no plan entry. Those that files need are created during extraction, so an
    // empty directory in the archive is not created.
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) {
      return std::unexpected(zip_err(zip_get_error(za)));
    }
    constexpr zip_uint32_t kSymlinkBits = 0120000;
    // Unix modes sit in the upper 16 bits. A link's 0120777 masked with 0120000 gives 0120000 and
    // is refused; a regular file's 0100644 gives 0100000 and passes.
    if (((attributes >> 16) & kSymlinkBits) == kSymlinkBits) return std::unexpected(PatchError::unsafe_path(name));
    SafePath rel = PC_TRY(safe_rel_path(name));
    // "Data/A.txt" and "data/a.txt" fold to the same key. On a volume that ignores case, the
    // second would replace the first.
    if (!folded.insert(ascii_lower(rel.text)).second) return std::unexpected(PatchError::unsafe_path(name));
    planned.push_back({i, std::move(rel)});
  }
  return planned;
}

// A failed read of an entry's content: a CRC mismatch or broken compressed data
// is a read error of the package file (Io), like a failing disk, not a
// malformed archive structure.
PatchError read_err(const zip_error* error) {
  PatchError mapped = zip_err(error);
  if (mapped.is(PatchError::Kind::Io)) return mapped;
  // zip_error_strerror takes a non-const pointer, hence the cast.
  auto* e = const_cast<zip_error_t*>(error);
  return PatchError(IoError(IoKind::InvalidData, std::string("zip invalido: ") + zip_error_strerror(e)));
}

Result<void> copy_entry(zip_file_t* file, int fd) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    // libzip reports a CRC mismatch as a failed read when it reaches the end of the data, so a
    // return of 0 below means the content matched.
    if (n < 0) return std::unexpected(read_err(zip_file_get_error(file)));
    if (n == 0) return {};
    PC_TRY(write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

// Second pass for one entry: ".part" file, content (CRC checked by the reader),
// rename; the ".part" file never survives a failure.
Result<void> extract_entry(zip_t* za, const Planned& entry, const fs::path& destination, FileFlush flush) {
  ZipFilePtr file(zip_fopen_index(za, entry.index, 0));
  if (!file) return std::unexpected(zip_err(zip_get_error(za)));
  fs::path target = destination / entry.rel.path;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(PatchError(ec));
  TempFile part = PC_TRY(TempFile::create_at(part_of(target)));
  // The whole content must be copied before commit, since the rename makes the file visible under
  // its final name.
  PC_TRY(copy_entry(file.get(), part.fd()));
  PC_TRY(part.commit(target, commit_flush(flush)));
  return {};
}

}  // namespace

// Plain ASCII is valid UTF-8 and returns unchanged. In a name that is not UTF-8, byte 0x82 reads
// table index 2, code point 0x00E9, and is written as C3 A9.
std::string zip_entry_name(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(kCp437High[b - 0x80]));
  }
  return out;
}

PatchError zip_err(const zip_error* error) {
  auto* e = const_cast<zip_error_t*>(error);
  // A system code of zero carries no cause to report, so such an error falls through to the libzip
  // text.
  if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) != 0) {
    return PatchError(IoError::from_errno(zip_error_code_system(e)));
  }
  return PatchError::other(std::string("zip invalido: ") + zip_error_strerror(e));
}

Result<std::vector<std::string>> extract_zip(const fs::path& zip_path, const fs::path& destination,
                                             FileFlush flush) {
  // Until zip_fdopen succeeds, fd still owns the descriptor and closes it on the error return.
  UniqueFd fd(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno_error(errno);
  int code = 0;
  ZipPtr za(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
  if (!za) {
    // zip_fdopen leaves just a code, so a temporary error object is built from it. The PatchError
    // must be made before zip_error_fini releases that object.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    PatchError result = zip_err(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(result));
  }
  fd.release();  // the archive owns the descriptor now

  std::vector<Planned> planned = PC_TRY(plan_entries(za.get()));
  std::vector<std::string> extracted;
  extracted.reserve(planned.size());
  // Entries are finished one at a time. If one fails, those already renamed stay in the
  // destination and the caller receives the error without the list.
  for (const Planned& entry : planned) {
    PC_TRY(extract_entry(za.get(), entry, destination, flush));
    extracted.push_back(entry.rel.text);
  }
  return extracted;
}

}  // namespace patchcore
