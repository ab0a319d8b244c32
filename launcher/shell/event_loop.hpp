#pragma once
// The main loop's message queue. Workers never touch the window or the page:
// they post a UserEvent, which wakes the main thread, and the main thread
// handles the events one by one in posting order.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "launcher/shell/ipc.hpp"

namespace kel {

namespace user_event {
// An event for the page, from any service.
struct Emit {
  Event event;
};
// A command the page sent through the message bridge.
struct Command {
  kel::Command command;
};
// The page started (false) or finished (true) loading.
struct PageLoad {
  bool finished = false;
};
// An update job ended in this phase.
struct JobFinished {
  Phase phase = Phase::Ready;
};
// The close-deferral timer fired.
struct CloseCheck {};
// The game that the launcher started has exited.
struct GameExited {};
// The demo exit timer asks the launcher to close.
struct CloseRequested {};
}  // namespace user_event

using UserEvent = std::variant<user_event::Emit, user_event::Command, user_event::PageLoad, user_event::JobFinished,
                               user_event::CloseCheck, user_event::GameExited, user_event::CloseRequested>;

// The posting side of the main loop, shared by every thread. The queue is
// unbounded and keeps posting order; posting never blocks on the main thread.
class EventLoopProxy : public std::enable_shared_from_this<EventLoopProxy> {
 public:
  // Called after every post, from the posting thread, with the proxy; it must
  // make the main loop call deliver() soon.
  using Wake = std::function<void(std::shared_ptr<EventLoopProxy>)>;

  // Always held by a shared pointer (posting hands the proxy to `wake`).
  static std::shared_ptr<EventLoopProxy> create(Wake wake) {
    return std::shared_ptr<EventLoopProxy>(new EventLoopProxy(std::move(wake)));
  }

  // Queues the event; after close() it is dropped silently. Any thread.
  void post(UserEvent event);

  // Hands every queued event, in order, to `handler`. Main thread.
  void deliver();

  // Sets the main-thread handler that deliver() feeds. Main thread.
  void set_handler(std::function<void(UserEvent)> handler);

  // The loop has ended: later posts are dropped and queued events discarded.
  void close();

 private:
  explicit EventLoopProxy(Wake wake) : wake_(std::move(wake)) {}

  Wake wake_;
  std::mutex mutex_;
  std::deque<UserEvent> queue_;
  bool closed_ = false;
  std::function<void(UserEvent)> handler_;  // main thread only
};

using EventLoopProxyPtr = std::shared_ptr<EventLoopProxy>;

// The event sink every service receives: a copyable, thread-safe function that
// posts Emit(event) to the main loop.
using EventSink = std::function<void(Event)>;

EventSink make_event_sink(EventLoopProxyPtr proxy);

// Starts a worker thread that is never joined (it ends with the process).
// Failing to start one is fatal: "failed to spawn thread".
void spawn_detached(std::function<void()> body);

}  // namespace kel
