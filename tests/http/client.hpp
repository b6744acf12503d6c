#pragma once

// A small blocking test client over a real TCP socket, every read bounded by a timeout.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vardek::testing {

using namespace std::chrono_literals;

struct Answer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;  // status line and headers as received, with the closing empty line

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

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

  // Reads more into `pending`; false on end of stream, error or timeout.
  bool read_more(std::chrono::milliseconds timeout) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  bool fill_until(std::string_view marker, std::chrono::milliseconds timeout) {
    while (pending.find(marker) == std::string::npos) {
      if (!read_more(timeout)) return false;
    }
    return true;
  }

  bool fill_to(std::size_t size, std::chrono::milliseconds timeout) {
    while (pending.size() < size) {
      if (!read_more(timeout)) return false;
    }
    return true;
  }

  std::string take(std::size_t size) {
    std::string taken = pending.substr(0, size);
    pending.erase(0, size);
    return taken;
  }

  // Reads one answer: its head, then a body framed by Content-Length or chunks (none when `no_body`).
  std::optional<Answer> read_answer(bool no_body = false, std::chrono::milliseconds timeout = 5000ms) {
    if (!fill_until("\r\n\r\n", timeout)) return std::nullopt;
    Answer answer;
    answer.head = take(pending.find("\r\n\r\n") + 4);
    std::string_view rest = answer.head;
    const std::size_t first = rest.find("\r\n");
    answer.status_line = std::string(rest.substr(0, first));
    rest.remove_prefix(first + 2);
    while (rest.size() > 2) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      const std::size_t colon = line.find(": ");
      answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
      rest.remove_prefix(end + 2);
    }
    if (no_body) return answer;
    if (answer.header("Transfer-Encoding") == "chunked") {
      while (true) {
        if (!fill_until("\r\n", timeout)) return std::nullopt;
        const std::size_t size = std::stoul(take(pending.find("\r\n") + 2), nullptr, 16);
        if (!fill_to(size + 2, timeout)) return std::nullopt;
        answer.body += take(size);
        if (take(2) != "\r\n") return std::nullopt;
        if (size == 0) break;
      }
      return answer;
    }
    const std::size_t length = std::stoul(answer.header("Content-Length").value_or("0"));
    if (!fill_to(length, timeout)) return std::nullopt;
    answer.body = take(length);
    return answer;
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

// An HTTP request line and headers with the closing empty line.
inline std::string request(std::string_view method, std::string_view target, std::string_view version = "HTTP/1.1",
                           std::string_view headers = "") {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  text.append(headers).append("\r\n");
  return text;
}

}  // namespace vardek::testing
