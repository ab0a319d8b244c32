#include "tools/kelpatch/zip_writer.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <memory>

#include "patchcore/fsutil.hpp"

namespace kelpatch {

namespace {

// Regular file, rw-r--r--, in the upper half of the external attributes: readers
// that honour Unix modes must never take an entry for a symbolic link.
constexpr zip_uint32_t kRegularFileAttributes = (S_IFREG | 0644u) << 16;

// The end-of-central-directory record alone: an archive with no entries. libzip
// refuses to write one (it removes the file instead), but a release that only
// deletes files still needs a package the launcher can open.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

void report_progress(zip_t*, double fraction, void* state) {
  (*static_cast<const std::function<void(double)>*>(state))(fraction);
}

}  // namespace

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
  for (const ZipInput& input : inputs) {
    zip_source_t* source = zip_source_file(za.get(), input.source.c_str(), 0, -1);
    if (!source) return std::unexpected(input.source.string() + ": " + zip_error_text(za.get()));
    zip_int64_t index = zip_file_add(za.get(), input.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(input.name + ": " + zip_error_text(za.get()));
    }
    auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za.get(), entry, input.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(za.get(), entry, 0, ZIP_OPSYS_UNIX, kRegularFileAttributes) != 0) {
      return std::unexpected(input.name + ": " + zip_error_text(za.get()));
    }
  }
  if (progress) {
    zip_register_progress_callback_with_state(za.get(), 0.001, report_progress, nullptr,
                                              const_cast<std::function<void(double)>*>(&progress));
  }
  if (zip_close(za.get()) != 0) return std::unexpected(destination.string() + ": " + zip_error_text(za.get()));
  za.release();  // zip_close freed it
  return {};
}

}  // namespace kelpatch
