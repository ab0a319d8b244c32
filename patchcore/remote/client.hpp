#pragma once
// A GET client for one absolute URL at a time, for the server status poller.

#include <cstdint>
#include <optional>
#include <string>

#include "patchcore/error.hpp"
#include "patchcore/remote/agent.hpp"

namespace patchcore {

// A small GET client for one absolute URL at a time (no mirrors, no retries).
class HttpClient {
 public:
  explicit HttpClient(HttpAgent agent) : agent_(std::move(agent)) {}

  struct Body {
    std::string bytes;
    std::optional<std::string> content_type;  // only when visible ASCII
  };

  // The body of `url`, at most `max_bytes` long (no limit at the largest u64).
  // Errors: Other "URL nao e http(s): {url}" before any request; Network
  // "{url}: {error}" for transport failures; NotFound (url) for 404; Network
  // "HTTP {status}: {url}" for other non-2xx; Other "resposta maior que {max}
  // bytes: {url}" for longer bodies.
  [[nodiscard]] Result<Body> get(const std::string& url, std::uint64_t max_bytes) const;

 private:
  HttpAgent agent_;
};

}  // namespace patchcore
