#pragma once

#include <pthread.h>

#include <cstdint>

namespace vardek::platform {

// A mutex that hands over in the order it was asked for: a thread that releases it while another waits cannot take
// it again before that one has had it. A holder that loops (release, then at once lock again) cannot keep a waiter
// out, as it can with a plain mutex, where whichever thread runs first takes it. Never throws.
struct FairMutex {
  pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t turn = PTHREAD_COND_INITIALIZER;
  std::uint64_t next_ticket = 0;  // guarded by `guard`, as is `serving`
  std::uint64_t serving = 0;

  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;
  ~FairMutex() {
    pthread_cond_destroy(&turn);
    pthread_mutex_destroy(&guard);
  }

  void lock() noexcept {
    pthread_mutex_lock(&guard);
    const std::uint64_t ticket = next_ticket++;
    while (ticket != serving) pthread_cond_wait(&turn, &guard);
    pthread_mutex_unlock(&guard);
  }

  void unlock() noexcept {
    pthread_mutex_lock(&guard);
    ++serving;
    // Every waiter wakes and the one whose turn it is goes on; a shared record has two holders, so at most one
    // waits. Signalled before `guard` goes, so the mutex is never touched after its next holder may have freed it.
    if (next_ticket != serving) pthread_cond_broadcast(&turn);
    pthread_mutex_unlock(&guard);
  }
};

}  // namespace vardek::platform
