#pragma once

// The request queue between the I/O thread and the endpoint's thread: its lock, its signal and what it holds.

#include <memory>
#include <optional>

#include <pthread.h>

#include "platform/http/answer.hpp"
#include "platform/http/server.hpp"

namespace vardek::platform::http {

// A request, or an answer the library gives itself, waiting its turn on the endpoint's thread.
struct QueuedItem {
  Request request;
  std::optional<Response> own_answer;
};

// The lock between the I/O thread and the endpoint's thread. Both hold it for a few dozen instructions at a time,
// many thousand times a second under load, so a thread that finds it taken spins for a moment before it sleeps:
// putting it to sleep and waking it again costs far more than the wait (glibc's adaptive mutex).
struct QueueMutex {
  pthread_mutex_t native;

  QueueMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&native, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~QueueMutex() { pthread_mutex_destroy(&native); }
  QueueMutex(const QueueMutex&) = delete;
  QueueMutex& operator=(const QueueMutex&) = delete;

  void lock() { pthread_mutex_lock(&native); }
  void unlock() { pthread_mutex_unlock(&native); }
};

// Signalled when a request is queued or the stream ends; waited on with QueueMutex held.
struct QueueSignal {
  pthread_cond_t native = PTHREAD_COND_INITIALIZER;

  QueueSignal() = default;
  ~QueueSignal() { pthread_cond_destroy(&native); }
  QueueSignal(const QueueSignal&) = delete;
  QueueSignal& operator=(const QueueSignal&) = delete;

  void notify_one() { pthread_cond_signal(&native); }
  void notify_all() { pthread_cond_broadcast(&native); }
  void wait(QueueMutex& mutex) { pthread_cond_wait(&native, &mutex.native); }
};

void wake_io_thread(ServerState& state);

void enqueue(ServerState& state, const std::shared_ptr<Connection>& connection, QueuedItem item, bool body_begun);

}  // namespace vardek::platform::http
