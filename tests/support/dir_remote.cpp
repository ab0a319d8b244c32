/*
 * Answers the Remote calls from files below root_. Every fetch goes through read, which normalises
 * the path, records the request, consults the fault and only then touches the disk. The mutex
 * guards the fault and the request list, so a test may inspect or change them while other threads
 * are fetching.
 */
#include "tests/support/dir_remote.hpp"

#include <algorithm>

#include "patchcore/fsutil.hpp"
#include "patchcore/paths.hpp"

namespace kel::test {

namespace fs = std::filesystem;
using patchcore::PatchError;
using patchcore::Result;

void DirRemote::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

std::vector<std::string> DirRemote::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t DirRemote::count(std::string_view rel) const {
  std::lock_guard lock(mutex_);
  // Compares with the normalised paths that read stores, so rel must be spelled that way to match.
  return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), rel));
}

Result<std::string> DirRemote::read(std::string_view rel) {
  auto safe = PC_TRY(patchcore::safe_rel_path(rel));
  // Copied under the lock and called after its release: a fault may then call requests() or
  // count() without deadlocking on the mutex.
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the fault is consulted, so failed requests count too; a path refused by
    // safe_rel_path does not.
    requests_.push_back(safe.text);
    fault = fault_;
  }
  if (fault) {
    if (auto error = fault(safe.text)) return std::unexpected(*error);
  }
  auto bytes = patchcore::read_file(root_ / safe.path);
  if (!bytes) {
    // Reported with the relative path, so the caller sees the server's name for the file and not a
    // local one.
    if (bytes.error().kind() == patchcore::IoKind::NotFound) return std::unexpected(PatchError::not_found(safe.text));
    return std::unexpected(PatchError(bytes.error()));
  }
  return std::move(*bytes);
}

Result<std::string> DirRemote::fetch(std::string_view rel, const patchcore::ProgressFn& progress) {
  std::string bytes = PC_TRY(read(rel));
  if (progress) progress(bytes.size());
  return bytes;
}

Result<void> DirRemote::fetch_to(std::string_view rel, const fs::path& destination, std::uint64_t max_bytes,
                                 const patchcore::ProgressFn& progress) {
  std::string bytes = PC_TRY(read(rel));
  // The limit is inclusive: with max_bytes 10, a file of 10 bytes passes and one of 11 is refused
  // before anything is written.
  if (bytes.size() > max_bytes) {
    return std::unexpected(
        PatchError::other("resposta maior que " + std::to_string(max_bytes) + " bytes: " + std::string(rel)));
  }
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  fs::path part = destination;
  // The bytes go to a neighbouring .part file first, so the destination name appears only once its
  // content is complete.
  part += ".part";
  if (auto w = patchcore::write_atomic(part, bytes); !w) return std::unexpected(PatchError(w.error()));
  fs::rename(part, destination, ec);
  if (ec) return std::unexpected(PatchError(ec));
  if (progress) progress(bytes.size());
  return {};
}

Result<std::string> DirRemote::fetch_range(std::string_view rel, std::uint64_t start, std::uint64_t length,
                                           std::uint64_t total) {
  std::string bytes = PC_TRY(read(rel));
  // The caller's total must equal the real size. For a file of 100 bytes, start 90 with length 10
  // is served, while length 11 or 0 is refused.
  if (bytes.size() != total || start + length > total || length == 0) {
    return std::unexpected(PatchError::other("leitura parcial recusada: " + std::string(rel)));
  }
  return bytes.substr(start, length);
}

Result<void> DirRemote::fetch_to_sized(std::string_view rel, const fs::path& destination, std::uint64_t size,
                                       const patchcore::ProgressFn& progress) {
  // The size serves as fetch_to's upper limit, so a longer file is refused.
  return fetch_to(rel, destination, size, progress);
}

}  // namespace kel::test
