#pragma once
// A temporary directory removed with everything in it when the holder goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace kel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content of `path` (empty when unreadable).
std::string read_file(const std::filesystem::path& path);

// How often `needle` occurs in `text` (overlaps counted), e.g. lines of a log.
std::size_t count_of(std::string_view text, std::string_view needle);

}  // namespace kel::test
