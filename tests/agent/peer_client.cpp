#include "agent/peer_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vardek::testing {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of the first header called `name`, blanks trimmed; nullopt when there is none.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

// Receives more bytes into `pending`; false at the end of the stream, on a reset or a timeout.
bool receive_more(int fd, std::string& pending) {
  char buffer[16384];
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

bool receive_at_least(int fd, std::string& pending, std::size_t count) {
  while (pending.size() < count) {
    if (!receive_more(fd, pending)) return false;
  }
  return true;
}

// Finds `needle` in `pending` from `from`, receiving until it arrives; its position, or npos.
std::size_t receive_until(int fd, std::string& pending, std::string_view needle, std::size_t from = 0) {
  for (;;) {
    const std::size_t found = pending.find(needle, from);
    if (found != std::string::npos) return found;
    if (!receive_more(fd, pending)) return std::string::npos;
  }
}

bool read_chunked(int fd, std::string& pending, std::string& body) {
  for (;;) {
    const std::size_t line_end = receive_until(fd, pending, "\r\n");
    if (line_end == std::string::npos) return false;
    std::size_t size = 0;
    try {
      size = std::stoul(pending.substr(0, line_end), nullptr, 16);
    } catch (...) {
      return false;
    }
    pending.erase(0, line_end + 2);
    if (size == 0) {
      // No trailers are sent: the last chunk is followed by the empty line.
      if (!receive_at_least(fd, pending, 2) || pending.compare(0, 2, "\r\n") != 0) return false;
      pending.erase(0, 2);
      return true;
    }
    if (!receive_at_least(fd, pending, size + 2)) return false;
    body.append(pending, 0, size);
    pending.erase(0, size + 2);
  }
}

}  // namespace

InNetworkOf::InNetworkOf(pid_t pid) {
  own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  joined = own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

InNetworkOf::~InNetworkOf() {
  if (joined) ::setns(own, CLONE_NEWNET);
  if (own >= 0) ::close(own);
}

int dial(std::chrono::milliseconds timeout, int receive_buffer, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_with_reset(int fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
}

int local_port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<PeerAnswer> read_answer(int fd, std::string& pending, bool head_request) {
  const std::size_t end_of_head = receive_until(fd, pending, "\r\n\r\n");
  if (end_of_head == std::string::npos) return std::nullopt;
  PeerAnswer answer;
  answer.head = pending.substr(0, end_of_head + 2);
  answer.status_line = answer.head.substr(0, answer.head.find("\r\n"));
  pending.erase(0, end_of_head + 4);
  if (head_request) return answer;

  if (const auto coding = header_value(answer.head, "Transfer-Encoding")) {
    if (!equals_ignoring_case(*coding, "chunked") || !read_chunked(fd, pending, answer.body)) return std::nullopt;
    return answer;
  }
  if (const auto length = header_value(answer.head, "Content-Length")) {
    const std::size_t size = std::stoul(*length);
    if (!receive_at_least(fd, pending, size)) return std::nullopt;
    answer.body = pending.substr(0, size);
    pending.erase(0, size);
    return answer;
  }
  while (receive_more(fd, pending)) {
  }
  answer.body = std::move(pending);
  pending.clear();
  return answer;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

std::string describe_descriptors(pid_t pid) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  std::string listing;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry->path(), unreadable);
    listing.append(entry->path().filename().string())
        .append(" -> ")
        .append(unreadable ? "?" : target.string())
        .append("\n");
  }
  return listing;
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::optional<ServerEnd> server_end(pid_t pid, int peer_port, int port) {
  // Lines of "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...", addresses
  // and queues in hex ("0100007F:231D"); a socket no descriptor refers to any longer has inode 0. An earlier
  // connection between the same ports can still be listed beside the live one, in TIME_WAIT: a port is reused on
  // loopback while the agent's end of its last connection waits there.
  const auto after_colon = [](const std::string& field) {
    return std::stoul(field.substr(field.find(':') + 1), nullptr, 16);
  };
  const auto before_colon = [](const std::string& field) {
    return std::stoul(field.substr(0, field.find(':')), nullptr, 16);
  };
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  std::optional<ServerEnd> found;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (inode.empty()) continue;
    if (after_colon(local) != static_cast<unsigned long>(port) ||
        after_colon(remote) != static_cast<unsigned long>(peer_port)) {
      continue;
    }
    if (inode != "0") return ServerEnd{true, static_cast<std::size_t>(before_colon(queues))};
    found = ServerEnd{false, static_cast<std::size_t>(before_colon(queues))};
  }
  return found;
}

bool holds_connection_from(pid_t pid, int peer_port, int port) {
  const auto end = server_end(pid, peer_port, port);
  return end && end->held;
}

void raise_own_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool set_descriptor_limit(pid_t pid, std::size_t soft) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(soft);
  limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

}  // namespace vardek::testing
