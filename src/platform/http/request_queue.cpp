// The request queue between the I/O thread and the endpoint's thread: enqueue, next_request and respond.

#include "platform/http/request_queue_internal.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <unistd.h>

#include "platform/http/server_internal.hpp"
#include "platform/http/unsent_output_internal.hpp"

namespace vardek::platform::http {

namespace {

// How long the endpoint's thread looks for the next request before it sleeps; see wait_briefly_for_request.
constexpr auto look_before_sleeping = 100us;

}  // namespace

void wake_io_thread(ServerState& state) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(state.wake_fd, &one, sizeof one);
}

void enqueue(ServerState& state, const std::shared_ptr<Connection>& connection, QueuedItem item, bool body_begun) {
  {
    const std::scoped_lock hold(state.queue.mutex);
    ++connection->queue.unanswered;
    if (body_begun) connection->queue.bodies_begun = item.request.sequence;
    state.queue.items.push_back(std::move(item));
    state.queue.queued.store(state.queue.items.size(), std::memory_order_release);
  }
  state.queue.ready.notify_one();
}

namespace {

// ---- writing, on the endpoint's thread ----

// The I/O thread hears of an answer only when it has something to do about it: send what the socket did not take,
// close the connection, or read it again after it stopped at the bound of unanswered requests. A keep-alive answer
// that went out whole costs it no wake-up; the idle timeout is counted from `idle_since`.
void finish_answer(ServerState& state, const Request& request, const WriteResult& result) {
  Connection& connection = *request.connection;
  const auto now = Clock::now();
  bool wake = false;
  {
    const std::scoped_lock hold(state.queue.mutex);
    const bool was_full = connection.queue.unanswered >= state.limits.max_unanswered;
    --connection.queue.unanswered;
    if (connection.queue.unanswered == 0) connection.queue.idle_since = now;
    if (result.outcome != WriteOutcome::written) {
      connection.queue.gone = true;
      connection.queue.close_requested = true;
      connection.queue.abandoned = true;
    }
    wake = was_full || connection.queue.close_requested || result.handed_over;
    if (wake) state.queue.changed.push_back(request.connection);
  }
  if (wake) wake_io_thread(state);
}

// Whether the connection closes after this answer, decided before the answer's first byte leaves. A client that
// asked "100-continue" and has sent none of its body may send its next request the moment it has the answer; from
// then on that request could not be told from the body, so such a connection closes after its answer, and what
// comes meanwhile is read as the body or dropped, never taken for a further request. A keep-alive request that did
// not ask it has nothing to decide, and costs the queue lock nothing.
void decide_closing(ServerState& state, const Request& request) {
  if (request.keep_open && !request.expects_continue) return;
  Connection& connection = *request.connection;
  const std::scoped_lock hold(state.queue.mutex);
  const bool body_held_back = request.expects_continue && connection.queue.bodies_begun < request.sequence;
  if (!request.keep_open || body_held_back) {
    connection.queue.gone = true;
    connection.queue.close_requested = true;
  }
}

WriteResult answer_request(ServerState& state, const Request& request, const Response& response) {
  decide_closing(state, request);
  const WriteResult result = write_answer(state, request, response);
  finish_answer(state, request, result);
  return result;
}

void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Under a steady stream of requests (a keep-alive client that sends the next as soon as it has its answer) the next
// request often comes a few dozen microseconds after the answer, and waking a sleeping thread costs about as much
// again. So while requests have been coming that soon, the endpoint's thread looks at the queue for a short while
// before it sleeps. Once a request comes later than that it stops looking, so an idle server or one polled now and
// then never spends time on it.
void wait_briefly_for_request(const ServerState& state) {
  if (!state.endpoint.requests_come_soon) return;
  const auto until = Clock::now() + look_before_sleeping;
  while (state.queue.queued.load(std::memory_order_acquire) == 0 && Clock::now() < until) pause_a_moment();
}

}  // namespace

std::optional<Request> next_request(Server& server) {
  ServerState& state = *server.state;
  const auto waiting_since = Clock::now();
  wait_briefly_for_request(state);
  while (true) {
    QueuedItem item;
    {
      std::unique_lock hold(state.queue.mutex);
      while (!state.queue.ended && state.queue.items.empty()) state.queue.ready.wait(state.queue.mutex);
      if (state.queue.ended) return std::nullopt;
      item = std::move(state.queue.items.front());
      state.queue.items.pop_front();
      state.queue.queued.store(state.queue.items.size(), std::memory_order_release);
      if (item.request.connection->queue.gone) {
        --item.request.connection->queue.unanswered;
        state.queue.changed.push_back(item.request.connection);
        hold.unlock();
        wake_io_thread(state);
        continue;
      }
    }
    if (!item.own_answer) {
      state.endpoint.requests_come_soon = Clock::now() - waiting_since < look_before_sleeping;
      return std::move(item.request);
    }
    (void)answer_request(state, item.request, *item.own_answer);
  }
}

std::string_view request_method(const Request& request) { return request.method; }

std::string_view request_target(const Request& request) { return request.target; }

Status respond(Server& server, Request request, const Response& response) {
  ServerState& state = *server.state;
  const WriteResult result = answer_request(state, request, response);
  if (result.outcome == WriteOutcome::failed) return fail(os_error(result.code));
  return {};
}

}  // namespace vardek::platform::http
