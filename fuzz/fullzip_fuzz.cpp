// The remote ZIP reader over an archive held in memory: the index of any bytes
// opens or fails cleanly, spans lie inside the archive, and extraction checks
// every entry against the size and digest it is asked for.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "patchcore/fullzip.hpp"

namespace {

class MemoryRemote final : public patchcore::Remote {
 public:
  explicit MemoryRemote(std::string_view bytes) : bytes_(bytes) {}

  patchcore::Result<std::string> fetch(std::string_view rel, const patchcore::ProgressFn&) override {
    return std::unexpected(patchcore::PatchError::not_found(std::string(rel)));
  }
  patchcore::Result<void> fetch_to(std::string_view rel, const std::filesystem::path&, std::uint64_t,
                                   const patchcore::ProgressFn&) override {
    return std::unexpected(patchcore::PatchError::not_found(std::string(rel)));
  }
  patchcore::Result<std::string> fetch_range(std::string_view, std::uint64_t start, std::uint64_t length,
                                             std::uint64_t total) override {
    // The reader must only ask for what its own contract allows.
    if (total != bytes_.size() || length == 0 || start > total || length > total - start) std::abort();
    return std::string(bytes_.substr(start, length));
  }
  patchcore::Result<void> fetch_to_sized(std::string_view rel, const std::filesystem::path&, std::uint64_t,
                                         const patchcore::ProgressFn&) override {
    return std::unexpected(patchcore::PatchError::not_found(std::string(rel)));
  }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view bytes = kel::fuzz::as_text(data, size);
  MemoryRemote remote(bytes);
  auto zip = patchcore::RemoteZip::open(remote, "full/game.zip", size);
  if (!zip) return 0;
  const auto& dir = kel::fuzz::scratch();
  int n = 0;
  for (const auto& [name, entry] : zip->entries()) {
    auto span = zip->span(name);
    if (!span || span->first > span->second || span->second > size) std::abort();
    if (entry.size > 1024 * 1024 || ++n > 8) continue;
    const patchcore::FileEntry expected{std::string(64, '0'), entry.size};
    // No content has this digest: success would mean an unchecked file.
    if (zip->extract(name, dir / "a", expected, {})) std::abort();
    if (zip->extract_from(bytes, 0, name, dir / "b", expected, {})) std::abort();
  }
  for (const auto& path : kel::fuzz::files_below(dir)) {
    if (!path.empty()) std::abort();  // nothing unverified stays behind
  }
  return 0;
}
