// kelpatch fetch: one server file through the launcher's own HTTP remote, to
// check a mirror from the operator's side.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "patchcore/remote/http_remote.hpp"
#include "patchcore/user_agent.hpp"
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
    "  --size N          tamanho esperado em bytes: arquivos grandes vem em partes paralelas;\n"
    "                    sem --size aceita no maximo 4 GiB\n"
    "  --limit-kbps K    limite de download em KiB/s (0 = sem limite)\n"
    "Em um terminal mostra uma barra de progresso com a velocidade.\n";

// The whole text must be one decimal number within 64 bits. An empty text, a sign, or a suffix as
// in "10M" gives nullopt, which the caller reports as wrong usage.
std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Checks all options before touching the network, downloads through HttpRemote with a progress
// bar, then compares and reports the size. Wrong usage returns 2, a failed or wrong-sized download
// 1.
int run_fetch(const std::vector<std::string>& argv) {
  // at() throws for an unknown name, so this text must match the name in kRegistration below.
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
  // Stays empty without --size, which is different from a given 0: whether it is set, not its
  // value, selects the download method below.
  std::optional<std::uint64_t> size;
  if (auto text = args->value("size")) {
    size = parse_u64(*text);
    if (!size) return usage_error(command, "--size deve ser um numero de bytes");
  }
  std::optional<std::uint32_t> limit;
  if (auto text = args->value("limit-kbps")) {
    auto value = parse_u64(*text);
    // Parsed as 64 bits and then range-checked, because the cast alone would cut 4294967296 down
    // to 0, and 0 means no limit.
    if (!value || *value > UINT32_MAX) return usage_error(command, "--limit-kbps deve ser um numero de KiB/s");
    limit = static_cast<std::uint32_t>(*value);
  }

  patchcore::HttpRemote remote(bases, patchcore::launcher_user_agent());
  remote.set_quick_latest(true);
  remote.set_rate_limit(limit);
  ProgressBar bar(ProgressBar::stderr_is_terminal());
  // Zero stands in for a total that is not known.
  bar.start(rel, size.value_or(0), ProgressBar::Units::Bytes);
  std::uint64_t received = 0;
  const auto started = std::chrono::steady_clock::now();
  // The callback receives the bytes that arrived since its last call, not a running total, so both
  // the counter and the bar add them up.
  const patchcore::ProgressFn progress = [&](std::uint64_t n) {
    received += n;
    bar.advance(n);
  };
  // With a size the remote is told how many bytes to expect; without one the download is held to
  // kMaxUnsizedDownload instead.
  auto done = size ? remote.fetch_to_sized(rel, *out, *size, progress)
                   : remote.fetch_to(rel, *out, patchcore::kMaxUnsizedDownload, progress);
  // Closes the bar before the error or the report is printed, so neither shares its line.
  bar.finish();
  if (!done) return fail(done.error().message());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(*out, ec);
  // Compared only when a size was given and the file's size could be read; a failed file_size call
  // does not turn a finished download into an error.
  if (size && !ec && bytes != *size) {
    return fail("recebidos " + std::to_string(bytes) + " bytes, esperados " + std::to_string(*size));
  }
  // Average over the whole call, retries and waits included: 8000000 bytes in 4 s give 2000000 a
  // second. The test avoids dividing by zero if the clock has not moved.
  const auto speed = seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(received) / seconds) : received;
  // Reports the size on disk, falling back to the counted bytes when that size cannot be read.
  std::printf("%s: %llu bytes em %.2f s (%s/s)\n", out->c_str(), static_cast<unsigned long long>(ec ? received : bytes),
              seconds, format_bytes(speed).c_str());
  return 0;
}

const CommandRegistration kRegistration({"fetch", "baixa um arquivo do servidor como o launcher", kUsage, run_fetch});

}  // namespace

}  // namespace kelpatch
