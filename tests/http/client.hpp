#pragma once

// A small blocking test client over a real TCP socket, every read bounded by a timeout.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_answer.hpp"

namespace vardek::testing {

using namespace std::chrono_literals;

struct Client {
  int fd = -1;
  std::string pending;

  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd >= 0) ::close(fd);
  }

  [[nodiscard]] bool connected() const { return fd >= 0; }

  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads one answer: its head, then a body framed by Content-Length or chunks (none when `no_body`); every wait
  // for bytes is bounded by `timeout`.
  std::optional<Answer> read_answer(bool no_body = false, std::chrono::milliseconds timeout = 5000ms) {
    return receive_answer(fd, pending, no_body, timeout);
  }

  // True when the server closes the connection within the timeout having sent nothing more.
  bool closes_without_data(std::chrono::milliseconds timeout = 5000ms) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
};

// Waits until the server on `server_port` has read every byte `client` sent, as the kernel's table of TCP sockets
// shows it: no end of theirs holds unread bytes, whether taken by the server yet or still waiting in its listen
// queue. False when it has not after `timeout`.
inline bool server_has_read(std::uint16_t server_port, const Client& client, std::chrono::milliseconds timeout) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(client.fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
  // Lines of "sl local_address rem_address st tx_queue:rx_queue ...", addresses and queues in hex.
  const auto after_colon = [](const std::string& field) {
    return std::stoul(field.substr(field.find(':') + 1), nullptr, 16);
  };
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    bool unread = false;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (queues.empty() || after_colon(local) != server_port || after_colon(remote) != ntohs(own.sin_port)) continue;
      unread = unread || after_colon(queues) != 0;
    }
    if (!unread) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// An HTTP request line and headers with the closing empty line.
inline std::string request(std::string_view method, std::string_view target, std::string_view version = "HTTP/1.1",
                           std::string_view headers = "") {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  text.append(headers).append("\r\n");
  return text;
}

}  // namespace vardek::testing
