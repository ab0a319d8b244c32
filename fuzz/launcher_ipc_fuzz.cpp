// The page's messages: any text decodes into a command or an error, a decoded
// command names itself with a known "cmd", and a message holding a NUL byte is
// never one (what follows it is part of the message).
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "launcher/shell/ipc.hpp"
#include "patchcore/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kel::fuzz::as_text(data, size);
  auto command = kel::Command::parse(text);
  if (command && command->name().empty()) std::abort();
  if (command && text.find('\0') != decltype(text)::npos) std::abort();
  (void)patchcore::url::is_page_link(kel::fuzz::as_text(data, size));
  return 0;
}
