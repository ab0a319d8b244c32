/*
 * Draws the icon pixel by pixel from signed distances, packs the pixels as a PNG, and puts three
 * such PNGs into one ICNS container. Pixel centres are passed to shade in unit-square coordinates,
 * so one drawing serves every size and its edges are softened over one pixel width. Both
 * containers use big-endian lengths, but a PNG length counts the chunk's data alone while an ICNS
 * length includes its own 8-byte header.
 */
#include "tools/kelpatch/app_icon.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelpatch {

namespace {

struct Rgba {
  double r, g, b, a;
};

void put_be32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The checksum covers the type and the data but not the length, hence the joined body. type must
// point at four or more characters, since exactly four are read.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// t is the projection of the point onto the line, clamped to the segment, which gives strokes
// round ends. The two end points must differ, or the division is by zero.
double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Coverage of a shape whose signed distance (negative inside) is `d`, over one pixel of width `px`.
double coverage(double d, double px) { return std::clamp(0.5 - d / px, 0.0, 1.0); }

// Colours are not premultiplied by alpha, so the weighted sum is divided by the resulting alpha;
// the early return keeps a fully transparent pair from dividing by zero.
Rgba over(Rgba top, Rgba bottom) {
  double a = top.a + bottom.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double t, double b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

// The icon at a point of the unit square.
Rgba shade(double x, double y, double px) {
  // Rounded square with a margin, as the platform's icon grid expects.
  const double margin = 0.1, radius = 0.19;
  // Distance to an inner box of half-width 0.5 - 0.1 - 0.19 = 0.21, then widened by the radius. At
  // x = 0.9, y = 0.5, qx is 0.19 and outside is 0.19 - 0.19 = 0, exactly on the edge; at the
  // centre it is -0.21 - 0.19 = -0.4.
  double qx = std::abs(x - 0.5) - (0.5 - margin - radius);
  double qy = std::abs(y - 0.5) - (0.5 - margin - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
  double body = coverage(outside, px);
  Rgba background{0.11 - 0.06 * y, 0.16 - 0.08 * y, 0.22 - 0.10 * y, body};
  // The "K": a stem and two arms, gold.
  const double stroke = 0.055;
  double stem = distance_to_segment(x, y, 0.36, 0.27, 0.36, 0.73);
  double upper = distance_to_segment(x, y, 0.38, 0.52, 0.66, 0.27);
  double lower = distance_to_segment(x, y, 0.45, 0.46, 0.67, 0.73);
  double letter = coverage(std::min({stem, upper, lower}) - stroke, px);
  // Multiplying by body keeps the letter from showing outside the rounded square.
  Rgba gold{0.96, 0.77 - 0.12 * y, 0.34 - 0.10 * y, letter * body};
  return over(gold, background);
}

}  // namespace

std::string icon_png(std::uint32_t size) {
  std::string raw;
  // One filter byte plus four bytes per pixel in a row: 128 * 513 = 65664 bytes at size 128.
  raw.reserve(static_cast<std::size_t>(size) * (size * 4 + 1));
  const double px = 1.0 / size;
  for (std::uint32_t row = 0; row < size; ++row) {
    raw += '\0';  // filter: none
    for (std::uint32_t col = 0; col < size; ++col) {
      Rgba c = shade((col + 0.5) * px, (row + 0.5) * px, px);
      for (double v : {c.r, c.g, c.b, c.a}) raw += static_cast<char>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<Bytef> packed(packed_size);
  // packed_size goes in as the buffer's capacity and comes back as the compressed length, so the
  // IDAT chunk takes just that many bytes.
  compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, size);
  put_be32(header, size);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  png_chunk(png, "IHDR", header);
  png_chunk(png, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packed_size));
  png_chunk(png, "IEND", "");
  return png;
}

std::string app_icon_icns() {
  std::string entries;
  for (auto [type, size] : {std::pair{"ic07", 128u}, std::pair{"ic08", 256u}, std::pair{"ic09", 512u}}) {
    std::string png = icon_png(size);
    entries += type;
    // The 8 added bytes are the type and this length field.
    put_be32(entries, static_cast<std::uint32_t>(png.size() + 8));
    entries += png;
  }
  std::string icns = "icns";
  put_be32(icns, static_cast<std::uint32_t>(entries.size() + 8));
  return icns + entries;
}

}  // namespace kelpatch
