// Signed documents: open_json must never crash or accept a document the key did
// not sign, and its envelope reader keeps what the full JSON reader would. The
// input is split into a payload (signed here with a fixed key, so the document
// parsers are reached) and raw envelope bytes (which must never open).
// The quick manifest reader must take only what the document reader takes, with
// the same result; checking a manifest must fail exactly where indexing it does;
// and a kept copy must give back only what the key signed.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "patchcore/code_signature.hpp"
#include "patchcore/json.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/native_release.hpp"
#include "patchcore/release.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/text.hpp"
#include "patchcore/update/doc_cache.hpp"
#include "patchcore/update/plan.hpp"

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

bool same_error(const patchcore::PatchError& a, const patchcore::PatchError& b) {
  return a.kind() == b.kind() && a.message() == b.message();
}

void check_manifest_readers(std::string_view payload) {
  auto full = patchcore::json::parse_and_decode(payload, [](const patchcore::json::Value& v) {
    return patchcore::Manifest::from_json(v);
  });
  if (auto quick = patchcore::Manifest::from_json_text(payload)) {
    if (!full || quick->cliver != full->cliver || !(quick->version == full->version) || quick->files != full->files) {
      std::abort();
    }
  }
  if (!full) return;
  auto checked = patchcore::check_manifest(*full);
  auto indexed = patchcore::index_manifest(*full);
  if (checked.has_value() != indexed.has_value()) std::abort();
  if (!checked && !same_error(checked.error(), indexed.error())) std::abort();
}

void check_kept_copy(std::string_view input) {
  // Each round writes files and flushes one to disk: a fixed eighth of the
  // inputs reaches every path of the reader.
  if (std::hash<std::string_view>{}(input) % 8 != 0) return;
  const auto& key = fixed_key();
  const std::filesystem::path game = kel::fuzz::scratch();
  const patchcore::KeptManifests kept(game);
  // Bytes nobody signed never come back as a payload.
  kel::fuzz::write(game / patchcore::KeptManifests::rel_path(1), input);
  if (kept.payload(1, key.public_key)) std::abort();
  // A copy of a signed payload gives exactly that payload back, and no other
  // release's copy is taken for it.
  kept.keep_only(2, {std::string(input), key.sign(input)});
  auto back = kept.payload(2, key.public_key);
  if (!back || *back != input || kept.payload(1, key.public_key)) std::abort();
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
  check_manifest_readers(input);
  check_kept_copy(input);
  return 0;
}
