#include "agent/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "agent/peer_client.hpp"

namespace vardek::testing {
namespace {

// Quotes text for sh: each single quote inside becomes '\'' (close, escaped quote, reopen), e.g.
// it's gives 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A TCP socket of the network namespace of `pid`, made there by the calling thread; -1 on failure.
int socket_in_namespace(pid_t pid) {
  // The socket is made while in_network is in scope, and a socket keeps the network namespace it
  // was made in.
  const InNetworkOf in_network(pid);
  if (!in_network.joined) return -1;
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

void exec_command(std::vector<std::string> command) {
  std::vector<char*> argv;
  // argv points into the strings of `command`, which this frame owns until exec replaces the
  // process.
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

void sleep_for_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::optional<std::string> namespaces_unavailable() {
  if (::geteuid() != 0) return "end-to-end tests need root, to bind fixture files in a mount namespace";
  // The same steps start_agent's script takes, tried once; any non-zero status, unshare or ip
  // missing included, means the tests skip.
  if (std::system("unshare -m -n sh -c 'ip link set lo up' >/dev/null 2>&1") != 0) {
    return "unshare -m -n (or ip) is not permitted here";
  }
  return std::nullopt;
}

Agent::~Agent() {
  // Only an agent started and not yet reaped by wait_for_exit is killed, and reaping it here
  // leaves no zombie.
  if (pid > 0 && !exit_status) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void start_agent(Agent& agent, const TempDir& dir, const std::vector<BindMount>& mounts,
                 std::optional<pid_t> netns_of) {
  AgentOptions options;
  options.netns_of = netns_of;
  start_agent(agent, dir, mounts, options);
}

void start_agent(Agent& agent, const TempDir& dir, const std::vector<BindMount>& mounts, const AgentOptions& options) {
  const std::optional<pid_t> netns_of = options.netns_of;
  agent.stdout_path = dir.path / "agent.stdout";
  agent.stderr_path = dir.path / "agent.stderr";
  // With set -e a failing mount or line ends the shell with a non-zero status before the agent
  // starts, which wait_for_exit then reports.
  std::string script = "set -e\n";
  // A new network namespace starts with loopback down; a borrowed one is left as its owner set it.
  if (!netns_of) script += "ip link set lo up\n";
  for (const auto& mount : mounts) {
    script += "mount --bind " + quoted(mount.source.string()) + " " + quoted(mount.target.string()) + "\n";
  }
  // before_exec and redirections go in unquoted, so they run as shell code.
  script += options.before_exec + "\n";
  // exec makes the binary take over the shell's process, so signals and waitpid on agent.pid reach
  // the agent itself.
  script += "exec " + quoted(options.binary) + " " + options.redirections + "\n";

  std::vector<std::string> command;
  if (netns_of) {
    command = {"nsenter", "-t", std::to_string(*netns_of), "-n", "unshare", "-m", "sh", "-c", script};
  } else {
    command = {"unshare", "-m", "-n", "sh", "-c", script};
  }

  const pid_t child = ::fork();
  if (child == 0) {
    // In the child: a caller's stdout_fd is used as given, otherwise a new file, emptied, readable
    // by its owner only.
    const int out = options.stdout_fd >= 0 ? options.stdout_fd
                                           : ::open(agent.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(agent.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    exec_command(std::move(command));
  }
  // A failed fork stores -1, which the destructor's pid > 0 check passes over.
  agent.pid = child;
}

std::optional<int> wait_for_exit(Agent& agent, std::chrono::milliseconds timeout) {
  if (agent.exit_status) return agent.exit_status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // The status is kept, since a child can be reaped only once; WNOHANG makes each check return
    // at once.
    if (::waitpid(agent.pid, &status, WNOHANG) == agent.pid) {
      // A death by signal reads as 128 plus its number, as a shell reports it: SIGKILL (9) gives
      // 137.
      agent.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return agent.exit_status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // A timeout of 0 makes exactly one check before returning nullopt.
    sleep_for_ms(10);
  }
}

bool is_running(Agent& agent) { return !wait_for_exit(agent, std::chrono::milliseconds(0)); }

std::string read_stdout(const Agent& agent) { return read_all(agent.stdout_path); }
std::string read_stderr(const Agent& agent) { return read_all(agent.stderr_path); }

bool wait_for_stdout(Agent& agent, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_stdout(agent).find(needle) != std::string::npos) return true;
    // Output written right before the exit is read once more after the agent has ended, so it
    // still counts.
    if (!is_running(agent)) return read_stdout(agent).find(needle) != std::string::npos;
    sleep_for_ms(10);
  }
  return false;
}

bool start_and_wait_for_start_up_line(Agent& agent, const TempDir& dir, const std::vector<BindMount>& mounts) {
  start_agent(agent, dir, mounts);
  // The needle includes the line feed, so a line still being written does not match.
  return wait_for_stdout(agent, "127.0.0.1:8989\n", start_bound);
}

int connect_in_namespace(pid_t pid, int port) {
  const int fd = socket_in_namespace(pid);
  if (fd < 0) return -1;
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Five-second receive and send timeouts keep a silent agent from holding a test; a timed-out
  // recv ends http_get's read loop.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

int listen_in_namespace(pid_t pid, int port) {
  const int fd = socket_in_namespace(pid);
  if (fd < 0) return -1;
  const sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpAnswer> http_get(const Agent& agent, const std::string& target, int port) {
  const int fd = connect_in_namespace(agent.pid, port);
  if (fd < 0) return std::nullopt;
  // HTTP/1.0 with no keep-alive, so the server's close, recv returning 0, marks the end of the
  // answer.
  const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  const std::size_t end_of_head = received.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return std::nullopt;
  // The head keeps the CR LF of its last header and the body starts after the blank line:
  // "HTTP/1.0 200 OK\r\nA: b\r\n\r\nx" gives head "HTTP/1.0 200 OK\r\nA: b\r\n" and body "x".
  return HttpAnswer{received.substr(0, end_of_head + 2), received.substr(end_of_head + 4)};
}

}  // namespace vardek::testing
