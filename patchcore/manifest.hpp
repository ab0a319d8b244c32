#pragma once
// "manifests/{cliver}.json": every file of one release with its size and digest.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

  // Reads a manifest straight from its JSON text into the map, without the
  // generic document tree, which costs several times more for a manifest of
  // tens of thousands of files. Accepts only what from_json accepts, with the
  // same result; empty for anything else, and also for members from_json
  // would ignore that are not plain values (the generic reader then gives the
  // verdict and its error).
  static std::optional<Manifest> from_json_text(std::string_view text);
};

}  // namespace patchcore
