// safe_rel_path and the version readers: accepted paths must stay inside the
// directory they are joined to, normalising twice must change nothing, and
// safe_rel_text must agree with safe_rel_path. The escaped form names are
// shown in leaves no control or reordering character, and changes nothing else.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "patchcore/paths.hpp"
#include "patchcore/text.hpp"
#include "patchcore/version.hpp"
#include "patchcore/version_ini.hpp"

namespace {

// What a terminal would act on or show reordered.
bool is_hidden_effect(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void check_escaped(std::string_view input) {
  const std::string shown = patchcore::escape_controls(input);
  bool any = false;
  for (std::size_t i = 0; i < input.size();) {
    auto c = patchcore::next_code_point(input, i);
    if (!c) {
      ++i;
    } else if (is_hidden_effect(*c)) {
      any = true;
    }
  }
  for (std::size_t i = 0; i < shown.size();) {
    auto c = patchcore::next_code_point(shown, i);
    if (!c) {
      ++i;
    } else if (is_hidden_effect(*c)) {
      std::abort();
    }
  }
  if (!any && shown != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto text = patchcore::safe_rel_text(input);
  if (auto p = patchcore::safe_rel_path(input)) {
    if (!text || *text != p->text) std::abort();
    std::filesystem::path joined;
    for (std::string_view rest = p->text;;) {
      std::size_t slash = rest.find('/');
      joined /= std::string(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (joined != p->path || joined.native() != p->path.native()) std::abort();
    // ".. x" or "..data" are ordinary names; only a component of exactly ".."
    // (checked below) would climb out.
    if (p->text.empty() || p->text.front() == '/') std::abort();
    for (const auto& part : p->path) {
      if (part == ".." || part == "." || part.empty()) std::abort();
    }
    auto again = patchcore::safe_rel_path(p->text);
    if (!again || again->text != p->text) std::abort();
  } else if (p.error().detail() != input || text || text.error().detail() != input) {
    std::abort();
  }
  if (auto v = patchcore::Version::parse(input)) {
    auto round = patchcore::Version::parse(v->to_string());
    if (!round || *round != *v) std::abort();
  }
  (void)patchcore::parse_version_ini(input);
  check_escaped(input);
  return 0;
}
