#include "tools/kelpatch/document_types.hpp"

#include "patchcore/manifest.hpp"
#include "patchcore/native_release.hpp"
#include "patchcore/release.hpp"

namespace kelpatch {

const std::map<std::string, DocumentOpener>& document_types() {
  static const std::map<std::string, DocumentOpener> types = {
      {"latest", opener_for<patchcore::Latest>()},
      {"release", opener_for<patchcore::Release>()},
      {"manifest", opener_for<patchcore::Manifest>()},
      {"launcher-config", opener_for<patchcore::LauncherConfig>()},
      {"native-release", opener_for<patchcore::NativeRelease>()},
  };
  return types;
}

}  // namespace kelpatch
