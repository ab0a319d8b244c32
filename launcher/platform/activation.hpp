#pragma once
// Bringing the running launcher to the front from a second launcher. The first
// listens on a local socket in the profile directory (owner-only, and only
// peers of the same user are heard); the only request it understands is
// kActivateRequest, which raises its window.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kel::platform {

inline constexpr std::string_view kActivationSocketName = "launcher-activate.sock";
inline constexpr std::string_view kActivateRequest = "activate\n";

class ActivationServer {
 public:
  // Listens at `socket_path` (replacing a stale socket) and runs `on_activate`
  // on the main thread for every valid request. Main thread; the main loop
  // serves the socket.
  static std::expected<std::unique_ptr<ActivationServer>, std::string> listen(const std::filesystem::path& socket_path,
                                                                            std::function<void()> on_activate);
  ~ActivationServer();
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;

  struct Impl;

 private:
  explicit ActivationServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks the launcher listening at `socket_path` to come to the front. Retries
// for a moment while the other launcher has not started listening yet; true
// when the request was delivered.
bool request_activation(const std::filesystem::path& socket_path);

}  // namespace kel::platform
