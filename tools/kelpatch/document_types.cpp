/*
 * Maps each type name to a function that opens signed bytes with a public key and returns the
 * content as JSON for printing. The plain types share the opener_for template, while the news
 * index has its own opener because it must also pass a rule check. The table is built once, on the
 * first call.
 */
#include "tools/kelpatch/document_types.hpp"

#include "patchcore/manifest.hpp"
#include "patchcore/native_release.hpp"
#include "patchcore/news.hpp"
#include "patchcore/release.hpp"

namespace kelpatch {

const std::map<std::string, DocumentOpener>& document_types() {
  static const std::map<std::string, DocumentOpener> types = {
      {"latest", opener_for<patchcore::Latest>()},
      {"release", opener_for<patchcore::Release>()},
      {"manifest", opener_for<patchcore::Manifest>()},
      {"launcher-config", opener_for<patchcore::LauncherConfig>()},
      {"native-release", opener_for<patchcore::NativeRelease>()},
      // The launcher shows an index only once it passes every rule.
      {"news-index",
       [](std::string_view bytes, const patchcore::VerifyingKey& key,
          std::string_view document) -> patchcore::Result<patchcore::json::Value> {
         // A failure here or in the validation below becomes the opener's own error, so no JSON
         // comes out of an index that breaks a rule.
         auto index = PC_TRY(patchcore::open_json<patchcore::NewsIndex>(bytes, key, document));
         PC_TRY(patchcore::validate_index(index));
         return index.to_json();
       }},
  };
  return types;
}

}  // namespace kelpatch
