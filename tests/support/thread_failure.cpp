/*
 * Replaces pthread_create for the whole executable and, while armed, counts down the permitted
 * starts before refusing the rest with EAGAIN.
 */
#include "tests/support/thread_failure.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace kel::test {
namespace {

std::atomic<bool> armed{false};
std::atomic<long> left{0};
std::atomic<std::size_t> refused_count{0};

}  // namespace

ThreadStartFailure::ThreadStartFailure(std::size_t allowed) {
  left = static_cast<long>(allowed);
  refused_count = 0;
  // Armed last, so no start is counted against a half-set budget.
  armed = true;
}

ThreadStartFailure::~ThreadStartFailure() { armed = false; }

std::size_t ThreadStartFailure::refused() const { return refused_count.load(); }

}  // namespace kel::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  // fetch_sub returns the old value: with 2 allowed, starts see 2, 1, then 0, which is refused.
  if (kel::test::armed.load() && kel::test::left.fetch_sub(1) <= 0) {
    ++kel::test::refused_count;
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}
