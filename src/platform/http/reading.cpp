// The I/O thread's reading of a connection: its phases, bodies, continue hold, lingering, abandoning and timers.

#include "platform/http/reading_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/listener_internal.hpp"
#include "platform/http/unsent_output_internal.hpp"

namespace vardek::platform::http {

namespace {

// Bytes read from one connection per readiness event, so one fast peer cannot starve the others: a connection that
// becomes ready waits for one such read of every connection ready before it.
constexpr std::size_t read_chunk = 16 * 1024;

constexpr std::string_view version_not_supported_text = "This server only supports HTTP versions 1.0 and 1.1";

}  // namespace

void note_deadline(ServerState& state, Connection& connection, Clock::time_point deadline) {
  connection.io.deadline = deadline;
  state.io.next_sweep = std::min(state.io.next_sweep, deadline);
}

namespace {

// What of the connection's input a peer holds unfinished: its buffer past the last whole request head in it. Whole
// requests wait in the buffer only while the connection may take no further request, and only what the reads before
// that brought; an unfinished head is what a peer can grow up to the head bound and keep there.
std::size_t unfinished_input(const Connection& connection) {
  if (connection.io.input.empty()) return 0;
  std::size_t whole = 0;
  if (connection.io.requests_waiting) {
    const std::size_t end = connection.io.input.rfind("\r\n\r\n");
    if (end != std::string::npos) whole = end + 4;
  }
  if (whole == connection.io.input.size()) return 0;
  return connection.io.input.capacity() - whole;
}

// Keeps ServerState::io.input_total, and the connections ordered by what they count of it, in line with the input
// buffers. An emptied buffer is given back, so an idle connection holds none.
void count_input(ServerState& state, Connection& connection) {
  if (connection.io.input.empty()) std::string().swap(connection.io.input);
  const std::size_t now_held = unfinished_input(connection);
  if (now_held == connection.io.input_counted) return;
  if (connection.io.input_counted != 0) state.io.input_holders.erase({connection.io.input_counted, connection.id});
  if (now_held != 0) state.io.input_holders.insert({now_held, connection.id});
  state.io.input_total = state.io.input_total - connection.io.input_counted + now_held;
  connection.io.input_counted = now_held;
}

void drop_input(ServerState& state, Connection& connection) {
  connection.io.input.clear();
  count_input(state, connection);
}

// Whether no answer of the connection is queued, being written or unsent: only then may its socket be closed, as
// the endpoint's thread may still write to it before.
bool fully_answered(ServerState& state, Connection& connection) {
  {
    const std::scoped_lock hold(state.queue.mutex);
    if (connection.queue.unanswered != 0) return false;
  }
  return !has_unsent(connection);
}

// ---- closing ----

void close_now(ServerState& state, Connection& connection) {
  connection.io.reading = false;
  connection.io.writing = false;
  update_interest(state, connection);
  ::close(connection.fd);
  connection.io.phase = Phase::closed;
  connection.io.held.reset();
  drop_input(state, connection);
  drop_unsent(state, connection);
  state.io.connections.erase(connection.id);  // may drop the last owner: touch nothing after this
}

// Shuts our side down first and keeps reading while bytes still come from the peer, so that they do not turn our
// close into a reset that could destroy the answers it has not read yet.
void close_gracefully(ServerState& state, Connection& connection) {
  if (connection.io.peer_done) {
    close_now(state, connection);
    return;
  }
  ::shutdown(connection.fd, SHUT_WR);
  connection.io.phase = Phase::lingering;
  drop_input(state, connection);
  start_reading(state, connection);
  const auto now = Clock::now();
  connection.io.linger_ends_by = now + state.limits.linger_total;
  note_deadline(state, connection, std::min(now + state.limits.linger_timeout, connection.io.linger_ends_by));
}

// Closes now if no answer is outstanding, otherwise once the last one has gone out.
void close_when_answered(ServerState& state, Connection& connection) {
  {
    const std::scoped_lock hold(state.queue.mutex);
    connection.queue.close_requested = true;
  }
  if (fully_answered(state, connection)) close_gracefully(state, connection);
}

}  // namespace

void abandon(ServerState& state, Connection& connection) {
  bool idle = false;
  {
    const std::scoped_lock hold(state.queue.mutex);
    connection.queue.gone = true;
    connection.queue.close_requested = true;
    connection.queue.abandoned = true;
    idle = connection.queue.unanswered == 0;
  }
  drop_unsent(state, connection);
  if (idle) {
    close_now(state, connection);
    return;
  }
  ::shutdown(connection.fd, SHUT_RDWR);
  connection.io.phase = Phase::discarding;
  connection.io.held.reset();
  connection.io.reading = false;
  connection.io.writing = false;
  update_interest(state, connection);
  drop_input(state, connection);
}

namespace {

// No further request will be taken from the connection: what is buffered and what comes later is dropped.
void start_discarding(ServerState& state, Connection& connection) {
  connection.io.phase = Phase::discarding;
  drop_input(state, connection);
}

// ---- queueing ----

// Hands over a held "100-continue" request, saying whether its body has begun.
void release_held(ServerState& state, const std::shared_ptr<Connection>& connection, bool body_begun) {
  if (!connection->io.held) return;
  QueuedItem item = std::move(*connection->io.held);
  connection->io.held.reset();
  enqueue(state, connection, std::move(item), body_begun);
}

// Notes that bytes of the current body have come, once per body, and restarts the bound on a body that stops.
void note_body_bytes(ServerState& state, const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  if (c.io.input.empty()) return;
  note_deadline(state, c, Clock::now() + state.limits.head_timeout);
  if (c.io.body_begun) return;
  c.io.body_begun = true;
  if (c.io.held) {
    release_held(state, connection, true);
    return;
  }
  const std::scoped_lock hold(state.queue.mutex);
  c.queue.bodies_begun = c.io.body_sequence;
}

Request make_request(const std::shared_ptr<Connection>& connection, const RequestHead& head, bool keep_open) {
  Request request;
  request.connection = connection;
  request.sequence = ++connection->io.last_sequence;
  request.method = std::string(head.method);
  request.target = std::string(head.target);
  request.context = answer_context(head);
  request.keep_open = keep_open;
  request.expects_continue = head.expects_continue;
  return request;
}

Response empty_response(int status) {
  Response response;
  response.status = status;
  return response;
}

Response version_not_supported_response() {
  Response response = text_response(std::string(version_not_supported_text));
  set_status(response, 505);
  return response;
}

// A 400 or 417 the library answers itself; the connection closes after it.
void enqueue_refusal(ServerState& state, const std::shared_ptr<Connection>& connection, int status,
                     HttpVersion version) {
  RequestHead head;
  head.version = version;
  QueuedItem item{make_request(connection, head, false), empty_response(status)};
  enqueue(state, connection, std::move(item), true);
  start_discarding(state, *connection);
}

// Queues the request (or the library's own 505) whose head takes the first `used` bytes of the input, and sets up
// reading its body. What of the body has already arrived is thrown away first, and the request is queued saying
// whether any of it has. A client that asked "100-continue" may send its body right after its head or never: such
// a request with none of its body here yet is held back until the body's first byte or for `continue_hold`, and one
// whose body has not begun by its answer has its connection closed after that answer, since what the client sends
// next could not be told from the body.
void enqueue_head(ServerState& state, const std::shared_ptr<Connection>& connection, const HeadParse& parse,
                  std::size_t used) {
  Connection& c = *connection;
  RequestHead head = parse.head;
  const bool keep_open = keeps_connection_open(head);
  std::optional<Response> own_answer;
  if (parse.outcome == HeadOutcome::version_not_supported) {
    own_answer = version_not_supported_response();
    head.version = {1, 1};
  }
  c.io.body = start_body(head.body);
  QueuedItem item{make_request(connection, head, keep_open), std::move(own_answer)};  // copies out of the input
  c.io.body_sequence = item.request.sequence;
  c.io.checked = 0;
  if (!keep_open) {
    start_discarding(state, c);
    enqueue(state, connection, std::move(item), true);  // it closes after its answer whatever its body does
    return;
  }
  c.io.input.erase(0, used);
  BodyProgress progress = BodyProgress::done;
  c.io.body_begun = c.io.body.stage == BodyDiscard::Stage::done || !c.io.input.empty();
  if (c.io.body.stage != BodyDiscard::Stage::done) {
    const BodyStep step = discard_body(c.io.body, c.io.input);
    c.io.input.erase(0, step.used);
    progress = step.progress;
  }
  if (!c.io.body_begun && item.request.expects_continue) {
    c.io.held = std::move(item);
    c.io.held_until = Clock::now() + state.limits.continue_hold;
    state.io.next_sweep = std::min(state.io.next_sweep, c.io.held_until);
  } else {
    enqueue(state, connection, std::move(item), c.io.body_begun);
  }
  switch (progress) {
    case BodyProgress::done: c.io.phase = Phase::head; break;
    case BodyProgress::need_more:
      c.io.phase = Phase::body;
      note_deadline(state, c, Clock::now() + state.limits.head_timeout);
      break;
    case BodyProgress::invalid:
      start_discarding(state, c);
      close_when_answered(state, c);
      break;
  }
}

// Whether a further request of the connection may be taken now: not while its answers wait at the bound of
// unanswered requests, nor while the peer has not taken all of the answers it has been sent.
bool may_take_request(ServerState& state, Connection& connection) {
  {
    const std::scoped_lock hold(state.queue.mutex);
    if (connection.queue.unanswered >= state.limits.max_unanswered) return false;
  }
  return !has_unsent(connection);
}

// Whether lines completed since the last look can change what the head parser says: the request line, a header
// line it would reject, the empty line that ends the head, or an overrun of the head bound. Each line is looked at
// once, so a head that trickles in line by line is parsed whole only a few times.
bool head_needs_parse(Connection& connection) {
  if (connection.io.input.size() >= max_head_bytes) return true;
  while (true) {
    const std::size_t end = connection.io.input.find("\r\n", connection.io.checked);
    if (end == std::string::npos) return false;
    const std::string_view line =
        std::string_view(connection.io.input).substr(connection.io.checked, end - connection.io.checked);
    const bool request_line = connection.io.checked == 0;
    connection.io.checked = end + 2;
    if (request_line || line.empty() || !is_readable_header_line(line)) return true;
  }
}

// Turns everything buffered into queued requests and thrown-away bodies, as far as it goes.
void process_input(ServerState& state, const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  c.io.requests_waiting = false;
  while (true) {
    if (c.io.phase == Phase::discarding || c.io.phase == Phase::lingering) {
      c.io.input.clear();
      return;
    }
    if (c.io.phase == Phase::body) {
      note_body_bytes(state, connection);
      const BodyStep step = discard_body(c.io.body, c.io.input);
      c.io.input.erase(0, step.used);
      if (step.progress == BodyProgress::need_more) return;
      if (step.progress == BodyProgress::invalid) {
        start_discarding(state, c);
        close_when_answered(state, c);
        return;
      }
      c.io.phase = Phase::head;
      c.io.checked = 0;
      continue;
    }
    if (c.io.input.empty()) return;
    if (!may_take_request(state, c)) {
      c.io.requests_waiting = true;
      stop_reading(state, c);  // read on when answers have gone out
      return;
    }
    if (!head_needs_parse(c)) return;
    const HeadParse parse = parse_request_head(c.io.input);
    switch (parse.outcome) {
      case HeadOutcome::need_more: return;
      case HeadOutcome::close_silently:
        start_discarding(state, c);
        close_when_answered(state, c);
        return;
      case HeadOutcome::bad_request: enqueue_refusal(state, connection, 400, parse.head.version); return;
      case HeadOutcome::expectation_failed: enqueue_refusal(state, connection, 417, parse.head.version); return;
      case HeadOutcome::complete:
      case HeadOutcome::version_not_supported:
        enqueue_head(state, connection, parse, parse.used);  // the head's views point into the input
        break;
    }
  }
}

// ---- reading ----

// Reads what the socket holds, up to the budget; true when it read any bytes. Sets peer_done on end of stream or a
// failed read.
bool read_available(Connection& connection) {
  const bool keep = connection.io.phase == Phase::head || connection.io.phase == Phase::body;
  char buffer[read_chunk];
  std::size_t total = 0;
  while (total < read_chunk) {
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      if (keep) connection.io.input.append(buffer, static_cast<std::size_t>(got));
      total += static_cast<std::size_t>(got);
      // A short read has most likely emptied the socket; if not, epoll reports it again.
      if (static_cast<std::size_t>(got) < sizeof buffer) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    connection.io.peer_done = true;
    break;
  }
  return total > 0;
}

// While what peers hold unfinished passes its bound over all connections, closes the connection that holds the
// most of it: the peers that pin the bound lose, not an ordinary client whose bytes happen to come last. One whose
// requests all came whole holds nothing, so it is never closed for what others hold.
void shed_unfinished_input(ServerState& state) {
  while (state.io.input_total > state.limits.max_input_total && !state.io.input_holders.empty()) {
    const std::uint64_t id = std::prev(state.io.input_holders.end())->second;
    const auto found = state.io.connections.find(id);
    if (found == state.io.connections.end()) {  // cannot happen: closing a connection drops its input
      state.io.input_holders.erase(std::prev(state.io.input_holders.end()));
      continue;
    }
    const std::shared_ptr<Connection> holder = found->second;  // closing it may drop the map's owner
    abandon(state, *holder);
  }
}

// Takes what the connection's input holds as far as it goes, then counts what is left unfinished against the bound.
void take_input(ServerState& state, const std::shared_ptr<Connection>& connection) {
  process_input(state, connection);
  count_input(state, *connection);
  shed_unfinished_input(state);
}

}  // namespace

void on_readable(ServerState& state, const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  const bool got_bytes = read_available(c);
  if (c.io.phase == Phase::lingering) {
    if (c.io.peer_done) {
      close_now(state, c);
    } else if (got_bytes) {
      note_deadline(state, c, std::min(Clock::now() + state.limits.linger_timeout, c.io.linger_ends_by));
    }
    return;
  }
  take_input(state, connection);
  if (c.io.phase == Phase::closed) return;
  if (c.io.peer_done) {
    release_held(state, connection, false);
    stop_reading(state, c);
    if (c.io.phase != Phase::lingering) close_when_answered(state, c);
  }
}

// ---- what the endpoint's answers change ----

void settle_connection(ServerState& state, const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  if (c.io.phase == Phase::closed) return;
  std::size_t unanswered = 0;
  bool closing = false;
  bool abandoned = false;
  {
    const std::scoped_lock hold(state.queue.mutex);
    unanswered = c.queue.unanswered;
    closing = c.queue.close_requested || c.queue.gone;
    abandoned = c.queue.abandoned;
  }
  if (abandoned) {
    // Closed now, or shut down with nothing to wait for, not even writability, until the endpoint lets go of it.
    abandon(state, c);
    return;
  }
  const bool unsent = has_unsent(c);
  if (unsent != c.io.writing) {
    c.io.writing = unsent;
    if (unsent && c.io.phase == Phase::head) c.io.reading = false;
    update_interest(state, c);
    if (unsent) state.io.next_sweep = std::min(state.io.next_sweep, Clock::now() + state.limits.write_timeout);
  }
  if (unsent) return;
  if (closing) {
    if (c.io.phase == Phase::head || c.io.phase == Phase::body) start_discarding(state, c);
    if (unanswered == 0 && c.io.phase != Phase::lingering) close_gracefully(state, c);
    return;
  }
  if (!c.io.reading && !c.io.peer_done) {
    start_reading(state, c);
    take_input(state, connection);
  }
}

namespace {

// ---- timers ----

// The earliest time the connection's head or body bound can end; nullopt when none runs (it is closing or writing).
// The endpoint does not tell the I/O thread about every answer it writes, so the bound counts from whichever came
// last: the deadline set at accepting or when body bytes last came, or the last answer. While an answer is
// outstanding, the bound that will count from it ends no sooner than one bound from now, so the sweep looks again
// then.
std::optional<Clock::time_point> earliest_timeout(ServerState& state, const Connection& connection,
                                                  Clock::time_point now) {
  if (connection.io.phase == Phase::lingering) return connection.io.deadline;
  if (connection.io.phase != Phase::head && connection.io.phase != Phase::body) return std::nullopt;
  const std::scoped_lock hold(state.queue.mutex);
  if (connection.queue.unanswered != 0) return now + state.limits.head_timeout;
  return std::max(connection.io.deadline, connection.queue.idle_since + state.limits.head_timeout);
}

// When a peer that has unsent bytes and takes none of them counts as gone.
Clock::time_point write_deadline(ServerState& state, Connection& connection) {
  const std::scoped_lock hold(connection.output.mutex);
  return connection.output.unsent_progress + state.limits.write_timeout;
}

}  // namespace

void sweep(ServerState& state) {
  const auto now = Clock::now();
  state.io.next_sweep = Clock::time_point::max();
  if (!state.io.accepting && !state.io.listening_failed) {
    if (now >= state.io.accept_resume) {
      state.io.accepting = watch(state, state.listen_fd, listen_key);
      if (!state.io.accepting) end_stream(state);
    } else {
      state.io.next_sweep = state.io.accept_resume;
    }
  }
  std::vector<std::shared_ptr<Connection>> expired;
  std::vector<std::shared_ptr<Connection>> stalled;
  std::vector<std::shared_ptr<Connection>> held_long_enough;
  for (const auto& [id, connection] : state.io.connections) {
    if (connection->io.held) {
      if (now >= connection->io.held_until) {
        held_long_enough.push_back(connection);
      } else {
        state.io.next_sweep = std::min(state.io.next_sweep, connection->io.held_until);
      }
    }
    if (connection->io.writing) {
      const auto deadline = write_deadline(state, *connection);
      if (now >= deadline) {
        stalled.push_back(connection);
      } else {
        state.io.next_sweep = std::min(state.io.next_sweep, deadline);
      }
      continue;
    }
    const auto deadline = earliest_timeout(state, *connection, now);
    if (!deadline) continue;
    if (now >= *deadline) {
      expired.push_back(connection);
    } else {
      state.io.next_sweep = std::min(state.io.next_sweep, *deadline);
    }
  }
  for (const auto& connection : held_long_enough) release_held(state, connection, false);
  for (const auto& connection : stalled) abandon(state, *connection);
  for (const auto& connection : expired) {
    if (connection->io.phase != Phase::closed) close_now(state, *connection);
  }
}

}  // namespace vardek::platform::http
