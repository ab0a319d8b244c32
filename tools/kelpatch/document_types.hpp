#pragma once
// The signed document types the operator tool can open, by their --type name.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"
#include "patchcore/json.hpp"
#include "patchcore/sign.hpp"

namespace kelpatch {

// Opens `bytes` as one document type; `document` names the file in errors.
using DocumentOpener = std::function<patchcore::Result<patchcore::json::Value>(
    std::string_view bytes, const patchcore::VerifyingKey&, std::string_view document)>;

// Opens T with open_json and turns it back into JSON for printing.
template <class T>
DocumentOpener opener_for() {
  return [](std::string_view bytes, const patchcore::VerifyingKey& key,
            std::string_view document) -> patchcore::Result<patchcore::json::Value> {
    auto doc = PC_TRY(patchcore::open_json<T>(bytes, key, document));
    return doc.to_json();
  };
}

const std::map<std::string, DocumentOpener>& document_types();

}  // namespace kelpatch
