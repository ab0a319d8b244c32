// Signed documents: open_json must never crash or accept a document the key did
// not sign, and its envelope reader keeps what the full JSON reader would. The
// input is split into a payload (signed here with a fixed key, so the document
// parsers are reached) and raw envelope bytes (which must never open).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "patchcore/code_signature.hpp"
#include "patchcore/json.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/native_release.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/text.hpp"

namespace {

const patchcore::SigningKey& fixed_key() {
  static const patchcore::SigningKey key = patchcore::SigningKey::from_seed({7, 7, 7});
  return key;
}

template <class T>
void open_as(std::string_view raw, std::string_view signed_doc) {
  const auto& key = fixed_key();
  (void)patchcore::open_json<T>(raw, key.public_key);
  if (signed_doc.empty()) return;
  // A document this key signed always passes the signature check.
  auto opened = patchcore::open_json<T>(signed_doc, key.public_key);
  if (!opened && opened.error().kind() == patchcore::PatchError::Kind::BadSignature) std::abort();
}

// The envelope reader builds only "payload" and "sig": wherever the full
// reader accepts an object, it must accept it too and keep exactly those
// members (it may accept more: it does not compare members it skips).
void check_envelope_members(std::string_view input) {
  namespace json = patchcore::json;
  auto whole = json::parse(input);
  if (!whole || !whole->is_object()) return;
  static constexpr std::string_view kMembers[] = {"payload", "sig"};
  auto picked = json::parse_members(input, kMembers, "struct Signed");
  if (!picked) std::abort();
  json::Value expected = json::Value::object();
  for (std::string_view name : kMembers) {
    if (auto it = whole->find(name); it != whole->end()) expected[std::string(name)] = *it;
  }
  if (*picked != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_envelope_members(input);
  std::string signed_doc = patchcore::is_valid_utf8(input) ? patchcore::make_envelope(input, fixed_key()) : "";
  open_as<patchcore::Latest>(input, signed_doc);
  open_as<patchcore::Release>(input, signed_doc);
  open_as<patchcore::Manifest>(input, signed_doc);
  open_as<patchcore::LauncherConfig>(input, signed_doc);
  open_as<patchcore::NativeRelease>(input, signed_doc);
  open_as<patchcore::CodeResources>(input, signed_doc);
  return 0;
}
