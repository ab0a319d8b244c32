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

// How a file of a release is used: read by the game, or started as a program.
// A manifest marks a program with "executable": true in its entry and leaves
// the member out for every other file, so a manifest of data files alone, and
// every manifest written before the member existed, is all Data.
enum class FileMode { Data, Executable };

struct FileEntry {
  std::string sha256;  // 64 lower-case hex digits (checked when indexed)
  std::uint64_t size = 0;
  FileMode mode = FileMode::Data;

  // Equal content and mode: a release that only changes a file's mode changes
  // the file.
  bool operator==(const FileEntry&) const = default;
  // Whether `other` has the same bytes, whatever its mode: a copy of either
  // content serves for the other.
  bool same_content(const FileEntry& other) const { return sha256 == other.sha256 && size == other.size; }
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
