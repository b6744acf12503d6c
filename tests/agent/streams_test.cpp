// The running binary's standard streams: started with them closed, and writing into a non-blocking pipe that fills.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/host_fixture.hpp"
#include "agent/peer_client.hpp"

namespace vardek::testing {
namespace {

using namespace std::chrono_literals;

std::string descriptor_target(pid_t pid, int fd) {
  std::error_code error;
  const auto target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "(" + error.message() + ")" : target.string();
}

TEST(StandardStreams, ClosedAtStartTheyAreNotTakenByTheAgentsOwnDescriptors) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  Agent agent;
  AgentOptions closed;
  closed.redirections = "0<&- 1>&- 2>&-";
  start_agent(agent, dir, host.mounts, closed);
  // Its standard output is gone, so it is serving once a document comes.
  ASSERT_TRUE(poll_metrics(agent, 5s, [](const std::string&) { return true; }).has_value());
  for (const int fd : {0, 1, 2}) EXPECT_EQ(descriptor_target(agent.pid, fd), "/dev/null") << "descriptor " << fd;

  // Every request is logged while connections come and go; no log line may reach a peer.
  const InNetworkOf in_agent(agent.pid);
  ASSERT_TRUE(in_agent.joined);
  constexpr int connections = 24;
  constexpr int requests_each = 8;
  std::vector<int> peers;
  for (int c = 0; c < connections; ++c) {
    const int fd = dial(5000ms);
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    std::string requests;
    for (int r = 0; r < requests_each; ++r) {
      const bool last = r + 1 == requests_each;
      requests += std::string("GET ") + (r % 2 == 0 ? "/v1/health" : "/v1/metrics") + " HTTP/1.1\r\nHost: x\r\n" +
                  (last ? "Connection: close\r\n" : "") + "\r\n";
    }
    ASSERT_TRUE(send_all(fd, requests));
  }
  for (const int fd : peers) {
    std::string pending;
    for (int r = 0; r < requests_each; ++r) {
      const auto answer = read_answer(fd, pending);
      ASSERT_TRUE(answer.has_value()) << "request " << r;
      EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK");
      if (r % 2 == 0) {
        EXPECT_EQ(answer->body, "true");
      } else {
        EXPECT_EQ(answer->body.rfind("{\"sensors\":[", 0), 0u) << answer->body.substr(0, 80);
      }
    }
    // The connection ends right after its last answer, with nothing else on it.
    char extra[256];
    EXPECT_EQ(::recv(fd, extra, sizeof extra, 0), 0);
    EXPECT_EQ(pending, "");
    ::close(fd);
  }
  EXPECT_TRUE(is_running(agent));
}

// Reads what the pipe holds now, waiting at most `wait` for the first byte.
std::string drain(int fd, std::chrono::milliseconds wait) {
  std::string taken;
  pollfd readable{fd, POLLIN, 0};
  int timeout = static_cast<int>(wait.count());
  while (::poll(&readable, 1, timeout) > 0) {
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    taken.append(buffer, static_cast<std::size_t>(got));
    timeout = 0;
  }
  return taken;
}

std::string long_target(int number) {
  // From a little under one pipe page to more than two, so lines straddle what the pipe has room for.
  const std::size_t length = 3000 + static_cast<std::size_t>(number % 7) * 900;
  std::string target = "/" + std::to_string(number) + "-";
  target.append(length, static_cast<char>('a' + number % 26));
  return target;
}

TEST(StandardStreams, ANonBlockingPipeThatFillsGetsWholeLinesOrNone) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 16384);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);  // the agent's end, as a parent may leave it
  Agent agent;
  AgentOptions into_pipe;
  into_pipe.stdout_fd = ends[1];
  start_agent(agent, dir, host.mounts, into_pipe);
  ::close(ends[1]);
  const int reader = ends[0];

  std::string output = drain(reader, 5000ms);
  ASSERT_EQ(output, "HTTP-сервер запущен на 127.0.0.1:8989\n");

  // Requests with long targets while the pipe is never read, then read in part now and then: every request is
  // answered all the same, and what the pipe carries is whole lines.
  std::set<std::string> expected_lines;
  for (int number = 0; number < 60; ++number) {
    const std::string target = long_target(number);
    expected_lines.insert("Получен запрос: GET " + target);
    const auto answer = http_get(agent, target);
    ASSERT_TRUE(answer.has_value()) << "request " << number;
    EXPECT_EQ(answer->body, "Not Found");
    if (number % 10 == 9) {
      char some[5000];
      const ssize_t got = ::read(reader, some, sizeof some);
      if (got > 0) output.append(some, static_cast<std::size_t>(got));
    }
  }
  output += drain(reader, 200ms);
  // A line the pipe took only in part is finished before the next one.
  ASSERT_TRUE(http_get(agent, "/last").has_value());
  for (int wait = 0; wait < 50 && !output.ends_with("GET /last\n"); ++wait) output += drain(reader, 100ms);
  ::close(reader);

  ASSERT_TRUE(output.ends_with("\n"));
  std::istringstream lines(output.substr(output.find('\n') + 1));
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    if (line == "Получен запрос: GET /last") continue;
    EXPECT_TRUE(expected_lines.contains(line))
        << "a cut or glued line of " << line.size() << " bytes: " << line.substr(0, 60) << "...";
    EXPECT_TRUE(seen.insert(line).second) << "written twice";
  }
  EXPECT_TRUE(output.ends_with("Получен запрос: GET /last\n"));
  EXPECT_GT(seen.size(), 3u) << "the pipe took hardly any line";
  EXPECT_LT(seen.size(), expected_lines.size()) << "the pipe never filled, so the test shows nothing";
}

}  // namespace
}  // namespace vardek::testing
