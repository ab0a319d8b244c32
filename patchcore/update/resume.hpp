#pragma once
// The resume area of the download cache: downloads that outlive the run that
// started them, so an update cut off at 90 % continues from there. Every entry
// is named by the SHA-256 its content must end with, so a stale piece can never
// be taken for another; complete files are hashed again before each use, and
// everything in the area is safe to delete at any time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "patchcore/manifest.hpp"

namespace patchcore {

// Folder of the area below the cache root.
inline constexpr std::string_view kResumeDirName = "resume";

// Names inside the area, for a digest d:
//   d            a complete file whose content hashed to d when it was stored
//   d.dl, d.dl.part, d.dl.part.map
//                a package download: finished but unchecked, in progress, and
//                the progress record of its parallel parts
//   d.gz, d.gz.part
//                the compressed object of a file whose content hashes to d
class ResumeStore {
 public:
  // The area below `cache_root`; `enabled` false makes every operation a no-op
  // (a cache folder that is a symbolic link is never written through).
  ResumeStore(const std::filesystem::path& cache_root, bool enabled);

  // An area that does nothing.
  static ResumeStore disabled() { return ResumeStore({}, false); }

  bool enabled() const { return enabled_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Where a complete file with digest `sha256` is kept.
  std::filesystem::path file(std::string_view sha256) const { return dir_ / std::string(sha256); }
  // Where a package with digest `sha256` is downloaded before it is checked.
  std::filesystem::path package_download(std::string_view sha256) const { return dir_ / (std::string(sha256) + ".dl"); }
  // Where the compressed object of a file with digest `sha256` is downloaded.
  std::filesystem::path object(std::string_view sha256) const { return dir_ / (std::string(sha256) + ".gz"); }

  // Creates the area (and the cache root) when missing. False when it cannot be
  // used: it could not be made, or the root or the area is not a plain folder.
  bool prepare() const;

  // Whether the stored file for `sha256` exists and still has that size and
  // digest; a stored file that fails the check is deleted.
  bool holds(std::string_view sha256, std::uint64_t size) const;

  // Puts the stored copy of `entry`'s content at `dest` (through a temporary
  // name, as a hard link: no copy, no extra space). False when there is no good
  // stored copy or linking is not possible here; `dest` is then untouched.
  bool place(const FileEntry& entry, const std::filesystem::path& dest) const;

  // Keeps a verified file (a hard link to it) under its digest; best effort.
  void remember(const std::filesystem::path& verified, std::string_view sha256) const;

  // Bytes already held for `sha256` of a file of `size` bytes: the whole size
  // for a complete stored file or package, else what a partial package or
  // object download holds (at most `size`).
  std::uint64_t held_bytes(std::string_view sha256, std::uint64_t size) const;

  // Deletes every entry whose digest is not in `keep`, and anything that is not
  // an entry. Bounds the area to what the current update still needs.
  void prune(const std::unordered_set<std::string>& keep) const;

  // Deletes the whole area (after a successful run nothing in it is needed).
  void clear() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
  bool enabled_;
};

}  // namespace patchcore
