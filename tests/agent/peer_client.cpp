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
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vardek::testing {

InNetworkOf::InNetworkOf(pid_t pid) {
  // The thread's own namespace is opened first so the destructor can return to it; setns moves
  // only the calling thread, hence thread-self.
  own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  // False when either open or setns fails; the thread then stays where it was and the destructor
  // switches nothing.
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
  // Set before connect, since the buffer size bears on the window offered at the handshake; a
  // refused option is ignored.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{};
  // 1500 ms gives tv_sec 1 and tv_usec 500000; the same limit bounds every receive and send.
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
  // Lingering on with a zero timeout makes close send a reset and drop unsent data instead of a
  // FIN.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a send timeout
    // or a zero count also ends with false.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<Answer> read_answer(int fd, std::string& pending, bool head_request) {
  return receive_answer(fd, pending, head_request, std::nullopt);
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  // A directory that cannot be opened, such as that of a process that has exited, gives 0; a later
  // error stops at the count so far.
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
    // A descriptor closed between listing and reading its link shows as "?".
    const auto target = std::filesystem::read_symlink(entry->path(), unreadable);
    listing.append(entry->path().filename().string())
        .append(" -> ")
        .append(unreadable ? "?" : target.string())
        .append("\n");
  }
  return listing;
}

namespace {

// A "Vm...:" line of /proc/PID/status, in KiB; 0 when it is not there.
std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoul skips the padding and stops at " kB", so "VmRSS:    1234 kB" gives 1234.
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  }
  return 0;
}

}  // namespace

std::size_t resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

std::size_t peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

std::optional<ServerEnd> server_end(pid_t pid, int peer_port, int port) {
  // Lines of "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...", addresses
  // and queues in hex ("0100007F:231D"); a socket no descriptor refers to any longer has inode 0. An earlier
  // connection between the same ports can still be listed beside the live one, in TIME_WAIT: a port is reused on
  // loopback while the agent's end of its last connection waits there.
  const auto after_colon = [](const std::string& field) {
    // Port of an address: "0100007F:231D" gives 0x231D = 8989.
    return std::stoul(field.substr(field.find(':') + 1), nullptr, 16);
  };
  const auto before_colon = [](const std::string& field) {
    return std::stoul(field.substr(0, field.find(':')), nullptr, 16);
  };
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  // The first line is the column header.
  std::getline(table, line);
  std::optional<ServerEnd> found;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // A line too short to reach the inode column is skipped.
    if (inode.empty()) continue;
    if (after_colon(local) != static_cast<unsigned long>(port) ||
        after_colon(remote) != static_cast<unsigned long>(peer_port)) {
      continue;
    }
    // A live entry is returned at once; an inode-0 one is only remembered, the last such wins, and
    // it is returned only when no live entry follows. The number before the colon is tx_queue, the
    // send queue.
    if (inode != "0") return ServerEnd{true, static_cast<std::size_t>(before_colon(queues))};
    found = ServerEnd{false, static_cast<std::size_t>(before_colon(queues))};
  }
  return found;
}

bool holds_connection_from(pid_t pid, int peer_port, int port) {
  const auto end = server_end(pid, peer_port, port);
  return end && end->held;
}

std::size_t unread_by_server(pid_t pid, int port) {
  // The rx_queue after the colon of "tx_queue:rx_queue": unread bytes of a connection, waiting connections of a
  // listening socket.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  std::size_t unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // Every row whose local port matches counts, the listening socket and each connection alike,
    // so their rx queues are summed.
    if (queues.empty() ||
        std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != static_cast<unsigned long>(port)) {
      continue;
    }
    unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

void raise_own_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Soft is lifted to hard; failure of either call leaves the limit as it was.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool set_descriptor_limit(pid_t pid, std::size_t soft) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(soft);
  // Raising the hard limit above its current value needs privilege, so a soft value above it can
  // make this return false.
  limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

}  // namespace vardek::testing
