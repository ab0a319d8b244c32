#pragma once
// The resume area of the download cache: downloads that outlive the run that
// started them, so an update cut off at 90 % continues from there. Every entry
// is named by the SHA-256 its content must end with, so a stale piece can never
// be taken for another; complete files are hashed again before each use, and
// everything in the area is safe to delete at any time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "patchcore/manifest.hpp"

namespace patchcore {

// Folder of the area below the cache root.
inline constexpr std::string_view kResumeDirName = "resume";

// What follows the digest in the name of a kept chunk.
inline constexpr std::string_view kKeptChunkSuffix = ".ck";

// The most bytes the area holds of its own (4 GiB): a 2 GiB patch package in
// progress with the previous package of its chain, or the last few GiB of a
// large update's files. Past that a player would rather have the disk space
// back than be spared a download; files shared with the game folder or the
// staged update (hard links) cost nothing and do not count.
inline constexpr std::uint64_t kResumeAreaCap = 4ull * 1024 * 1024 * 1024;

// Names inside the area, for a digest d:
//   d            a complete file whose content hashed to d when it was stored
//   d.dl, d.dl.part, d.dl.part.map
//                a package download: finished but unchecked, in progress, and
//                the progress record of its parallel parts
//   d.gz, d.gz.part
//                the compressed object of a file whose content hashes to d
//   d.ck         a content-defined chunk whose bytes hashed to d when it was
//                stored (kept by prune_chunks, not by prune); written without
//                a flush, and hashed again before it counts as held
//
// Size: the area never holds more than the current update needs (prune) nor
// more than `cap` bytes of its own: an entry's bytes count unless its file
// also has another name (a hard link into the game folder or staging). The
// cap is enforced at each start (prune) and before each new download
// (reserve), which removes the least recently written entries first.
//
// Copies share one record of the area's entries; all operations may be called
// from several threads at once.
class ResumeStore {
 public:
  // The record of the area's entries that copies share (opaque).
  struct Ledger;

  // Room claimed for one download in the area (see reserve). While it is
  // held its entries are never removed to make room for others; releasing it
  // records what the download left.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();

   private:
    friend class ResumeStore;
    Lease(std::shared_ptr<Ledger> ledger, std::filesystem::path dir, std::string sha256);
    std::shared_ptr<Ledger> ledger_;
    std::filesystem::path dir_;
    std::string sha256_;
  };

  // The area below `cache_root`; `enabled` false makes every operation a no-op
  // (a cache folder that is a symbolic link is never written through). It
  // never holds more than `cap` bytes of its own.
  ResumeStore(const std::filesystem::path& cache_root, bool enabled, std::uint64_t cap = kResumeAreaCap);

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

  // Where a downloaded chunk whose bytes hash to `sha256` is kept.
  std::filesystem::path chunk(std::string_view sha256) const {
    return dir_ / (std::string(sha256) + std::string(kKeptChunkSuffix));
  }

  // Creates the area (and the cache root) when missing. False when it cannot be
  // used: it could not be made, or the root or the area is not a plain folder.
  bool prepare() const;

  // Whether the stored file for `sha256` exists and still has that size and
  // digest; a stored file that fails the check is deleted.
  bool holds(std::string_view sha256, std::uint64_t size) const;

  // Whether the area's record has an entry for `sha256` (a complete file or a
  // piece of a download). False means the area holds nothing for it: the
  // record is read from the folder at first use and kept up to date by every
  // change this store and its copies make. True means only: look at the files.
  bool may_hold(std::string_view sha256) const;

  // Puts the stored copy of `entry`'s content at `dest` (through a temporary
  // name, as a hard link: no copy, no extra space). False when there is no good
  // stored copy, the stored copy has another mode than entry.mode, or linking
  // is not possible here; `dest` is then untouched.
  bool place(const FileEntry& entry, const std::filesystem::path& dest) const;

  // Keeps a verified file (a hard link to it) under its digest; best effort.
  void remember(const std::filesystem::path& verified, std::string_view sha256) const;

  // Bytes already held for `sha256` of a file of `size` bytes: the whole size
  // for a complete stored file or package, else what a partial package or
  // object download holds (at most `size`).
  std::uint64_t held_bytes(std::string_view sha256, std::uint64_t size) const;

  // Claims room for a download of at most `bytes` for `sha256` (its earlier
  // pieces included), removing the least recently written other entries when
  // the area would pass its cap. Empty when the area is unusable, the download
  // is larger than the cap, the others cannot make room (held by running
  // downloads), or another download of `sha256` runs: the caller then
  // downloads outside the area, without resume.
  [[nodiscard]] std::optional<Lease> reserve(std::string_view sha256, std::uint64_t bytes) const;

  // Protects the existing entry of `sha256` (a chunk an earlier run kept)
  // from being removed to make room while the lease is held. Empty when the
  // area has no such entry or another lease holds it.
  [[nodiscard]] std::optional<Lease> claim(std::string_view sha256) const;

  // The bytes of the chunk kept for `sha256`: a regular file (a link is never
  // followed, a pipe never read) of `length` bytes that hash to `sha256`.
  // Anything else kept under its name is deleted, so no later run trusts it.
  [[nodiscard]] std::optional<std::string> read_chunk(std::string_view sha256, std::uint64_t length) const;

  // Whether read_chunk finds the chunk (a chunk torn by a power cut is not held).
  bool holds_chunk(std::string_view sha256, std::uint64_t length) const;

  // Deletes every entry whose digest is not in `keep`, and anything that is not
  // an entry, then the least recently written entries until the area is within
  // its cap. Bounds the area to what the current update still needs. Chunks
  // are left to prune_chunks: which ones an update needs is known only once
  // it has read their indexes.
  void prune(const std::unordered_set<std::string>& keep) const;

  // Deletes every kept chunk whose digest is not in `keep`.
  void prune_chunks(const std::unordered_set<std::string>& keep) const;

  // Bytes the area holds of its own now (what the cap bounds).
  [[nodiscard]] std::uint64_t own_bytes() const;

  // Deletes the whole area (after a successful run nothing in it is needed).
  void clear() const;

 private:
  void forget(std::string_view sha256) const;

  std::filesystem::path root_;
  std::filesystem::path dir_;
  bool enabled_;
  std::uint64_t cap_;
  std::shared_ptr<Ledger> ledger_;
};

// The bytes of the chunk kept as dir/name when it is a regular file (no link
// followed, no pipe read) of `length` bytes hashing to `sha256`; anything
// else there is deleted (a link itself, never what it points to).
[[nodiscard]] std::optional<std::string> read_kept_chunk(const std::filesystem::path& dir, std::string_view name,
                                                         std::string_view sha256, std::uint64_t length);

}  // namespace patchcore
