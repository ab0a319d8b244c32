/*
 * Turns a FileMode into permission bits and sets them on an open file. permissions_for computes
 * the bits, apply_mode compares them with what fstat reports, and apply_mode_below hands it a
 * descriptor, so check and change reach the same file.
 */
#include "patchcore/file_mode.hpp"

#include <cerrno>

#include "patchcore/fsutil.hpp"

namespace patchcore {

namespace {

constexpr mode_t kAllExecute = S_IXUSR | S_IXGRP | S_IXOTH;

}  // namespace

mode_t permissions_for(mode_t current, FileMode mode) {
  const mode_t rest = current & ~kAllExecute;
  if (mode == FileMode::Data) return rest;
  // Each read bit (0444) shifted onto its execute bit (0111).
  return rest | ((current & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
}

FileMode mode_of(mode_t st_mode) { return (st_mode & S_IXUSR) ? FileMode::Executable : FileMode::Data; }

std::expected<void, IoError> apply_mode(int fd, FileMode mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Drops the file type bits, which would otherwise make the comparison below always differ.
  const mode_t current = st.st_mode & 07777;
  const mode_t wanted = permissions_for(current, mode);
  if (wanted == current) return {};
  if (::fchmod(fd, wanted) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> apply_mode_below(const std::filesystem::path& root, const std::filesystem::path& rel,
                                              FileMode mode) {
  UniqueFd fd = PC_TRY(open_regular_below(root, rel));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Checked before the mode is compared, so a file with two names fails even when its permissions
  // already fit.
  if (st.st_nlink > 1) return std::unexpected(IoError::from_errno(EMLINK));
  return apply_mode(fd.get(), mode);
}

}  // namespace patchcore
