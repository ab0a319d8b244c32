// The news index: decoding and validation must never crash, what validates must
// survive a write and a re-read unchanged, and every date the launcher shows in
// server time must name the same second it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "patchcore/news.hpp"
#include "patchcore/sign.hpp"
#include "patchcore/text.hpp"

namespace {

const patchcore::SigningKey& fixed_key() {
  static const patchcore::SigningKey key = patchcore::SigningKey::from_seed({4, 2});
  return key;
}

void check_date(std::string_view date) {
  auto given = patchcore::parse_rfc3339(date);
  auto local = patchcore::to_sao_paulo(date);
  // The conversion may refuse a date that parses, but must not accept one that doesn't. Past the
  // next line both are therefore set, which is what makes reading given below valid.
  if (!given && local) std::abort();
  if (!local) return;
  auto back = patchcore::parse_rfc3339(*local);
  // The offset must be -180 minutes, three hours behind UTC, with the second unchanged. Of the
  // nanoseconds, only whether they reach 1,000,000,000 is compared.
  if (!back || back->offset_minutes != -180 || back->unix_seconds != given->unix_seconds ||
      (back->nanos >= 1'000'000'000) != (given->nanos >= 1'000'000'000)) {
    std::abort();
  }
}

void check_index(const patchcore::NewsIndex& index) {
  if (!patchcore::validate_index(index)) return;
  const auto& key = fixed_key();
  // Writes the index as JSON, signs it and opens it again, so the dump, the envelope and the
  // decoder have to agree with each other.
  auto again = patchcore::open_json<patchcore::NewsIndex>(
      patchcore::make_envelope(patchcore::json::dump(index.to_json()), key), key.public_key);
  if (!again || !(*again == index) || !patchcore::validate_index(*again)) std::abort();
  auto posts = index.posts;
  patchcore::sort_posts(posts);
  if (posts.size() != index.posts.size()) std::abort();
  for (const auto& post : index.posts) {
    check_date(post.date);
    if (!patchcore::split_file_rel(post.body)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_date(input);
  if (auto name = patchcore::split_file_rel(input)) {
    // The length must be 11 prefix bytes, 64 digest bytes, one separator and the extension: a
    // three-letter extension means exactly 79 bytes.
    if (name->digest.size() != 64 || input.size() != 11 + 64 + 1 + name->ext.size()) std::abort();
  }
  (void)patchcore::verify_file(input, input);
  if (!patchcore::is_valid_utf8(input)) return 0;
  const auto& key = fixed_key();
  // Signing the raw input here gets it past the signature check and into the index decoder.
  if (auto index = patchcore::open_json<patchcore::NewsIndex>(patchcore::make_envelope(input, key), key.public_key)) {
    check_index(*index);
  }
  return 0;
}
