#pragma once

// A connection's answer bytes: what the socket takes at once, and what waits for the peer to read.

#include "platform/http/answer.hpp"
#include "platform/http/server.hpp"

namespace vardek::platform::http {

enum class WriteOutcome { written, gone, failed };

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::written;
  int code = 0;
  bool handed_over = false;  // some of it is left to the I/O thread
};

// Writes the answer behind any unsent bytes of its connection, sending at once what the socket takes and leaving the
// rest to the I/O thread. Bytes that would take the unsent total past its bound are not kept: the peer counts as gone.
WriteResult write_answer(ServerState& state, const Request& request, const Response& response);

// Gives up what the peer has not taken of its answers.
void drop_unsent(ServerState& state, Connection& connection);

bool has_unsent(const Connection& connection);

void on_writable(ServerState& state, const std::shared_ptr<Connection>& connection);

}  // namespace vardek::platform::http
