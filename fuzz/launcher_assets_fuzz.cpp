// The page server: any URI gets an answer, and only the page files or the
// cached images in the two cache folders are ever served.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "launcher/shell/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = kel::fuzz::scratch();
  const std::string image(64, 'a');
  kel::fuzz::write(dir / "feed" / (image + ".png"), "feed image");
  kel::fuzz::write(dir / "news" / (image + ".jpg"), "news image");
  kel::fuzz::write(dir / "secret.png", "outside");
  auto response = kel::assets::respond(kel::fuzz::as_text(data, size), {.root = dir, .feed = "feed", .news = "news"});
  if (response.status != 200 && response.status != 404) std::abort();
  if (response.body == "outside") std::abort();
  if (response.status == 200 && !response.header("content-type")) std::abort();
  return 0;
}
