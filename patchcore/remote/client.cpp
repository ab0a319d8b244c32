/*
 * Fetches one URL into memory with a single agent request: the scheme is checked before anything
 * is sent, and the status, which the agent passes through unjudged, before the body is read in
 * chunks.
 */
#include "patchcore/remote/client.hpp"

#include <vector>

#include "patchcore/url.hpp"

namespace patchcore {

Result<HttpClient::Body> HttpClient::get(const std::string& url, std::uint64_t max_bytes) const {
  if (url::http_scheme_size(url) == 0) {
    return std::unexpected(PatchError::other("URL nao e http(s): " + url));
  }
  auto response = PC_TRY(agent_.get(url));
  int status = response.status();
  if (status == 404) return std::unexpected(PatchError::not_found(url + " (HTTP 404)"));
  if (status < 200 || status > 299) {
    return std::unexpected(PatchError::network("HTTP " + std::to_string(status) + ": " + url));
  }
  Body body;
  if (auto type = response.header("content-type"); type && is_header_text(*type)) body.content_type = *type;
  const bool unlimited = max_bytes == UINT64_MAX;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto got = response.read(buffer);
    if (!got) return std::unexpected(net_err(got.error()));
    if (*got == 0) break;
    body.bytes.append(buffer.data(), *got);
    // Checked after the append, so a body of exactly max_bytes passes, and the string can outgrow
    // the limit by at most one 64 KiB chunk before the call fails.
    if (!unlimited && body.bytes.size() > max_bytes) {
      return std::unexpected(response_too_large(max_bytes, url));
    }
  }
  return body;
}

}  // namespace patchcore
