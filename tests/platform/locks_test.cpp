#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/locks.hpp"

namespace vardek::platform {
namespace {

// How many are waiting for it or holding it.
std::uint64_t askers(FairMutex& mutex) {
  pthread_mutex_lock(&mutex.guard);
  const std::uint64_t count = mutex.next_ticket - mutex.serving;
  pthread_mutex_unlock(&mutex.guard);
  return count;
}

TEST(FairMutex, AHolderThatTakesItAgainAtOnceLetsTheWaiterInFirst) {
  FairMutex mutex;
  std::atomic<int> passes = 0;
  std::atomic<bool> waiter_in = false;
  int passes_when_waiter_got_it = -1;
  mutex.lock();
  std::thread waiter([&] {
    const std::scoped_lock hold(mutex);
    passes_when_waiter_got_it = passes;
    waiter_in = true;
  });
  while (askers(mutex) < 2) std::this_thread::yield();
  // The holder ends its pass and starts the next at once, again and again, as long as the waiter is not in.
  ++passes;
  mutex.unlock();
  while (!waiter_in && passes < 1000) {
    const std::scoped_lock next_pass(mutex);
    ++passes;
  }
  waiter.join();
  EXPECT_EQ(passes_when_waiter_got_it, 1);
}

}  // namespace
}  // namespace vardek::platform
