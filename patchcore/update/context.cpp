#include "patchcore/update/context.hpp"

#include "patchcore/text.hpp"

namespace patchcore {

bool engine_owned(std::string_view rel_path) {
  if (equals_ascii_ci(rel_path, kVersionIniName)) return true;
  return equals_ascii_ci(rel_path.substr(0, rel_path.find('/')), kCacheDirName);
}

}  // namespace patchcore
