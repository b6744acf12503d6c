#pragma once

// Raw loopback peers for the agent: sockets made inside its network namespace, an answer reader that follows the
// answer's framing, and the agent's own footprint (descriptors, resident memory, its ends of connections) read from
// /proc.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_answer.hpp"

namespace vardek::testing {

// Moves the calling thread into the network namespace of `pid` for its lifetime, then back.
struct InNetworkOf {
  explicit InNetworkOf(pid_t pid);
  InNetworkOf(const InNetworkOf&) = delete;
  InNetworkOf& operator=(const InNetworkOf&) = delete;
  ~InNetworkOf();

  bool joined = false;
  int own = -1;
};

// A blocking TCP connection to 127.0.0.1:port in the calling thread's network namespace, with receive and send
// timeouts; `receive_buffer` (bytes, 0 = the system's) is set before connecting. -1 on failure.
int dial(std::chrono::milliseconds timeout, int receive_buffer = 0, int port = 8989);
// Closes with a reset instead of an orderly end.
void close_with_reset(int fd);
// The loopback port a connected socket was given.
int local_port_of(int fd);
bool send_all(int fd, std::string_view bytes);

// Reads one whole answer from `fd`, every wait bounded by the socket's own receive timeout; `pending` holds bytes
// received past the previous answer and keeps those past this one. A HEAD answer has no body whatever its headers
// say. nullopt when the stream ends or times out first.
std::optional<Answer> read_answer(int fd, std::string& pending, bool head_request = false);

// What the agent holds now.
std::size_t open_descriptors(pid_t pid);
// One line per open descriptor of `pid`: its number and what it names.
std::string describe_descriptors(pid_t pid);
std::size_t resident_kib(pid_t pid);
// The most that has been resident at once.
std::size_t peak_resident_kib(pid_t pid);
// The server end of a loopback connection to `port` from `peer_port`, as the TCP table of the network namespace of
// `pid` shows it; nullopt when there is none.
struct ServerEnd {
  bool held = false;           // a descriptor refers to it: a socket closed while the kernel still sends is not held
  std::size_t send_queue = 0;  // bytes written to it that the peer has not acknowledged
};
std::optional<ServerEnd> server_end(pid_t pid, int peer_port, int port = 8989);
bool holds_connection_from(pid_t pid, int peer_port, int port = 8989);
// Bytes that peers have sent to `port` in the network namespace of `pid` and that the server has not read yet, and
// connections still waiting in its listen queue, by the TCP table; 0 once it has taken everything sent to it.
std::size_t unread_by_server(pid_t pid, int port = 8989);

// Raises this process's own soft descriptor limit to its hard limit.
void raise_own_descriptor_limit();
// Sets the soft descriptor limit of `pid` (the hard one raised to it if lower); false when refused.
bool set_descriptor_limit(pid_t pid, std::size_t soft);

}  // namespace vardek::testing
