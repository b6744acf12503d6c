#pragma once

// A connection's and the server's state, grouped by who may touch them, and the I/O thread's epoll registrations.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>

#include "platform/http/parser.hpp"
#include "platform/http/request_queue_internal.hpp"
#include "platform/http/server.hpp"

namespace vardek::platform::http {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How far a connection has got. The I/O thread alone reads and changes it.
enum class Phase {
  head,        // waiting for (the rest of) a request head
  body,        // throwing away a request body
  discarding,  // no further request will be taken: everything read is dropped
  lingering,   // our side is shut down; late bytes are read and dropped until the peer closes
  closed,
};

struct Connection {
  // Where the connection's answers stand, for both threads. Guarded by ServerState::queue.mutex.
  struct Queue {
    std::size_t unanswered = 0;      // queued or being answered
    std::uint64_t bodies_begun = 0;  // the last request with some of its body arrived, or with none to come
    bool gone = false;               // no further answer is written: the rest of its queue is skipped
    bool close_requested = false;    // close once every queued answer is written
    bool abandoned = false;          // close at once, dropping what is unsent, once no answer is being written
    Clock::time_point idle_since;    // when the last outstanding answer was handed over
  };

  // Answer bytes the socket has not taken yet. Only the endpoint's thread adds to them; once there are any, only the
  // I/O thread sends them, and the endpoint's next answer goes behind them. Guarded by `mutex`.
  struct Output {
    std::mutex mutex;
    std::string unsent;
    std::size_t unsent_from = 0;        // bytes of `unsent` already taken
    Clock::time_point unsent_progress;  // when the peer last took some of them
    // Whether `unsent` holds bytes, set and cleared under `mutex` and read without it: the I/O thread asks before
    // every request it takes from a pipeline, and the endpoint holds the lock across its send().
    std::atomic<bool> unsent_waiting = false;
  };

  // The I/O thread's own.
  struct Io {
    Phase phase = Phase::head;
    std::uint32_t interest = 0;  // the epoll events it is registered for
    bool reading = false;        // wants EPOLLIN
    bool writing = false;        // wants EPOLLOUT: unsent bytes are waiting
    bool peer_done = false;      // the peer has closed its side or reset the connection
    std::string input;
    std::size_t input_counted = 0;  // what of ServerState::io.input_total is this connection's
    bool requests_waiting = false;  // `input` may hold whole requests, not taken while no further one may be
    std::size_t checked = 0;        // bytes of `input` through the last head line already looked at
    BodyDiscard body;
    std::uint64_t body_sequence = 0;
    bool body_begun = false;  // some of the current body has arrived
    std::uint64_t last_sequence = 0;
    Clock::time_point deadline;
    Clock::time_point linger_ends_by;
    // A "100-continue" request none of whose body has come yet, held back until its first byte or `held_until`.
    std::optional<QueuedItem> held;
    Clock::time_point held_until;
  };

  Connection(int socket, std::uint64_t key) : fd(socket), id(key) {}

  const int fd;
  const std::uint64_t id;
  Queue queue;
  Output output;
  Io io;
};

constexpr std::uint64_t listen_key = 0;
constexpr std::uint64_t wake_key = 1;

constexpr auto first_accept_pause = 5ms;

struct ServerState {
  // Between the I/O thread and the endpoint's thread. Guarded by `mutex`.
  struct Queue {
    QueueMutex mutex;
    QueueSignal ready;
    std::deque<QueuedItem> items;
    std::atomic<std::size_t> queued = 0;               // its length, written under mutex, read without it
    std::vector<std::shared_ptr<Connection>> changed;  // connections the I/O thread must look at
    bool ended = false;                                // the listening socket has failed
  };

  // The endpoint's thread's own.
  struct Endpoint {
    bool requests_come_soon = true;  // whether the last request came soon after the answer before it
  };

  // The I/O thread's own.
  struct Io {
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::size_t input_total = 0;  // what the input buffers of all connections hold past their last whole request
    // The connections that count towards input_total, by what they count and then by id.
    std::set<std::pair<std::size_t, std::uint64_t>> input_holders;
    std::size_t held_peak = 0;  // the most bytes held for peers (input and unsent) since memory was last given back
    std::uint64_t next_id = 2;
    bool accepting = true;
    bool listening_failed = false;
    Clock::duration accept_pause = first_accept_pause;
    Clock::time_point accept_resume;
    Clock::time_point next_sweep = Clock::time_point::max();
  };

  // Set by start_server before the I/O thread starts, and only read while it runs.
  ServerLimits limits;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  pthread_t io_thread{};
  bool io_thread_running = false;

  // Any thread's, without a lock.
  std::atomic<bool> stopping = false;
  std::atomic<std::size_t> unsent_total = 0;  // unsent answer bytes of all connections

  Queue queue;
  Endpoint endpoint;
  Io io;
};

bool watch(ServerState& state, int fd, std::uint64_t key);

// Registers the connection for what it wants now: reading, writing, both or neither. False when epoll refuses.
bool update_interest(ServerState& state, Connection& connection);

bool start_reading(ServerState& state, Connection& connection);

void stop_reading(ServerState& state, Connection& connection);

}  // namespace vardek::platform::http
