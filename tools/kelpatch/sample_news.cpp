/*
 * Paints four small pictures in memory, encodes them as PNG with zlib's help, and writes them to a
 * folder beside four Markdown posts whose days are filled in. The posts are fixed text with named
 * fields in braces, and one start day determines the value of each field. Pictures flow from shape
 * calls on a canvas to a byte string, posts from the constant table through field replacement, and
 * both end in the same atomic write. The pictures go to disk before the posts that link to them,
 * and the first failure ends the run with a message naming the path.
 */
#include "tools/kelpatch/sample_news.hpp"

#include <zlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/release.hpp"

namespace kelpatch {

namespace fs = std::filesystem;

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// A small RGB raster painted with a few shapes: enough to tell the pictures
// apart on screen, and a few kilobytes once compressed.
class Canvas {
 public:
  // Pixels start black because the vector value-initialises them. The product is computed as int
  // before the cast, so both sizes must be positive and their product must fit in an int.
  Canvas(int width, int height) : width_(width), height_(height), pixels_(static_cast<std::size_t>(width * height)) {}

  // A vertical gradient from `top` to `bottom`.
  void gradient(Rgb top, Rgb bottom) {
    for (int y = 0; y < height_; ++y) {
      // Dividing by height_ - 1 makes the last row exactly `bottom`: with 270 rows, y = 269 gives
      // t = 1. The canvas therefore needs at least two rows.
      double t = static_cast<double>(y) / (height_ - 1);
      Rgb c{mixc(top.r, bottom.r, t), mixc(top.g, bottom.g, t), mixc(top.b, bottom.b, t)};
      for (int x = 0; x < width_; ++x) at(x, y) = c;
    }
  }
  void disc(int cx, int cy, int radius, Rgb c) {
    for (int y = cy - radius; y <= cy + radius; ++y) {
      for (int x = cx - radius; x <= cx + radius; ++x) {
        // Comparing squares avoids a root and includes the rim: for radius 4, the offset (4, 0)
        // gives 16 <= 16 and is painted, while (3, 3) gives 18 and is not.
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) set(x, y, c);
      }
    }
  }
  // Fills everything below a ridge line made of a few sine waves.
  void ridge(int base, int amplitude, double phase, Rgb c) {
    for (int x = 0; x < width_; ++x) {
      double u = static_cast<double>(x) / width_;
      // The weights 0.6 and 0.4 add up to 1, so the ridge stays within `amplitude` of `base`: 170
      // and 40 keep it between rows 130 and 210. Rows count downwards, hence the subtraction to
      // raise a crest.
      int top = base - static_cast<int>(amplitude * (0.6 * std::sin(6.0 * u + phase) + 0.4 * std::sin(17.0 * u + 2 * phase)));
      for (int y = std::max(top, 0); y < height_; ++y) set(x, y, c);
    }
  }
  void rect(int x0, int y0, int w, int h, Rgb c) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) set(x, y, c);
    }
  }
  void grid(int step, Rgb c) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        if (x % step == 0 || y % step == 0) set(x, y, c);
      }
    }
  }

  // The raster as a PNG file: 8-bit RGB, no interlace, every row unfiltered.
  std::string png() const {
    std::string raw;
    // One extra byte per row holds the filter type: a 480 x 270 picture takes 270 * 1441 = 389070
    // bytes.
    raw.reserve(static_cast<std::size_t>(height_) * (1 + 3 * width_));
    for (int y = 0; y < height_; ++y) {
      raw += '\0';
      for (int x = 0; x < width_; ++x) {
        const Rgb& p = pixels_[static_cast<std::size_t>(y * width_ + x)];
        raw += static_cast<char>(p.r);
        raw += static_cast<char>(p.g);
        raw += static_cast<char>(p.b);
      }
    }
    // compressBound gives the worst-case size, so the buffer can hold whatever deflate produces.
    // compress2 then overwrites `size` with the length really used, and the resize below drops the
    // unused tail.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string deflated(size, '\0');
    compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    deflated.resize(size);

    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_be32(header, static_cast<std::uint32_t>(width_));
    put_be32(header, static_cast<std::uint32_t>(height_));
    // The explicit length keeps the zero bytes; built from the bare literal, the string would end
    // after two bytes and IHDR would be too short.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", deflated);
    chunk(out, "IEND", "");
    return out;
  }

 private:
  static std::uint8_t mixc(std::uint8_t a, std::uint8_t b, double t) {
    // The operands promote to int, so a falling channel works too: 222 to 201 at t = 0.5 gives
    // 211.5, rounded to 212. With t from 0 to 1 the result stays between a and b and fits the
    // byte.
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
  }
  static void put_be32(std::string& out, std::uint32_t v) {
    // PNG stores integers most significant byte first: 480 becomes 00 00 01 E0.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  // Appends one PNG chunk. The length counts only `data`, whereas the CRC covers the type and the
  // data but not the length; `type` must have four characters.
  static void chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                     static_cast<uInt>(body.size()))));
  }
  // Row-major and unchecked: callers must pass coordinates inside the canvas.
  Rgb& at(int x, int y) { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }
  // Drops points outside the canvas, which lets shapes hang over an edge without their loops
  // having to clip.
  void set(int x, int y, Rgb c) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) at(x, y) = c;
  }

  int width_, height_;
  std::vector<Rgb> pixels_;
};

// Paints from back to front, since later shapes cover earlier ones. The sun ends at row 114 and
// the far ridge rises no higher than row 130, so the sun stays whole for any phase.
std::string landscape(Rgb sky_top, Rgb sky_bottom, Rgb sun, Rgb far, Rgb near, double phase) {
  Canvas c(480, 270);
  c.gradient(sky_top, sky_bottom);
  c.disc(360, 80, 34, sun);
  c.ridge(170, 40, phase, far);
  // A different phase keeps the near ridge from repeating the far outline: 0.3 becomes 1.6.
  c.ridge(215, 25, phase * 2 + 1, near);
  return c.png();
}

std::string map_picture() {
  Canvas c(320, 240);
  c.gradient({222, 206, 170}, {201, 182, 140});
  c.grid(40, {180, 160, 120});
  c.rect(40, 160, 90, 50, {90, 140, 200});   // the lake
  c.rect(190, 40, 80, 60, {70, 120, 70});    // the forest
  // Ten dots climb from (60, 120) to (258, 66), where the last one touches the larger disc drawn
  // next.
  for (int i = 0; i < 10; ++i) c.disc(60 + i * 22, 120 - i * 6, 4, {170, 40, 40});  // the route
  c.disc(270, 70, 10, {200, 30, 30});        // the meeting point
  return c.png();
}

struct SamplePost {
  const char* file;
  const char* text;
};

// Four posts, one of each kind. What the player reads is written as the
// server's staff would, accents and all. The {names} are the posts' days, filled
// in by dated_post.
constexpr SamplePost kPosts[] = {
    {"bem-vindos.md", R"(---
slug: bem-vindos-ao-kel
kind: news
title: Bem-vindos ao Kel
date: {welcome}T15:00:00-03:00
summary: O servidor abriu as portas. Veja o que preparamos para a primeira temporada.
cover: imagens/capa-bem-vindos.png
url: https://example.org/noticias/bem-vindos
---
# Bem-vindos ao Kel

O servidor **Kel** está no ar! A primeira temporada traz novas regiões,
missões e um sistema de *guildas* refeito.

![Vale do norte ao amanhecer](imagens/vale.png)

## O que há de novo

- Região do norte com três masmorras
- Missões diárias com recompensas melhores
- Loja de guilda

Dúvidas? Leia o [guia do iniciante](https://example.org/guia).
)"},
    {"evento-de-inverno.md", R"(---
slug: evento-de-inverno
kind: event
title: Evento de inverno
date: {event}T18:00:00-03:00
summary: Neve na Aldeia, chefes especiais e recompensas por tempo limitado.
cover: imagens/capa-inverno.png
---
# Evento de inverno

De **{event_span}** a Aldeia fica coberta de neve.

![Mapa do evento](imagens/mapa.png)

1. Fale com a guarda na praça central.
2. Siga a trilha vermelha até o ponto de encontro.
3. Derrote o chefe do gelo.

> Dica: leve poções de calor; o frio tira vida a cada 10 segundos.
)"},
    {"manutencao.md", R"(---
slug: manutencao-programada
kind: warn
title: Manutenção programada
date: {warn}T09:00:00-03:00
summary: O servidor fica fora do ar das 6h às 8h para atualização do banco de dados.
---
O servidor ficará **fora do ar** no dia {warn_day}, das 6h às 8h (horário de Brasília).

Nenhum progresso será perdido.
)"},
    {"patch-1.0.2.md", R"(---
slug: patch-1.0.2
kind: patch
title: Notas do patch 1.0.2
date: {patch}T12:00:00Z
summary: Correções de missões e melhorias de desempenho.
---
## Correções

- Missão *A espada perdida* pode ser concluída de novo
- Texto cortado no diálogo do ferreiro

## Melhorias

- Carregamento dos mapas cerca de 20% mais rápido

```
versão do cliente: 1.0.2
```
)"},
};

constexpr const char* kMonths[] = {"janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
                                    "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};

// "2026-01-03": the date part of the day's midnight as the documents write it.
std::string iso_day(std::chrono::sys_days day) {
  // A 64-bit count of nanoseconds since 1970 ends in the year 2262, which bounds the days this can
  // format.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(day.time_since_epoch()).count();
  return patchcore::format_rfc3339(nanos).substr(0, 10);
}

// "14 de janeiro"
std::string spoken_day(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  // Months count from 1 and the table from 0, hence the subtraction.
  return std::to_string(static_cast<unsigned>(ymd.day())) + " de " + kMonths[static_cast<unsigned>(ymd.month()) - 1];
}

// "10 a 24 de janeiro", or "25 de janeiro a 8 de fevereiro" across a month.
std::string spoken_span(std::chrono::sys_days from, std::chrono::sys_days to) {
  const std::chrono::year_month_day a(from);
  const std::chrono::year_month_day b(to);
  // Only the months are compared, which is enough for the two-week span used here; dates a year
  // apart would lose their first month.
  if (a.month() == b.month()) return std::to_string(static_cast<unsigned>(a.day())) + " a " + spoken_day(to);
  return spoken_day(from) + " a " + spoken_day(to);
}

// The post with its days: welcome and patch notes on `day`, the event a week
// later for two weeks, the maintenance notice nine days later for the day after.
std::string dated_post(std::string text, std::chrono::sys_days day) {
  using std::chrono::days;
  // The names include both braces, so "{event}" cannot match inside "{event_span}" and the order
  // of the fields does not matter. For 2026-01-03, the event starts on 2026-01-10 and its span
  // reads "10 a 24 de janeiro".
  const std::pair<std::string_view, std::string> fields[] = {
      {"{welcome}", iso_day(day)},
      {"{patch}", iso_day(day)},
      {"{event}", iso_day(day + days(7))},
      {"{event_span}", spoken_span(day + days(7), day + days(21))},
      {"{warn}", iso_day(day + days(9))},
      {"{warn_day}", spoken_day(day + days(11))},
  };
  for (const auto& [name, value] : fields) {
    // The search resumes after the inserted value, so replaced text is not scanned again. A field
    // the post does not use is simply not found.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

}  // namespace

std::expected<std::size_t, std::string> write_sample_news(const fs::path& dir, std::chrono::sys_days day) {
  std::error_code ec;
  // Creating the subfolder also creates `dir` and its missing parents; folders that already exist
  // are no error.
  fs::create_directories(dir / "imagens", ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  const std::pair<const char*, std::string> pictures[] = {
      {"imagens/capa-bem-vindos.png", landscape({40, 90, 170}, {250, 190, 120}, {255, 230, 140}, {70, 80, 120},
                                                {40, 60, 50}, 0.3)},
      {"imagens/vale.png", landscape({120, 170, 230}, {210, 230, 250}, {255, 250, 210}, {90, 130, 90},
                                     {50, 100, 60}, 1.7)},
      {"imagens/capa-inverno.png", landscape({60, 70, 110}, {190, 200, 220}, {240, 240, 255}, {210, 220, 235},
                                             {245, 248, 252}, 2.9)},
      {"imagens/mapa.png", map_picture()},
  };
  // Pictures come first so that a post is not written before the images it refers to. A failure
  // returns at once and leaves the files already written in place.
  for (const auto& [rel, bytes] : pictures) {
    if (auto w = patchcore::write_atomic(dir / rel, bytes); !w) return std::unexpected((dir / rel).string() + ": " + w.error().message());
  }
  for (const SamplePost& post : kPosts) {
    if (auto w = patchcore::write_atomic(dir / post.file, dated_post(post.text, day)); !w) {
      return std::unexpected((dir / post.file).string() + ": " + w.error().message());
    }
  }
  // Counts the posts alone, not the pictures.
  return std::size(kPosts);
}

}  // namespace kelpatch
