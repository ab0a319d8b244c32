#pragma once
// The mirrors of a remote: which one is tried first. The base that completed
// the last successful request is remembered and goes to the front.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace patchcore {

// The remembered mirror: the base that completed the last successful request.
struct PreferredMirror {
  std::mutex mutex;
  std::optional<std::string> base;
};

// The process-wide remembered mirror shared by every remote built with the
// plain constructor, so the news, notes and updater try the same mirror first.
[[nodiscard]] std::shared_ptr<PreferredMirror> PREFERRED();

// `bases` in the order they are tried: the one `preferred` remembers first,
// the others in their given order. Any thread.
[[nodiscard]] std::vector<std::string> mirror_order(const std::vector<std::string>& bases,
                                                    PreferredMirror& preferred);

// Remembers `base` as the one that answered last. Any thread.
void remember_mirror(PreferredMirror& preferred, const std::string& base);

}  // namespace patchcore
