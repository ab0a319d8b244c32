#include "patchcore/remote/remote.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "patchcore/fsutil.hpp"
#include "patchcore/paths.hpp"
#include "patchcore/remote/buffered_file.hpp"
#include "patchcore/remote/http.hpp"

namespace patchcore {
namespace {

constexpr std::size_t kPumpBuffer = 64 * 1024;
constexpr std::uint64_t kMaxBody = 64ull * 1024 * 1024;
constexpr milliseconds kBackoffSlice{50};
constexpr milliseconds kDefaultIdle{30'000};
constexpr HttpRemote::Delays kDefaultDelays{milliseconds(500), milliseconds(1000), milliseconds(2000)};
constexpr std::uint32_t kMainConnectSecs = 10;
constexpr std::uint32_t kQuickConnectSecs = 5;
constexpr int kAttempts = 4;
constexpr int kQuickAttempts = 2;

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A string written the way a debug formatter shows it: quoted, with backslash escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Wraps a progress callback so that a retry only reports bytes beyond what
// earlier attempts already reported.
class ProgressMark {
 public:
  explicit ProgressMark(const ProgressFn& out, std::uint64_t already = 0) : out_(out), high_(already) {}
  void begin_attempt() { attempt_ = 0; }
  void add(std::uint64_t n) {
    attempt_ += n;
    if (attempt_ > high_) {
      if (out_) out_(attempt_ - high_);
      high_ = attempt_;
    }
  }

 private:
  const ProgressFn& out_;
  std::uint64_t high_ = 0;
  std::uint64_t attempt_ = 0;
};

std::unexpected<PatchError> io_failure(int err) { return std::unexpected(PatchError(IoError::from_errno(err))); }

}  // namespace

std::string join_url(std::string_view base, std::string_view rel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(base);
  if (!url.ends_with('/')) url += '/';
  for (unsigned char c : rel) {
    if (c == '/' || is_unreserved(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

std::filesystem::path part_path(const std::filesystem::path& path) {
  auto text = path.native();
  text += ".part";
  return std::filesystem::path(std::move(text));
}

Result<void> pump(ByteReader& reader, const ChunkSink& sink, const ProgressFn& progress,
                  const ReadErrorMap& map_error) {
  std::vector<char> buffer(kPumpBuffer);
  while (true) {
    auto got = reader.read(buffer);
    if (!got) {
      if (got.error().kind() == IoKind::Interrupted) continue;
      return std::unexpected(map_error(got.error()));
    }
    if (*got == 0) return {};
    PC_TRY(sink(std::string_view(buffer.data(), *got)));
    if (progress) progress(*got);
  }
}

std::expected<std::size_t, IoError> Take::read(std::span<char> buffer) {
  if (left_ == 0) return 0;
  auto got = inner_.read(buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_))));
  if (got) left_ -= *got;
  return got;
}

Result<void> stream_to_file(ByteReader& reader, const std::filesystem::path& destination, std::uint64_t max_bytes,
                            std::string_view name, const ProgressFn& progress, const ReadErrorMap& map_error) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(PatchError(ec));
  }
  const auto part = part_path(destination);
  auto created = create_fresh(part);
  if (!created) return std::unexpected(PatchError(created.error()));
  UniqueFd fd = std::move(*created);
  auto written = [&]() -> Result<void> {
    BufferedFile file(fd.get());
    // One byte beyond the limit tells a longer body from one of exactly that size.
    Take bounded(reader, max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1);
    std::uint64_t total = 0;
    PC_TRY(pump(bounded, [&](std::string_view chunk) -> Result<void> {
      total += chunk.size();
      if (total > max_bytes) {
        return std::unexpected(PatchError::other("resposta maior que " + std::to_string(max_bytes) + " bytes: " +
                                                 std::string(name)));
      }
      PC_TRY(file.write(chunk));
      return {};
    }, progress, map_error));
    PC_TRY(file.flush());
    PC_TRY(fd.close());
    if (::rename(part.c_str(), destination.c_str()) != 0) return io_failure(errno);
    return {};
  }();
  if (!written) {
    fd = UniqueFd();
    std::filesystem::remove(part, ec);
  }
  return written;
}

std::shared_ptr<PreferredMirror> PREFERRED() {
  static const auto cell = std::make_shared<PreferredMirror>();
  return cell;
}

std::uint32_t part_count(std::uint64_t size) {
  constexpr std::uint64_t kPart = 4ull * 1024 * 1024;
  if (size < kPart) return 1;
  if (size < 8 * kPart) return static_cast<std::uint32_t>(size / kPart);
  return 8;
}

HttpRemote::HttpRemote(std::vector<std::string> bases, std::string user_agent)
    : HttpRemote(std::move(bases), std::move(user_agent), kDefaultIdle, kDefaultDelays, PREFERRED()) {}

HttpRemote::HttpRemote(std::vector<std::string> bases, std::string user_agent, milliseconds idle, Delays delays,
                       std::shared_ptr<PreferredMirror> preferred)
    : bases_(std::move(bases)),
      user_agent_(std::move(user_agent)),
      delays_(delays),
      idle_(idle),
      preferred_(std::move(preferred)),
      agent_(build_agent(user_agent_, idle_, kMainConnectSecs)) {}

std::unique_ptr<HttpRemote> HttpRemote::with_timings(std::vector<std::string> bases, std::string user_agent,
                                                     milliseconds idle, Delays delays) {
  return std::unique_ptr<HttpRemote>(new HttpRemote(std::move(bases), std::move(user_agent), idle, delays,
                                                    std::make_shared<PreferredMirror>()));
}

void HttpRemote::set_quick_latest(bool on) {
  if (on) {
    quick_.emplace(build_agent(user_agent_, idle_, kQuickConnectSecs));
  } else {
    quick_.reset();
  }
}

void HttpRemote::set_rate_limit(std::optional<std::uint32_t> kib_per_second) {
  std::shared_ptr<SharedBucket> bucket;
  if (kib_per_second && *kib_per_second > 0) {
    bucket = std::make_shared<SharedBucket>();
    bucket->bucket = TokenBucket::per_second(static_cast<double>(*kib_per_second) * 1024.0,
                                             std::chrono::steady_clock::now());
  }
  std::lock_guard lock(limiter_mutex_);
  limiter_ = std::move(bucket);
}

std::shared_ptr<SharedBucket> HttpRemote::limiter() const {
  std::lock_guard lock(limiter_mutex_);
  return limiter_;
}

std::vector<std::string> HttpRemote::ordered_bases() const {
  std::optional<std::string> preferred;
  {
    std::lock_guard lock(preferred_->mutex);
    preferred = preferred_->base;
  }
  std::vector<std::string> order = bases_;
  if (preferred) {
    auto it = std::find(order.begin(), order.end(), *preferred);
    if (it != order.end()) std::rotate(order.begin(), it, it + 1);
  }
  return order;
}

bool HttpRemote::wait_backoff(milliseconds delay, const std::atomic<bool>* cancel) const {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    if (cancel && cancel->load()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kBackoffSlice, deadline - now));
  }
}

Result<void> HttpRemote::get_range_until(std::string_view rel_text, std::optional<ByteRange> range,
                                         const std::atomic<bool>* cancel, const ProgressFn& progress,
                                         const Consumer& consume) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  const bool quick = quick_ && rel.text == "latest.json";
  const HttpAgent& agent = quick ? *quick_ : agent_;
  const int attempts = quick ? kQuickAttempts : kAttempts;
  std::vector<std::string> headers;
  if (range) headers.push_back("Range: bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end));

  ProgressMark mark(progress);
  const ProgressFn attempt_progress = [&mark](std::uint64_t n) { mark.add(n); };
  std::optional<PatchError> recorded;
  for (const std::string& base : ordered_bases()) {
    const std::string url = join_url(base, rel.text);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (attempt > 1) wait_backoff(delays_[attempt - 2], cancel);
      if (cancel && cancel->load()) return std::unexpected(PatchError::other("pedaco cancelado"));
      auto response = agent.get(url, headers);
      if (!response) {
        recorded = std::move(response.error());
        continue;
      }
      const int status = response->status();
      if (status == 404) break;
      if (status < 200 || status > 299) {
        recorded = PatchError::network("HTTP " + std::to_string(status) + ": " + url);
        if (status >= 500) continue;
        break;
      }
      if (range) {
        const std::string expected = "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) +
                                     "/" + std::to_string(range->total);
        const std::string received = response->header_text("content-range");
        if (status != 206 || received != expected) {
          return std::unexpected(PatchError::other("leitura parcial recusada em " + url + " (HTTP " +
                                                   std::to_string(status) + ", " + debug_quoted(received) +
                                                   "; esperado " + debug_quoted(expected) + ")"));
        }
      }
      mark.begin_attempt();
      Throttled body(*response, limiter());
      auto consumed = consume(body, attempt_progress);
      if (!consumed) {
        if (consumed.error().is(PatchError::Kind::Network)) {
          recorded = std::move(consumed.error());
          continue;
        }
        return consumed;
      }
      {
        std::lock_guard lock(preferred_->mutex);
        preferred_->base = base;
      }
      return {};
    }
  }
  if (recorded) return std::unexpected(std::move(*recorded));
  return std::unexpected(PatchError::not_found(rel.text));
}

Result<std::string> HttpRemote::fetch(std::string_view rel, const ProgressFn& progress) {
  std::string body;
  PC_TRY(get_range_until(rel, std::nullopt, nullptr, progress, [&](ByteReader& reader, const ProgressFn& report) {
    body.clear();
    auto sink = [&](std::string_view chunk) -> Result<void> {
      if (body.size() + chunk.size() > kMaxBody) {
        auto normalised = safe_rel_path(rel);
        return std::unexpected(PatchError::other("resposta maior que 64 MiB: " +
                                                 (normalised ? normalised->text : std::string(rel))));
      }
      body.append(chunk);
      return {};
    };
    return pump(reader, sink, report, net_err);
  }));
  return body;
}

Result<void> HttpRemote::fetch_to(std::string_view rel_text, const std::filesystem::path& destination,
                                  std::uint64_t max_bytes, const ProgressFn& progress) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  return get_range_until(rel.text, std::nullopt, nullptr, progress, [&](ByteReader& reader, const ProgressFn& report) {
    return stream_to_file(reader, destination, max_bytes, rel.text, report, net_err);
  });
}

Result<std::string> HttpRemote::fetch_range(std::string_view rel_text, std::uint64_t start, std::uint64_t length,
                                            std::uint64_t total) {
  const SafePath rel = PC_TRY(safe_rel_path(rel_text));
  if (length == 0 || start > total || length > total - start) {
    return std::unexpected(PatchError::other("leitura fora de " + rel.text + ": " + std::to_string(start) + "+" +
                                             std::to_string(length) + " de " + std::to_string(total)));
  }
  if (length > kMaxBody) return std::unexpected(PatchError::other("leitura parcial grande demais: " + rel.text));
  std::string bytes;
  const ByteRange range{.start = start, .end = start + length - 1, .total = total};
  PC_TRY(get_range_until(rel.text, range, nullptr, {}, [&](ByteReader& reader, const ProgressFn&) -> Result<void> {
    bytes.assign(length, '\0');
    std::size_t filled = 0;
    while (filled < length) {
      auto got = reader.read(std::span<char>(bytes.data() + filled, length - filled));
      if (!got) {
        if (got.error().kind() == IoKind::Interrupted) continue;
        return std::unexpected(net_err(got.error()));
      }
      if (*got == 0) break;
      filled += *got;
    }
    if (filled < length) return std::unexpected(PatchError::network("leitura parcial incompleta: " + rel.text));
    return {};
  }));
  return bytes;
}

Result<void> HttpRemote::fetch_to_sized(std::string_view rel, const std::filesystem::path& destination,
                                        std::uint64_t size, const ProgressFn& progress) {
  const std::uint32_t parts = parallel_ ? part_count(size) : 1;
  if (parts > 1) return fetch_parts(rel, destination, size, parts, progress);
  return fetch_to(rel, destination, size, progress);
}

}  // namespace patchcore
