#pragma once

// Runs the real agent binary, each run in network and mount namespaces of its own, so that it can bind
// 127.0.0.1:8989 beside other runs and see fixture files bind-mounted over the host's proc and sys files.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture.hpp"

namespace vardek::testing {

// How long to wait for what the agent does in its own time. A fault shows as the thing never coming, so only a failing
// test waits these out; they are wide for a sanitized agent on a machine busy with other tests.
// Starting, or ending once it should: making the namespaces waits behind those of other tests on a busy machine.
inline constexpr std::chrono::seconds start_bound{30};
// What a refresh pass of the 500 ms threads brings about.
inline constexpr std::chrono::seconds refresh_bound{10};

// Why namespaces cannot be used here (not root, no unshare), or nullopt when they can.
std::optional<std::string> namespaces_unavailable();

// Skips the calling test, saying why, where the agent cannot be run in namespaces of its own.
#define SKIP_WITHOUT_NAMESPACES() \
  if (const auto why = ::vardek::testing::namespaces_unavailable()) GTEST_SKIP() << *why

struct BindMount {
  std::filesystem::path source;  // a fixture file or folder
  std::filesystem::path target;  // e.g. "/proc/stat"
};

struct Agent {
  pid_t pid = -1;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  std::optional<int> exit_status;  // once it has ended

  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();  // kills the agent if it still runs
};

// How an agent is started beyond its fixture files.
struct AgentOptions {
  std::optional<pid_t> netns_of;       // run in the network namespace of that process instead of a new one
  std::string before_exec;             // shell lines run in the agent's own process right before it becomes the agent
  std::string redirections;            // shell redirections of the agent itself, e.g. "0<&- 1>&- 2>&-"
  int stdout_fd = -1;                  // its standard output in place of the file (e.g. a pipe's end)
  std::string binary = VARDEK_BINARY;  // the agent built another way (e.g. VARDEK_UNSANITIZED_BINARY)
};

// Starts the binary with its streams in files under `dir`. `mounts` are made first; `netns_of` runs it in the
// network namespace of that process instead of a new one.
void start_agent(Agent& agent, const TempDir& dir, const std::vector<BindMount>& mounts = {},
                 std::optional<pid_t> netns_of = std::nullopt);
void start_agent(Agent& agent, const TempDir& dir, const std::vector<BindMount>& mounts, const AgentOptions& options);

// The exit status once the agent has ended within `timeout`, else nullopt.
std::optional<int> wait_for_exit(Agent& agent, std::chrono::milliseconds timeout);
bool is_running(Agent& agent);

std::string read_stdout(const Agent& agent);
std::string read_stderr(const Agent& agent);
// Waits until the agent's standard output holds `needle`; false on timeout or when the agent ends first.
bool wait_for_stdout(Agent& agent, const std::string& needle, std::chrono::milliseconds timeout);
// Starts the agent as start_agent does and waits up to 10 s for its start-up line; false when the line does not come.
bool start_and_wait_for_start_up_line(Agent& agent, const TempDir& dir, const std::vector<BindMount>& mounts = {});

struct HttpAnswer {
  std::string head;  // status line and headers, CR LF kept
  std::string body;
};

// One HTTP/1.0 GET in the agent's network namespace; nullopt when the connection fails or ends without an answer.
std::optional<HttpAnswer> http_get(const Agent& agent, const std::string& target, int port = 8989);

// Connects to 127.0.0.1:port inside the network namespace of `pid`; the socket, or -1.
int connect_in_namespace(pid_t pid, int port);
// Binds and listens on 127.0.0.1:port inside the network namespace of `pid`; the socket, or -1.
int listen_in_namespace(pid_t pid, int port);

void sleep_for_ms(int milliseconds);

// In a forked child: replaces it with `command` (looked up on PATH); exits 127 when that cannot be run.
[[noreturn]] void exec_command(std::vector<std::string> command);

// Polls GET /v1/metrics every 50 ms until `accept` returns true for the body; the last body seen.
template <typename Accept>
std::optional<std::string> poll_metrics(const Agent& agent, std::chrono::milliseconds timeout, Accept accept) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> last;
  do {
    if (auto answer = http_get(agent, "/v1/metrics")) {
      last = answer->body;
      if (accept(*last)) return last;
    }
    sleep_for_ms(50);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace vardek::testing
