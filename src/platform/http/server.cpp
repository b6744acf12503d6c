// The I/O thread's loop over epoll, and starting and stopping the server.

#include "platform/http/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/http/listener_internal.hpp"
#include "platform/http/reading_internal.hpp"
#include "platform/http/request_queue_internal.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/http/unsent_output_internal.hpp"

namespace vardek::platform::http {

namespace {

// Bytes held for peers that count as a flood, and what is left of it once it is over.
constexpr std::size_t flood_bytes = 8 * 1024 * 1024;
constexpr std::size_t flood_over_bytes = 1024 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool watch(ServerState& state, int fd, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  return ::epoll_ctl(state.epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool update_interest(ServerState& state, Connection& connection) {
  const std::uint32_t wanted = (connection.io.reading ? EPOLLIN : 0u) | (connection.io.writing ? EPOLLOUT : 0u);
  if (wanted == connection.io.interest) return true;
  if (wanted == 0) {
    ::epoll_ctl(state.epoll_fd, EPOLL_CTL_DEL, connection.fd, nullptr);
    connection.io.interest = 0;
    return true;
  }
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = connection.id;
  const int operation = connection.io.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(state.epoll_fd, operation, connection.fd, &event) != 0) return false;
  connection.io.interest = wanted;
  return true;
}

bool start_reading(ServerState& state, Connection& connection) {
  connection.io.reading = true;
  if (update_interest(state, connection)) return true;
  connection.io.reading = false;
  return false;
}

void stop_reading(ServerState& state, Connection& connection) {
  connection.io.reading = false;
  update_interest(state, connection);
}

namespace {

void take_changes(ServerState& state) {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto ignored = ::read(state.wake_fd, &count, sizeof count);
  std::vector<std::shared_ptr<Connection>> changed;
  {
    const std::scoped_lock hold(state.queue.mutex);
    changed.swap(state.queue.changed);
  }
  for (const auto& connection : changed) settle_connection(state, connection);
}

// Until the next deadline, or for ever when nothing is due: an idle server does not wake.
int wait_timeout_ms(const ServerState& state) {
  if (state.io.next_sweep == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(state.io.next_sweep - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

void on_connection_event(ServerState& state, const std::shared_ptr<Connection>& connection, std::uint32_t events) {
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (connection->io.writing && (failed || (events & EPOLLOUT) != 0)) on_writable(state, connection);
  if (connection->io.phase != Phase::closed && connection->io.reading && (failed || (events & EPOLLIN) != 0)) {
    on_readable(state, connection);
  }
}

// Once what peers held has fallen back after a flood, gives the memory it took back to the system: the allocator
// keeps freed memory for reuse otherwise, and a flood of unfinished heads or unread answers would leave the agent
// tens of megabytes larger for the rest of its life. Costs a look at two totals per round of the loop.
void give_back_memory_after_flood(ServerState& state) {
  const std::size_t held = state.io.input_total + state.unsent_total.load(std::memory_order_relaxed);
  if (held > state.io.held_peak) {
    state.io.held_peak = held;
    return;
  }
  if (state.io.held_peak < flood_bytes || held > flood_over_bytes) return;
  ::malloc_trim(0);
  state.io.held_peak = held;
}

void run_io_loop(ServerState& state) {
  constexpr int max_events = 256;
  epoll_event events[max_events];
  while (!state.stopping) {
    const int count = ::epoll_wait(state.epoll_fd, events, max_events, wait_timeout_ms(state));
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == listen_key) {
        if (state.io.accepting) accept_pending(state);
      } else if (key == wake_key) {
        take_changes(state);
      } else if (const auto found = state.io.connections.find(key); found != state.io.connections.end()) {
        const std::shared_ptr<Connection> connection = found->second;
        on_connection_event(state, connection, events[i].events);
      }
    }
    if (Clock::now() >= state.io.next_sweep || count == 0) sweep(state);
    give_back_memory_after_flood(state);
  }
}

}  // namespace

Server::Server() = default;

Server::Server(Server&&) noexcept = default;

Server& Server::operator=(Server&&) noexcept = default;

Server::~Server() {
  if (!state) return;
  if (state->io_thread_running) {
    state->stopping = true;
    wake_io_thread(*state);
    pthread_join(state->io_thread, nullptr);
  }
  for (auto& [id, connection] : state->io.connections) ::close(connection->fd);
  state->io.connections.clear();
  close_fd(state->listen_fd);
  close_fd(state->epoll_fd);
  close_fd(state->wake_fd);
}

Result<Server> start_server(std::string_view address, ServerLimits limits) {
  Server server;
  server.state = std::make_unique<ServerState>();
  ServerState& state = *server.state;
  state.limits = limits;
  auto listening = open_listening_socket(address, state.port);
  if (!listening) return fail(listening.error());
  state.listen_fd = *listening;
  state.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  state.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state.epoll_fd < 0 || state.wake_fd < 0 || !watch(state, state.listen_fd, listen_key) ||
      !watch(state, state.wake_fd, wake_key)) {
    return fail(os_error(errno));
  }
  // pthread_create reports a refusal (no threads left to this process) as a value; std::thread would throw.
  const int refused = pthread_create(
      &state.io_thread, nullptr,
      [](void* argument) -> void* {
        run_io_loop(*static_cast<ServerState*>(argument));
        return nullptr;
      },
      &state);
  if (refused != 0) return fail(os_error(refused));
  state.io_thread_running = true;
  return server;
}

std::uint16_t local_port(const Server& server) { return server.state->port; }

}  // namespace vardek::platform::http
