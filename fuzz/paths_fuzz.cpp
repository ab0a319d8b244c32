// safe_rel_path and the version readers: accepted paths must stay inside the
// directory they are joined to, and normalising twice must change nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "patchcore/paths.hpp"
#include "patchcore/version.hpp"
#include "patchcore/version_ini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto p = patchcore::safe_rel_path(input)) {
    // ".. x" or "..data" are ordinary names; only a component of exactly ".."
    // (checked below) would climb out.
    if (p->text.empty() || p->text.front() == '/') std::abort();
    for (const auto& part : p->path) {
      if (part == ".." || part == "." || part.empty()) std::abort();
    }
    auto again = patchcore::safe_rel_path(p->text);
    if (!again || again->text != p->text) std::abort();
  } else if (p.error().detail() != input) {
    std::abort();
  }
  if (auto v = patchcore::Version::parse(input)) {
    auto round = patchcore::Version::parse(v->to_string());
    if (!round || *round != *v) std::abort();
  }
  (void)patchcore::parse_version_ini(input);
  return 0;
}
