/*
 * Reorders a list of mirrors around one shared remembered base, which is read and written under
 * its mutex.
 */
#include "patchcore/remote/mirrors.hpp"

#include <algorithm>

namespace patchcore {

std::shared_ptr<PreferredMirror> PREFERRED() {
  static const auto cell = std::make_shared<PreferredMirror>();
  return cell;
}

std::vector<std::string> mirror_order(const std::vector<std::string>& bases, PreferredMirror& preferred) {
  std::optional<std::string> remembered;
  {
    std::lock_guard lock(preferred.mutex);
    remembered = preferred.base;
  }
  std::vector<std::string> order = bases;
  if (remembered) {
    auto it = std::find(order.begin(), order.end(), *remembered);
    // Rotating just the span up to the match keeps the others in order: with c remembered, a b c d
    // becomes c a b d.
    if (it != order.end()) std::rotate(order.begin(), it, it + 1);
  }
  return order;
}

void remember_mirror(PreferredMirror& preferred, const std::string& base) {
  std::lock_guard lock(preferred.mutex);
  preferred.base = base;
}

}  // namespace patchcore
