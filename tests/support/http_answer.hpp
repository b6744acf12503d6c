#pragma once

// Reading HTTP answers off a real socket as a client does: the head, then the body by its framing (chunks,
// Content-Length, or up to the end of the stream).

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace vardek::testing {

struct Answer {
  std::string status_line;                                   // without CR LF
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values without surrounding blanks
  std::string body;                                          // de-chunked
  std::string head;  // status line and headers as received, with the closing empty line

  // The value of the first header of that name, the case of letters aside.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    const auto same_letter = [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    for (const auto& [key, value] : headers) {
      if (std::ranges::equal(key, name, same_letter)) return value;
    }
    return std::nullopt;
  }
};

// Receives more bytes from `fd` into `pending`: with a timeout, waiting at most that long for them; without, as
// long as the socket's own receive timeout lets it. False at the end of the stream, on an error or a timeout.
inline bool receive_more(int fd, std::string& pending, std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(timeout->count())) <= 0) return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      pending.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

namespace answer_detail {

struct Source {
  int fd;
  std::string& pending;
  std::optional<std::chrono::milliseconds> timeout;
};

inline bool receive_at_least(Source& source, std::size_t count) {
  while (source.pending.size() < count) {
    if (!receive_more(source.fd, source.pending, source.timeout)) return false;
  }
  return true;
}

// The position of `needle` in what has arrived, receiving until it does; npos when the stream ends first.
inline std::size_t receive_until(Source& source, std::string_view needle) {
  for (;;) {
    const std::size_t found = source.pending.find(needle);
    if (found != std::string::npos) return found;
    if (!receive_more(source.fd, source.pending, source.timeout)) return std::string::npos;
  }
}

inline std::string take(std::string& pending, std::size_t count) {
  std::string taken = pending.substr(0, count);
  pending.erase(0, count);
  return taken;
}

inline void split_head(Answer& answer) {
  std::string_view rest = answer.head;
  const std::size_t first = rest.find("\r\n");
  answer.status_line = std::string(rest.substr(0, first));
  rest.remove_prefix(first + 2);
  while (rest.size() > 2) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = std::min(line.find(':'), line.size());
    std::string_view value = line.substr(std::min(colon + 1, line.size()));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    rest.remove_prefix(end + 2);
  }
}

// The chunks up to the last one and the empty line after it (no trailers are sent).
inline bool receive_chunked(Source& source, std::string& body) {
  for (;;) {
    const std::size_t line_end = receive_until(source, "\r\n");
    if (line_end == std::string::npos) return false;
    const std::string line = take(source.pending, line_end + 2);
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line_end, size, 16);
    if (error != std::errc() || end != line.data() + line_end) return false;
    if (!receive_at_least(source, size + 2)) return false;
    body += take(source.pending, size);
    if (take(source.pending, 2) != "\r\n") return false;
    if (size == 0) return true;
  }
}

}  // namespace answer_detail

// Reads one whole answer from `fd`; `pending` holds bytes received past the previous answer and keeps those past
// this one. With `no_body` (the answer to HEAD) there is no body whatever the headers say. nullopt when the stream
// ends or a wait times out first, or the framing cannot be read.
inline std::optional<Answer> receive_answer(int fd, std::string& pending, bool no_body,
                                            std::optional<std::chrono::milliseconds> timeout) {
  using namespace answer_detail;
  Source source{fd, pending, timeout};
  const std::size_t end_of_head = receive_until(source, "\r\n\r\n");
  if (end_of_head == std::string::npos) return std::nullopt;
  Answer answer;
  answer.head = take(pending, end_of_head + 4);
  split_head(answer);
  if (no_body) return answer;

  if (const auto coding = answer.header("Transfer-Encoding")) {
    if (*coding != "chunked" || !receive_chunked(source, answer.body)) return std::nullopt;
    return answer;
  }
  if (const auto length = answer.header("Content-Length")) {
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), size);
    if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
    if (!receive_at_least(source, size)) return std::nullopt;
    answer.body = take(pending, size);
    return answer;
  }
  while (receive_more(fd, pending, timeout)) {
  }
  answer.body = std::exchange(pending, {});
  return answer;
}

}  // namespace vardek::testing
