// kelpatch fetch: one server file through the launcher's own HTTP remote, to
// check a mirror from the operator's side.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "kel/build_config.hpp"
#include "patchcore/remote/http.hpp"
#include "tools/kelpatch/command.hpp"
#include "tools/kelpatch/progress.hpp"

namespace kelpatch {

namespace {

const char kUsage[] =
    "uso: kelpatch fetch --base-url URL [--base-url URL ...] REL --out FILE [--size N] [--limit-kbps K]\n"
    "\n"
    "Baixa o arquivo REL (caminho relativo no servidor, ex.: latest.json, full/jogo.zip)\n"
    "como o launcher faria: espelhos na ordem dada, tentativas com espera crescente,\n"
    "limite de inatividade de 30 s.\n"
    "  --out FILE        destino (gravado como FILE.part e renomeado quando completo)\n"
    "  --size N          tamanho esperado em bytes: arquivos grandes vem em partes paralelas\n"
    "  --limit-kbps K    limite de download em KiB/s (0 = sem limite)\n"
    "Em um terminal mostra uma barra de progresso com a velocidade.\n";

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A one-line bar with the average speed, on standard error when it is a terminal.
class SpeedLine {
 public:
  SpeedLine(bool enabled, std::optional<std::uint64_t> total) : enabled_(enabled), total_(total) {}

  void add(std::uint64_t bytes) {
    done_ += bytes;
    auto now = Clock::now();
    if (now - last_draw_ >= std::chrono::milliseconds(100)) draw(now);
  }

  void finish() {
    if (!enabled_) return;
    draw(Clock::now());
    std::fputs("\n", stderr);
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  std::uint64_t done() const { return done_; }
  std::uint64_t speed() const {
    double secs = seconds();
    return secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(done_) / secs) : 0;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void draw(Clock::time_point now) {
    if (!enabled_) return;
    last_draw_ = now;
    constexpr int kWidth = 30;
    std::string line = "\r";
    if (total_ && *total_ > 0) {
      int filled = static_cast<int>(static_cast<double>(done_) / static_cast<double>(*total_) * kWidth);
      filled = std::clamp(filled, 0, kWidth);
      line += "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
      line += format_bytes(done_) + " / " + format_bytes(*total_);
    } else {
      line += format_bytes(done_);
    }
    line += "  " + format_bytes(speed()) + "/s   ";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  bool enabled_;
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_{};
};

int run_fetch(const std::vector<std::string>& argv) {
  const Command& command = commands().at("fetch");
  std::string error;
  auto args = Args::parse(argv, {"base-url", "out", "size", "limit-kbps"}, {}, error);
  if (!args) return usage_error(command, error);
  auto bases = args->values("base-url");
  auto out = args->value("out");
  if (bases.empty()) return usage_error(command, "informe ao menos um --base-url");
  if (!out) return usage_error(command, "informe --out FILE");
  if (args->positional().size() != 1) return usage_error(command, "informe um caminho relativo REL");
  const std::string rel = args->positional().front();
  std::optional<std::uint64_t> size;
  if (auto text = args->value("size")) {
    size = parse_u64(*text);
    if (!size) return usage_error(command, "--size deve ser um numero de bytes");
  }
  std::optional<std::uint32_t> limit;
  if (auto text = args->value("limit-kbps")) {
    auto value = parse_u64(*text);
    if (!value || *value > UINT32_MAX) return usage_error(command, "--limit-kbps deve ser um numero de KiB/s");
    limit = static_cast<std::uint32_t>(*value);
  }

  patchcore::HttpRemote remote(bases, std::string("KelLauncher/") + kel::build::kLauncherVersion);
  remote.set_quick_latest(true);
  remote.set_rate_limit(limit);
  SpeedLine line(::isatty(STDERR_FILENO) == 1, size);
  const patchcore::ProgressFn progress = [&](std::uint64_t n) { line.add(n); };
  auto done = size ? remote.fetch_to_sized(rel, *out, *size, progress) : remote.fetch_to(rel, *out, progress);
  line.finish();
  if (!done) return fail("fetch", done.error().message());
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(*out, ec);
  std::printf("%s: %llu bytes em %.2f s (%s/s)\n", out->c_str(), static_cast<unsigned long long>(ec ? line.done() : bytes),
              line.seconds(), format_bytes(line.speed()).c_str());
  return 0;
}

const CommandRegistration kRegistration({"fetch", "baixa um arquivo do servidor como o launcher", kUsage, run_fetch});

}  // namespace

}  // namespace kelpatch
