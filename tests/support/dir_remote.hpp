#pragma once
// A Remote over a local directory tree: the server's files read straight from
// disk. Lets engine tests run on real files without a network; it records the
// paths asked for and can be told to fail some of them.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/remote/remote.hpp"

namespace kel::test {

class DirRemote final : public patchcore::Remote {
 public:
  explicit DirRemote(std::filesystem::path root) : root_(std::move(root)) {}

  // Decides a failure per relative path; nothing means serve the file.
  using Fault = std::function<std::optional<patchcore::PatchError>(std::string_view rel)>;
  void set_fault(Fault fault);

  // Every relative path asked for, in order.
  std::vector<std::string> requests() const;
  std::size_t count(std::string_view rel) const;

  patchcore::Result<std::string> fetch(std::string_view rel, const patchcore::ProgressFn& progress) override;
  patchcore::Result<void> fetch_to(std::string_view rel, const std::filesystem::path& destination, std::uint64_t max_bytes,
                                   const patchcore::ProgressFn& progress) override;
  patchcore::Result<std::string> fetch_range(std::string_view rel, std::uint64_t start, std::uint64_t length,
                                             std::uint64_t total) override;
  patchcore::Result<void> fetch_to_sized(std::string_view rel, const std::filesystem::path& destination,
                                         std::uint64_t size, const patchcore::ProgressFn& progress) override;

 private:
  patchcore::Result<std::string> read(std::string_view rel);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  Fault fault_;
  std::vector<std::string> requests_;
};

}  // namespace kel::test
