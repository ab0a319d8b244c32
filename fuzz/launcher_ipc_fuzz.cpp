// The page's messages: any text decodes into a command or an error, and a
// decoded command names itself with a known "cmd".
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "launcher/shell/ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto command = kel::Command::parse(kel::fuzz::as_text(data, size));
  if (command && command->name().empty()) std::abort();
  (void)kel::is_web_url(kel::fuzz::as_text(data, size));
  return 0;
}
