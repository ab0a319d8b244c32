#pragma once
// "manifests/{cliver}.json": every file of one release with its size and digest.

#include <cstdint>
#include <map>
#include <string>

#include "patchcore/json.hpp"
#include "patchcore/version.hpp"

namespace patchcore {

struct FileEntry {
  std::string sha256;  // 64 lower-case hex digits (checked when indexed)
  std::uint64_t size = 0;

  bool operator==(const FileEntry&) const = default;
  static json::Decoded<FileEntry> from_json(const json::Value& v);
  json::Value to_json() const;
};

struct Manifest {
  std::uint32_t cliver = 0;
  Version version;
  // Keyed by the path as published, in byte-wise ascending key order: the order
  // in which files are listed, verified and downloaded.
  std::map<std::string, FileEntry> files;

  static json::Decoded<Manifest> from_json(const json::Value& v);
  json::Value to_json() const;
};

}  // namespace patchcore
