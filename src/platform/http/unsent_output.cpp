// A connection's unsent output: the endpoint writes what the socket takes and leaves the rest to the I/O thread.

#include "platform/http/unsent_output_internal.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "platform/http/reading_internal.hpp"
#include "platform/http/server_internal.hpp"

namespace vardek::platform::http {

namespace {

bool means_peer_gone(int code) {
  return code == EPIPE || code == ECONNRESET || code == ECONNABORTED || code == ECONNREFUSED;
}

}  // namespace

namespace {

// Empties the unsent bytes, giving back their buffer. Called with output.mutex held.
void clear_unsent(Connection::Output& output) {
  std::string().swap(output.unsent);
  output.unsent_from = 0;
  output.unsent_waiting.store(false, std::memory_order_release);
}

}  // namespace

void drop_unsent(ServerState& state, Connection& connection) {
  const std::scoped_lock hold(connection.output.mutex);
  state.unsent_total.fetch_sub(connection.output.unsent.size() - connection.output.unsent_from,
                               std::memory_order_relaxed);
  clear_unsent(connection.output);
}

bool has_unsent(const Connection& connection) {
  return connection.output.unsent_waiting.load(std::memory_order_acquire);
}

namespace {

// ---- sending what the socket takes, and what the endpoint left unsent ----

// Sends what the socket takes now; the rest of `bytes` is what it did not take.
WriteResult send_what_fits(int fd, std::string_view& bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (means_peer_gone(errno)) return {WriteOutcome::gone, errno};
    return {WriteOutcome::failed, errno};
  }
  return {};
}

enum class FlushOutcome { done, pending, broken };

// Sends what the socket takes of the connection's unsent bytes.
FlushOutcome flush_unsent(ServerState& state, Connection& connection) {
  const std::scoped_lock hold(connection.output.mutex);
  std::string_view rest = std::string_view(connection.output.unsent).substr(connection.output.unsent_from);
  const std::size_t before = rest.size();
  const WriteResult sent = send_what_fits(connection.fd, rest);
  if (const std::size_t taken = before - rest.size(); taken > 0) {
    connection.output.unsent_from += taken;
    state.unsent_total.fetch_sub(taken, std::memory_order_relaxed);
    connection.output.unsent_progress = Clock::now();
  }
  if (sent.outcome != WriteOutcome::written) return FlushOutcome::broken;  // gone, or no longer writable
  if (!rest.empty()) return FlushOutcome::pending;
  clear_unsent(connection.output);
  return FlushOutcome::done;
}

}  // namespace

void on_writable(ServerState& state, const std::shared_ptr<Connection>& connection) {
  switch (flush_unsent(state, *connection)) {
    case FlushOutcome::pending: return;
    case FlushOutcome::broken: abandon(state, *connection); return;
    case FlushOutcome::done: settle_connection(state, connection); return;
  }
}

// ---- writing, on the endpoint's thread ----

WriteResult write_answer(ServerState& state, const Request& request, const Response& response) {
  const std::string bytes = format_answer(response, request.context, format_http_date(std::time(nullptr)));
  Connection& connection = *request.connection;
  const std::scoped_lock hold(connection.output.mutex);
  std::string_view rest = bytes;
  const bool queue_empty = connection.output.unsent.empty();
  if (queue_empty) {
    const WriteResult sent = send_what_fits(connection.fd, rest);
    if (sent.outcome != WriteOutcome::written || rest.empty()) return sent;
  }
  const std::size_t total = state.unsent_total.fetch_add(rest.size(), std::memory_order_relaxed) + rest.size();
  if (total > state.limits.max_unsent_total) {
    state.unsent_total.fetch_sub(rest.size(), std::memory_order_relaxed);
    return {WriteOutcome::gone, 0};
  }
  if (queue_empty) connection.output.unsent_progress = Clock::now();
  connection.output.unsent.append(rest);
  connection.output.unsent_waiting.store(true, std::memory_order_release);
  return {WriteOutcome::written, 0, queue_empty};
}

}  // namespace vardek::platform::http
