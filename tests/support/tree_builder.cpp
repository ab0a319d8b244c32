/*
 * Turns in-memory file maps into a signed server tree on disk. Publishing a release writes its
 * compressed objects and manifest, compares it with the release before it to get the deletions and
 * the patch package, and finishes by rewriting latest.json. The maps of earlier releases stay in
 * memory, since later patches and full packages are built from them.
 */
#include "tests/support/tree_builder.hpp"

#include <zip.h>

#include <cstring>
#include <stdexcept>

#include "patchcore/json.hpp"
#include "patchcore/release.hpp"
#include "patchcore/text.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::test {

namespace fs = std::filesystem;
using namespace patchcore;

FileEntry entry_of(std::string_view bytes) { return FileEntry{sha256_hex(bytes), bytes.size()}; }

void write_zip(const fs::path& path, const std::vector<ZipItem>& items) {
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const ZipItem& item : items) {
    zip_int64_t index;
    if (item.directory) {
      index = zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_GUESS);
    } else {
      // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so
      // `items` must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(za, item.content.data(), item.content.size(), 0);
      index = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    if (item.stored) zip_set_file_compression(za, index, ZIP_CM_STORE, 0);
    if (item.symlink) {
      // The Unix mode sits in the upper 16 bits of the attributes; 0120777 is a symbolic link with
      // mode 0777, and the entry's content is the link target.
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
}

void TreeBuilder::write_signed(const std::string& rel, std::string_view payload) const {
  write_file(root_ / rel, signer_.sign(payload));
}

void TreeBuilder::publish(std::uint32_t cliver, const Files& files, bool with_patch) {
  // Taken before the new release is inserted. The map is ordered by cliver, so this is the highest
  // number so far, and map insertion leaves the pointer valid.
  const Files* previous = releases_.empty() ? nullptr : &releases_.rbegin()->second;
  releases_[cliver] = files;
  latest_ = cliver;

  Manifest manifest;
  manifest.cliver = cliver;
  manifest.version = version_of(cliver);
  for (const auto& [path, content] : files) {
    FileEntry e = entry_of(content);
    manifest.files[path] = e;
    // Objects are named by the hash of the uncompressed content, under its first two digits:
    // "ab12..." goes to objects/ab/ab12...
    write_file(root_ / "objects" / e.sha256.substr(0, 2) / e.sha256, gzip(content));
  }
  write_signed("manifests/" + std::to_string(cliver) + ".json", json::dump(manifest.to_json()));

  Release release;
  release.cliver = cliver;
  release.version = version_of(cliver);
  release.date = "2026-01-01T00:00:00Z";
  if (previous) {
    for (const auto& [path, content] : *previous) {
      if (!files.contains(path)) release.deleted.push_back(path);
    }
  }
  for (const std::string& extra : extra_deleted[cliver]) release.deleted.push_back(extra);
  if (with_patch && previous) {
    std::vector<ZipItem> items;
    for (const auto& [path, content] : files) {
      auto it = previous->find(path);
      // With {a:1, b:2} before and {a:1, c:3} now, the patch holds just c, and b is listed as
      // deleted.
      if (it == previous->end() || it->second != content) items.push_back({path, content});
    }
    std::string name = "patch-" + std::to_string(cliver) + ".zip";
    fs::path zip_path = root_ / "zips" / name;
    // libzip writes no file for an archive without entries, so a release with no changed content
    // gets a lone directory entry.
    if (items.empty()) items.push_back({"empty/", "", false, false, true});
    write_zip(zip_path, items);
    std::string bytes = read_file(zip_path);
    release.patch = ZipRef{name, bytes.size(), sha256_hex(bytes)};
  }
  write_signed("releases/" + std::to_string(cliver) + ".json", json::dump(release.to_json()));
  write_latest();
}

void TreeBuilder::publish_full(std::uint32_t cliver) {
  std::vector<ZipItem> items;
  for (const auto& [path, content] : releases_.at(cliver)) items.push_back({path, content});
  write_zip(root_ / "full" / ("full-" + std::to_string(cliver) + ".zip"), items);
  full_cliver_ = cliver;
  write_latest();
}

void TreeBuilder::write_latest() {
  Latest latest;
  latest.version = version_of(latest_);
  latest.cliver = latest_;
  latest.date = "2026-01-01T00:00:00Z";
  latest.manifest = "manifests/" + std::to_string(latest_) + ".json";
  // The full package may lag behind: after publish_full(5) and publish(6), cliver is 6 while
  // full_cliver stays 5.
  if (full_cliver_) {
    std::string name = "full-" + std::to_string(*full_cliver_) + ".zip";
    std::string bytes = read_file(root_ / "full" / name);
    latest.full = ZipRef{name, bytes.size(), sha256_hex(bytes)};
    latest.full_cliver = *full_cliver_;
  }
  write_signed("latest.json", json::dump(latest.to_json()));
}

}  // namespace kel::test
