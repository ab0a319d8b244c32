/*
 * Checks the queue that carries events from other threads to the main loop. Posting stores an
 * event and calls the wake-up function, and deliver() later hands what is queued to the handler on
 * the calling thread. The tests cover order per sender, posting and closing from inside the
 * handler, and silence after close.
 */
#include "launcher/shell/event_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kel {
namespace {

// A proxy whose wake-ups are counted; deliver() is called by the test itself,
// as the main loop would.
struct Harness {
  std::atomic<int> wakes{0};
  // Must stay below wakes, because members are built in declaration order and the callback
  // increments that counter through this.
  EventLoopProxyPtr proxy = EventLoopProxy::create([this](auto) { ++wakes; });
};

TEST(EventLoopProxy, DeliversInPostingOrderPerSender) {
  Harness h;
  std::vector<std::pair<int, std::uint64_t>> seen;
  h.proxy->set_handler([&](UserEvent e) {
    // The event is used as a carrier here: total holds the sender's number and done its running
    // index.
    const auto& state = *std::get<user_event::Emit>(e).event.get<StateEv>();
    seen.emplace_back(static_cast<int>(state.total), state.done);
  });
  constexpr int kSenders = 4;
  constexpr std::uint64_t kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      EventSink sink = make_event_sink(h.proxy);
      for (std::uint64_t i = 0; i < kEach; ++i) sink(StateEv{Phase::Downloading, "", i, std::uint64_t(s), 0, {}});
    });
  }
  for (auto& t : senders) t.join();
  // The handler runs here on the test's thread, after the joins, so seen needs no lock.
  h.proxy->deliver();
  ASSERT_EQ(seen.size(), kSenders * kEach);
  // One wake-up per post, 4 * 500 = 2000, even though nothing was delivered in between.
  EXPECT_EQ(h.wakes.load(), int(kSenders * kEach));
  std::vector<std::uint64_t> next(kSenders, 0);
  // Senders may interleave freely, but the indexes of one sender must come out as 0, 1, 2 and so
  // on.
  for (auto [sender, done] : seen) EXPECT_EQ(done, next[sender]++);
}

TEST(EventLoopProxy, HandlerMayPostAndEndTheLoop) {
  Harness h;
  std::vector<int> order;
  h.proxy->set_handler([&](UserEvent e) {
    if (std::holds_alternative<user_event::PageLoad>(e)) {
      order.push_back(1);
      h.proxy->post(user_event::GameExited{});  // handled in the same delivery, after
    } else if (std::holds_alternative<user_event::GameExited>(e)) {
      order.push_back(2);
      h.proxy->close();  // the loop ends while delivering
    } else {
      order.push_back(3);
    }
  });
  h.proxy->post(user_event::PageLoad{true});
  h.proxy->post(user_event::CloseRequested{});
  h.proxy->deliver();
  // GameExited was posted while PageLoad was being handled, so it queues behind CloseRequested: 1,
  // 3, then 2.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
  int wakes = h.wakes.load();
  h.proxy->post(user_event::CloseCheck{});  // dropped silently after close
  h.proxy->deliver();
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(h.wakes.load(), wakes);
}

}  // namespace
}  // namespace kel
