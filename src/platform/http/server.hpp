#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/answer.hpp"
#include "platform/http/parser.hpp"

namespace vardek::platform::http {

struct ServerLimits {
  // A peer that takes none of its connection's unsent answer bytes for this long counts as gone.
  std::chrono::milliseconds write_timeout{10'000};
  // A connection that delivers no complete request head for this long (idle keep-alive included), or whose request
  // body stops arriving for this long, is closed.
  std::chrono::milliseconds head_timeout{60'000};
  // After the last answer of a closing connection its late bytes are still read and dropped, until none have come
  // for `linger_timeout`, and for `linger_total` at the most.
  std::chrono::milliseconds linger_timeout{2'000};
  std::chrono::milliseconds linger_total{60'000};
  // How long a request that said "Expect: 100-continue" is held back for the first byte of its body.
  std::chrono::milliseconds continue_hold{50};
  // Requests of one connection that may wait for their answers before the library stops reading it.
  std::size_t max_unanswered = 32;
  // Bytes held for all connections together: received but not yet taken as whole requests, and answers not yet
  // taken by their peers. A connection that would take a total past its bound is closed without answer.
  std::size_t max_input_total = 64 * 1024 * 1024;
  std::size_t max_unsent_total = 64 * 1024 * 1024;
};

struct Connection;
struct ServerState;

// One request handed to the endpoint. Answer it exactly once with `respond`.
struct Request {
  std::shared_ptr<Connection> connection;
  std::uint64_t sequence = 0;  // its place among the requests of its connection, from 1
  std::string method;
  std::string target;
  AnswerContext context;
  bool keep_open = true;          // whether the connection goes on after the answer
  bool expects_continue = false;  // "Expect: 100-continue": the client may hold its body back until it is answered
};

// The listening server: its socket, the I/O thread that reads every connection, and the queue of requests.
// Dropping it stops the I/O thread and closes every socket.
struct Server {
  std::unique_ptr<ServerState> state;

  Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();
};

// Listens on "host:port" (port 0 picks a free port) and starts the I/O thread. Fails with invalid data when the
// address cannot be read, and with the system's error when the socket cannot be made or bound or the I/O thread
// cannot be started.
[[nodiscard]] Result<Server> start_server(std::string_view address, ServerLimits limits = {});
[[nodiscard]] std::uint16_t local_port(const Server& server);

// Blocks until a request is ready: requests of all connections in the order queued, those of one connection in the
// order sent. nullopt once the listening socket has failed; no request comes after that.
[[nodiscard]] std::optional<Request> next_request(Server& server);

// The method token exactly as received; "GET", "HEAD", ... are recognised only in upper case.
[[nodiscard]] std::string_view request_method(const Request& request);
// The second part of the request line exactly as received, a query included.
[[nodiscard]] std::string_view request_target(const Request& request);

// Writes what the connection's socket takes of the answer at once and leaves the rest to the I/O thread, which sends
// it as the peer reads; answers of one connection go out whole and in order. Never waits on the peer. A peer that
// has gone (broken pipe, connection reset, aborted or refused), or whose unsent answers would pass the library's
// bound, counts as success: its connection is closed. Fails with the system's error on any other send failure.
[[nodiscard]] Status respond(Server& server, Request request, const Response& response);

}  // namespace vardek::platform::http
