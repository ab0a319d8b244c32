#include "tools/kelpatch/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "patchcore/fsutil.hpp"

namespace kelpatch {

namespace {

// Regular file, rw-r--r-- or rwxr-xr-x for a program, in the upper half of the
// external attributes: unzip and the system's archive tools give an extracted
// program its execute bit, and readers that honour Unix modes must never take
// an entry for a symbolic link.
constexpr zip_uint32_t external_attributes(patchcore::FileMode mode) {
  return (S_IFREG | (mode == patchcore::FileMode::Executable ? 0755u : 0644u)) << 16;
}

// The end-of-central-directory record alone: an archive with no entries. libzip
// refuses to write one (it removes the file instead), but a release that only
// deletes files still needs a package the launcher can open.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

// Discarding drops the archive without writing it, so an early return from write_zip leaves the
// destination as it was.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// Copies the message into a string because libzip's text belongs to the archive and goes away with
// it.
std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// `state` is the address of the caller's progress function, as registered by write_zip, so that
// function has to live until zip_close returns.
void report_progress(zip_t*, double fraction, void* state) {
  (*static_cast<const std::function<void(double)>*>(state))(fraction);
}

// Assembles a little-endian value independently of the host's byte order: 78 56 34 12 gives
// 0x12345678. Each byte is widened before its shift so the top one cannot overflow a signed int.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Fills the whole buffer or returns false. Short reads continue where they stopped, interrupted
// ones are repeated, and reaching the end of the file early counts as failure.
bool read_at(int fd, void* buffer, std::size_t n, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// A libzip source handing out the DEFLATE data inside a gzip object, announced
// as already compressed so libzip copies it instead of compressing again.
// The object's member is located when the source is made, or, for an object
// still being written, when libzip first asks about the entry; a failure then
// is kept in `first_error` for the operator, as libzip only carries a code.
class DeflatedObjectSource {
 public:
  // On success the new object belongs to the libzip source and is deleted by ZIP_SOURCE_FREE. If
  // no source could be made, that command will not come, so it is deleted here.
  static zip_source_t* create(zip_t* za, const ZipInput& input, std::optional<GzipMember> member,
                              std::string* first_error) {
    auto* self = new DeflatedObjectSource(input, member, first_error);
    zip_source_t* source = zip_source_function(za, &DeflatedObjectSource::callback, self);
    if (!source) delete self;
    return source;
  }

 private:
  DeflatedObjectSource(const ZipInput& input, std::optional<GzipMember> member, std::string* first_error)
      : name_(input.name),
        await_(input.await_object),
        path_(input.deflated_object.value_or(std::filesystem::path())),
        member_(member),
        size_(input.size),
        mtime_(input.mtime),
        first_error_(first_error) {
    zip_error_init(&error_);
  }
  ~DeflatedObjectSource() { zip_error_fini(&error_); }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<DeflatedObjectSource*>(state)->handle(data, len, cmd);
  }

  // Waits for the object when it is still being written and locates its member.
  bool resolve() {
    // A filled member_ marks the work as done, so later STAT and OPEN commands neither wait again
    // nor parse the object again.
    if (member_) return true;
    if (await_) {
      auto path = await_();
      if (!path) return fail_with(path.error());
      path_ = std::move(*path);
    }
    auto member = gzip_member(path_);
    if (!member) return fail_with(member.error());
    // Gzip records the length modulo 2^32, so the expected size is cut the same way: 5368709120
    // bytes (5 GiB) appear as 1073741824. This compares lengths, not contents.
    if (member->size_mod_2_32 != static_cast<std::uint32_t>(size_)) {
      return fail_with(path_.string() + ": o objeto nao corresponde a " + name_);
    }
    member_ = *member;
    return true;
  }

  bool fail_with(const std::string& text) {
    // The earliest text wins, so a later failure cannot hide the cause.
    if (first_error_ && first_error_->empty()) *first_error_ = text;
    zip_error_set(&error_, ZIP_ER_READ, 0);
    return false;
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    // STAT needs the member's sizes and OPEN needs its path, so whichever comes first resolves the
    // object.
    if ((cmd == ZIP_SOURCE_OPEN || cmd == ZIP_SOURCE_STAT) && !resolve()) return -1;
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        fd_ = patchcore::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) return fail(ZIP_ER_OPEN, errno);
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Stops at the end of the DEFLATE data so the gzip trailer stays out of the entry. With
        // data_size 100 and position_ 90, a request for 64 bytes yields 10, and the next yields 0,
        // which means end of data.
        zip_uint64_t want = std::min<zip_uint64_t>(len, member_->data_size - position_);
        if (want == 0) return 0;
        ssize_t got;
        do {
          got = ::pread(fd_.get(), data, want, static_cast<off_t>(member_->data_offset + position_));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(ZIP_ER_READ, errno);
        if (got == 0) return fail(ZIP_ER_READ, EIO);  // the object shrank
        position_ += static_cast<zip_uint64_t>(got);
        return got;
      }
      case ZIP_SOURCE_CLOSE:
        fd_ = {};
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
        // The full size comes from the caller because the trailer holds just its low 32 bits; the
        // CRC can be taken from the trailer, as both formats use the same CRC-32 of the
        // uncompressed content.
        st->size = size_;
        st->comp_size = member_->data_size;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = member_->crc32;
        st->mtime = static_cast<time_t>(mtime_);
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        // The last command for this source; nothing may touch a member after it.
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. No seek command is offered, so the data is read from front to
        // back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t fail(int zip_code, int sys_code) {
    zip_error_set(&error_, zip_code, sys_code);
    return -1;
  }

  std::string name_;
  std::function<std::expected<std::filesystem::path, std::string>()> await_;
  std::filesystem::path path_;
  // Empty for an awaited object until resolve() succeeds; READ and STAT rely on it being set.
  std::optional<GzipMember> member_;
  std::uint64_t size_;
  std::int64_t mtime_;
  patchcore::UniqueFd fd_;
  // Counts bytes handed out from data_offset, not from the start of the file; each OPEN resets it.
  zip_uint64_t position_ = 0;
  // Borrowed from write_zip and shared by the sources of one archive.
  std::string* first_error_;
  zip_error_t error_;
};

// Returns null with `error` set when the source cannot be made now; `late_error` is handed to the
// source for failures during zip_close. await_object takes precedence if both object fields are
// set.
zip_source_t* make_source(zip_t* za, const ZipInput& input, std::string& error, std::string* late_error) {
  if (input.await_object) {
    zip_source_t* source = DeflatedObjectSource::create(za, input, std::nullopt, late_error);
    if (!source) error = input.name + ": " + zip_error_text(za);
    return source;
  }
  if (!input.deflated_object) {
    // Offset 0 and length -1 take the whole file.
    zip_source_t* source = zip_source_file(za, input.source.c_str(), 0, -1);
    if (!source) error = input.source.string() + ": " + zip_error_text(za);
    return source;
  }
  // A finished object is checked here, so a damaged or mismatched one stops the job before any
  // archive data is written.
  auto member = gzip_member(*input.deflated_object);
  if (!member) {
    error = member.error();
    return nullptr;
  }
  if (member->size_mod_2_32 != static_cast<std::uint32_t>(input.size)) {
    error = input.deflated_object->string() + ": o objeto nao corresponde a " + input.name;
    return nullptr;
  }
  zip_source_t* source = DeflatedObjectSource::create(za, input, *member, late_error);
  if (!source) error = input.name + ": " + zip_error_text(za);
  return source;
}

}  // namespace

// Walks the header to find where the DEFLATE data starts and takes the last 8 bytes as the
// trailer. The data itself is not decompressed or checked.
std::expected<GzipMember, std::string> gzip_member(const std::filesystem::path& path) {
  auto fail = [&](const std::string& why) { return std::unexpected(path.string() + ": " + why); };
  patchcore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return fail(patchcore::IoError::from_errno(errno).message());
  auto size = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[10];
  // 18 bytes are the fixed 10-byte header plus the 8-byte trailer. The tests cover the two gzip
  // magic bytes and method 8, DEFLATE.
  if (size < 18 || !read_at(fd.get(), head, sizeof head, 0) || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8) {
    return fail("objeto gzip invalido");
  }
  // Optional header fields (written by other gzip tools) precede the data.
  std::uint8_t flags = head[3];
  std::uint64_t offset = 10;
  if (flags & 0x04) {  // FEXTRA
    unsigned char xlen[2];
    if (!read_at(fd.get(), xlen, 2, static_cast<off_t>(offset))) return fail("objeto gzip invalido");
    // Skips the two length bytes and the field they measure: 04 01 means 260 bytes, moving the
    // offset from 10 to 272.
    offset += 2 + (xlen[0] | (xlen[1] << 8));
  }
  // The order matters, since the name precedes the comment in the header.
  for (std::uint8_t field : {std::uint8_t{0x08}, std::uint8_t{0x10}}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & field)) continue;
    // Starting with a nonzero c forces at least one read, and the increment also steps past the
    // terminating zero: "a.txt" takes 6 bytes.
    for (char c = 1; c != 0; ++offset) {
      if (offset >= size || !read_at(fd.get(), &c, 1, static_cast<off_t>(offset))) return fail("objeto gzip invalido");
    }
  }
  if (flags & 0x02) offset += 2;  // FHCRC
  // Also keeps the unsigned subtraction in the result from wrapping when the optional fields run
  // into the trailer.
  if (offset + 8 > size) return fail("objeto gzip invalido");
  unsigned char trailer[8];
  if (!read_at(fd.get(), trailer, sizeof trailer, static_cast<off_t>(size - 8))) return fail("objeto gzip invalido");
  // A 100-byte file without optional fields gives offset 10 and 82 bytes of data. The trailer
  // holds the CRC first, then the length.
  return GzipMember{offset, size - 8 - offset, le32(trailer), le32(trailer + 4)};
}

std::expected<void, std::string> write_zip(const std::filesystem::path& destination,
                                           const std::vector<ZipInput>& inputs,
                                           const std::function<void(double)>& progress) {
  if (inputs.empty()) {
    auto written = patchcore::write_atomic(destination, std::string_view(kEmptyZip, sizeof kEmptyZip));
    if (!written) return std::unexpected(destination.string() + ": " + written.error().message());
    return {};
  }
  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string text = destination.string() + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  std::string late_error;  // why an awaited object could not be copied
  for (const ZipInput& input : inputs) {
    std::string error;
    zip_source_t* source = make_source(za.get(), input, error, &late_error);
    if (!source) return std::unexpected(error);
    zip_int64_t index = zip_file_add(za.get(), input.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(input.name + ": " + zip_error_text(za.get()));
    }
    auto entry = static_cast<zip_uint64_t>(index);
    // Precompressed entries keep the default method, which takes the source's
    // own (DEFLATE) and copies its data; plain files are stored.
    bool deflated = input.deflated_object || input.await_object;
    if ((!deflated && zip_set_file_compression(za.get(), entry, ZIP_CM_STORE, 0) != 0) ||
        zip_file_set_external_attributes(za.get(), entry, 0, ZIP_OPSYS_UNIX, external_attributes(input.mode)) != 0) {
      return std::unexpected(input.name + ": " + zip_error_text(za.get()));
    }
  }
  if (progress) {
    zip_register_progress_callback_with_state(za.get(), 0.001, report_progress, nullptr,
                                              const_cast<std::function<void(double)>*>(&progress));
  }
  if (zip_close(za.get()) != 0) {
    if (!late_error.empty()) return std::unexpected(late_error);
    return std::unexpected(destination.string() + ": " + zip_error_text(za.get()));
  }
  za.release();  // zip_close freed it
  return {};
}

}  // namespace kelpatch
