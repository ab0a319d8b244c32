/*
 * Carries events from any thread to the main thread: post() appends under the mutex and then calls
 * the wake function, and deliver() pops the events and runs the handler on them one at a time.
 * After close() a post does nothing.
 */
#include "launcher/shell/event_loop.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

namespace kel {

void EventLoopProxy::post(UserEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(event));
  }
  // Called with the lock released, so a wake that ran deliver() at once would not deadlock on
  // mutex_.
  wake_(shared_from_this());
}

void EventLoopProxy::deliver() {
  while (true) {
    std::optional<UserEvent> event;
    std::function<void(UserEvent)> handler;
    {
      std::lock_guard lock(mutex_);
      // Tested again for each event, so a close() inside the handler stops the remaining
      // deliveries.
      if (closed_ || queue_.empty() || !handler_) return;
      event.emplace(std::move(queue_.front()));
      queue_.pop_front();
      // A copy: the handler may end the loop, which clears handler_.
      handler = handler_;
    }
    // Handled outside the lock: a handler may post again.
    handler(std::move(*event));
  }
}

void EventLoopProxy::set_handler(std::function<void(UserEvent)> handler) { handler_ = std::move(handler); }

void EventLoopProxy::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
  handler_ = nullptr;
}

EventSink make_event_sink(EventLoopProxyPtr proxy) {
  return [proxy = std::move(proxy)](Event event) { proxy->post(user_event::Emit{std::move(event)}); };
}

void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace kel
