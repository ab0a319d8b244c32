#pragma once
// The channel from worker threads to the one thread that waits for their
// messages (progress, results), for the downloads that run on several threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace patchcore {

// An unbounded multi-producer channel with a single receiver; it closes when
// the last sender is dropped.
template <class T>
class Channel {
 public:
  // One producer's handle, registered on construction and dropped with it (or
  // earlier by drop()). send may be called from any thread.
  class Sender {
   public:
    explicit Sender(Channel& channel) : channel_(&channel) { channel.add_sender(); }
    Sender(Sender&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { drop(); }

    // Queues `message`; after drop() it is ignored.
    void send(T message) const {
      if (channel_) channel_->push(std::move(message));
    }
    void drop() {
      if (channel_) std::exchange(channel_, nullptr)->drop_sender();
    }

   private:
    Channel* channel_;
  };

  // The next message in the order sent; nothing once every sender is gone and
  // the queue is empty. Blocks while the queue is empty. One thread only.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

 private:
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) ready_.notify_all();
  }

  void push(T message) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      was_empty = queue_.empty();
      queue_.push_back(std::move(message));
    }
    // The receiver only sleeps on an empty queue: waking it for every message
    // would cost a system call per chunk of a download.
    if (was_empty) ready_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
};

}  // namespace patchcore
