#pragma once

// The listening socket and accepting connections, for the I/O thread's loop.

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/server.hpp"

namespace vardek::platform::http {

Result<int> open_listening_socket(std::string_view address, std::uint16_t& port);

// Takes at most a batch of waiting connections; epoll reports the rest at once, after what else is ready.
void accept_pending(ServerState& state);

void end_stream(ServerState& state);

}  // namespace vardek::platform::http
