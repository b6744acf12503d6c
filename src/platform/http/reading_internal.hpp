#pragma once

// How the I/O thread reads a connection and acts on its answers and timers, for the other files of the server.

#include <memory>

#include "platform/http/server_internal.hpp"

namespace vardek::platform::http {

void note_deadline(ServerState& state, Connection& connection, Clock::time_point deadline);

// Closes the connection without its further answers: at once if no answer is being written, otherwise the socket is
// shut down now (so the endpoint's writes fail) and closed once the endpoint has let go of it.
void abandon(ServerState& state, Connection& connection);

void on_readable(ServerState& state, const std::shared_ptr<Connection>& connection);

// Brings the connection in line with where its answers stand: writes wait for a peer that has unsent bytes (and no
// further request is read meanwhile), a closing connection closes once everything has gone out, and one that
// stopped at the bound of unanswered requests is read again.
void settle_connection(ServerState& state, const std::shared_ptr<Connection>& connection);

void sweep(ServerState& state);

}  // namespace vardek::platform::http
