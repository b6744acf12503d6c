// The listening socket, and accepting connections with a pause that grows while the system refuses them.

#include "platform/http/listener_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/reading_internal.hpp"
#include "platform/http/server_internal.hpp"

namespace vardek::platform::http {

namespace {

// The queue length asked of listen; the kernel may cap it.
constexpr int listen_backlog = 128;

// Connections accepted in one go, so that a burst of them does not hold up those already open.
constexpr std::size_t accept_batch = 64;

// The ceiling where pause_accepting's doubling stops.
constexpr auto longest_accept_pause = 1000ms;

// Each error listed here pauses accepting; any other code makes accept_pending end listening for
// good.
bool is_transient_accept_error(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

// A failure to remove the descriptor is ignored.
void unwatch(ServerState& state, int fd) { ::epoll_ctl(state.epoll_fd, EPOLL_CTL_DEL, fd, nullptr); }

// ---- accepting ----

void add_connection(ServerState& state, int fd) {
  // TCP_NODELAY sends small answers without waiting to batch them; a failure to set it is ignored.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Each connection takes the next id, which is its key in the connection map.
  auto connection = std::make_shared<Connection>(fd, state.io.next_id++);
  // When start_reading fails, the connection is never stored and its descriptor is closed here.
  if (!start_reading(state, *connection)) {
    ::close(fd);
    return;
  }
  // The head timeout runs from the moment of acceptance.
  note_deadline(state, *connection, Clock::now() + state.limits.head_timeout);
  state.io.connections.emplace(connection->id, std::move(connection));
}

}  // namespace

// Stops accepting for good: the listen socket is unwatched, listening_failed is set, and the queue
// is marked ended with every waiter woken.
void end_stream(ServerState& state) {
  unwatch(state, state.listen_fd);
  state.io.accepting = false;
  state.io.listening_failed = true;
  {
    const std::scoped_lock hold(state.queue.mutex);
    state.queue.ended = true;
  }
  // Notified after the lock is released; waiters read `ended` under the same mutex.
  state.queue.ready.notify_all();
}

namespace {

// A transient failure (no descriptors or memory left, ...) pauses accepting, for a little longer each time in a row.
void pause_accepting(ServerState& state) {
  unwatch(state, state.listen_fd);
  state.io.accepting = false;
  // The resume time uses the current pause; the doubling below applies to the next one.
  state.io.accept_resume = Clock::now() + state.io.accept_pause;
  state.io.next_sweep = std::min(state.io.next_sweep, state.io.accept_resume);
  // For example, a pause of 400ms becomes 800ms, then 1000ms, and stays there until an accept
  // succeeds.
  state.io.accept_pause = std::min<Clock::duration>(state.io.accept_pause * 2, longest_accept_pause);
}

}  // namespace

void accept_pending(ServerState& state) {
  // At most accept_batch connections per call; the rest wait for the next readiness report.
  for (std::size_t taken = 0; taken < accept_batch; ++taken) {
    const int fd = ::accept4(state.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A success resets the pause to its first length.
      state.io.accept_pause = first_accept_pause;
      add_connection(state, fd);
      continue;
    }
    // No connection is waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (is_transient_accept_error(errno)) {
      pause_accepting(state);
    } else {
      end_stream(state);
    }
    return;
  }
}

namespace {

Result<addrinfo*> resolve(std::string_view address) {
  // The last colon splits host from port, so "[::1]:8080" gives host "::1" once the brackets are
  // stripped.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(invalid_data("invalid socket address"));
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // AI_NUMERICSERV accepts only a numeric port; every resolution failure gets the same message.
  if (port.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return fail(invalid_data("invalid socket address"));
  }
  return found;
}

}  // namespace

Result<int> open_listening_socket(std::string_view address, std::uint16_t& port) {
  auto found = resolve(address);
  if (!found) return fail(found.error());
  // Only the first address found is used.
  const addrinfo* info = *found;
  const int fd = ::socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int code = errno;
    ::freeaddrinfo(*found);
    return fail(os_error(code));
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = ::bind(fd, info->ai_addr, info->ai_addrlen) == 0 && ::listen(fd, listen_backlog) == 0;
  // errno is saved before freeaddrinfo and close; it means something only when bound is false.
  const int code = errno;
  ::freeaddrinfo(*found);
  if (!bound) {
    ::close(fd);
    return fail(os_error(code));
  }
  // The bound port is read back, so an address with port 0 reports the port the system chose.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  // For any other address family, `port` keeps its value.
  if (local.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  return fd;
}

}  // namespace vardek::platform::http
