#include "launcher/selfupdate/feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/scan.hpp"
#include "patchcore/text.hpp"
#include "patchcore/url.hpp"

namespace kel::launcher_feed {

namespace fs = std::filesystem;
using patchcore::IoError;

namespace {

constexpr std::size_t kChunkBytes = 128 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(150);

std::string system_text(int err) { return IoError::from_errno(err).message(); }

}  // namespace

std::expected<std::string, std::string> base_url(std::string_view text) {
  auto base = patchcore::url::feed_base(text);
  if (base) return std::move(*base);
  if (base.error() == patchcore::url::FeedBaseError::Malformed) return std::unexpected(std::string(kMalformedFeedText));
  return std::unexpected(std::string(kHttpsOnlyText));
}

std::string status_text(int status) {
  struct Reason {
    int code;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {200, "OK"},          {204, "No Content"},        {206, "Partial Content"}, {301, "Moved Permanently"},
      {302, "Found"},       {304, "Not Modified"},      {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"},      {403, "Forbidden"},       {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"},      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},  {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const Reason& r : kReasons) {
    if (r.code == status) return std::to_string(status) + " " + r.text;
  }
  return std::to_string(status);
}

std::expected<patchcore::HttpResponse, std::string> response(const patchcore::HttpAgent& agent,
                                                             const std::string& url) {
  auto got = agent.get(url);
  if (!got) return std::unexpected("Não foi possível baixar a atualização macOS: " + got.error().detail());
  if (got->status() != 200) {
    return std::unexpected("Atualização macOS indisponível (HTTP " + status_text(got->status()) + ").");
  }
  return std::move(*got);
}

void state(const Sink& sink, Phase phase, std::string text, std::uint64_t done, std::uint64_t total) {
  if (!sink) return;
  sink(Event(StateEv{phase, std::move(text), done, total, 0, std::nullopt}));
}

fs::path digest_path(const fs::path& package) {
  fs::path out = package;
  return out.replace_extension("zip.sha256");
}

std::expected<void, std::string> download(const patchcore::HttpAgent& agent, const std::string& base,
                                          const patchcore::NativeRelease& index, const fs::path& destination,
                                          const Sink& sink) {
  const std::string text = "Baixando launcher macOS…";
  const std::uint64_t size = index.package.size;
  auto body = response(agent, base + index.package.name);
  if (!body) return std::unexpected(body.error());
  patchcore::UniqueFd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return std::unexpected(system_text(errno));
  state(sink, Phase::Downloading, text, 0, size);

  patchcore::Sha256 digest;
  std::vector<char> buffer(kChunkBytes);
  std::uint64_t total = 0;
  auto last_event = std::chrono::steady_clock::now();
  for (;;) {
    // At most size + 1 bytes in all: one byte too many is enough to refuse.
    std::uint64_t room = size + 1 - total;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
    auto n = body->read(std::span<char>(buffer.data(), want));
    if (!n) return std::unexpected("O download macOS foi interrompido: " + n.error().message());
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    if (auto w = patchcore::write_all(file.get(), chunk); !w) return std::unexpected(w.error().message());
    digest.update(chunk);
    total += *n;
    if (total > size) return std::unexpected(std::string("O pacote macOS tem tamanho diferente do publicado."));
    auto now = std::chrono::steady_clock::now();
    if (now - last_event > kProgressEvery) {
      last_event = now;
      state(sink, Phase::Downloading, text, total, size);
    }
  }
  if (::fsync(file.get()) != 0) return std::unexpected(system_text(errno));
  if (auto closed = file.close(); !closed) return std::unexpected(closed.error().message());
  if (total != size || digest.finish_hex() != patchcore::ascii_lower(index.package.sha256)) {
    return std::unexpected(std::string("O pacote baixado não corresponde ao índice macOS assinado."));
  }
  state(sink, Phase::Downloading, "Download macOS concluído.", size, size);

  if (!destination.has_filename()) return std::unexpected(std::string("Nome de pacote inválido"));
  std::string line = index.package.sha256 + "  " + destination.filename().string() + "\n";
  if (auto written = patchcore::write_atomic(digest_path(destination), line); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

std::expected<void, std::string> write_record(const fs::path& path, std::string_view bytes) {
  auto written = [&]() -> std::expected<void, IoError> {
    auto file = PC_TRY(patchcore::TempFile::create_beside(path, 0644));
    PC_TRY(patchcore::write_all(file.fd(), bytes));
    return file.commit(path, patchcore::CommitFlush::Everything);
  }();
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace kel::launcher_feed
