// Markdown to blocks: any text converts without crashing, the JSON form always
// parses back, and no element is nested deeper than the fold allows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "patchcore/news_md.hpp"

namespace {

// Every node opens one level; blocks, inline lists and items count as levels of
// the JSON too, so the bound is generous but finite.
int json_depth(const nlohmann::ordered_json& v) {
  int deepest = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& child : v) deepest = std::max(deepest, json_depth(child));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Pictures whose name starts with "a" resolve; the rest are dropped.
  patchcore::ImageResolver resolver = [](std::string_view destination) -> std::optional<std::string> {
    if (destination.starts_with("a")) return "cache/news/" + std::string(destination);
    return std::nullopt;
  };
  patchcore::Blocks blocks = patchcore::to_blocks(input, resolver);
  std::string text = patchcore::blocks_to_json_text(blocks);
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) std::abort();
  if (parsed != patchcore::blocks_to_json(blocks)) std::abort();
  if (json_depth(parsed) > 4 * 33) std::abort();
  return 0;
}
