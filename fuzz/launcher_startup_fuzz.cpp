// The command line: any arguments (NUL-separated in the input) give options
// whose texts are valid UTF-8 and never empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "launcher/shell/startup.hpp"
#include "patchcore/text.hpp"

namespace {

void check(const std::optional<std::string>& text) {
  if (text && (text->empty() || !patchcore::is_valid_utf8(*text))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  for (std::string_view part : kel::fuzz::split(kel::fuzz::as_text(data, size), '\0', 64)) args.emplace_back(part);
  kel::Options options = kel::parse_options(args);
  check(options.client_dir);
  check(options.base_url);
  check(options.launcher_feed);
  check(options.launcher_package);
  for (const std::string& arg : args) {
    if (auto seconds = kel::parse_seconds(arg); seconds && arg.find_first_not_of("+0123456789") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
