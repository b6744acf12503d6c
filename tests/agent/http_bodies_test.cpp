// Request bodies against the real binary: a body written after its head, in pieces with pauses, by raw peers and by
// Python's http.client, which writes a POST's head and body in separate calls. A body must not cost the connection:
// the next request on it is answered whether the body came before or after the answer to its own request.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/harness.hpp"
#include "agent/host_fixture.hpp"
#include "agent/peer_client.hpp"

namespace vardek::testing {
namespace {

using namespace std::chrono_literals;

const std::string health_log_line = "Получен запрос: GET /v1/health\n";

// Starts the agent and waits for its start-up line.
bool start_listening_agent(Agent& agent, const TempDir& dir) {
  start_agent(agent, dir);
  return wait_for_stdout(agent, "127.0.0.1:8989\n", 10s);
}

struct PiecewiseCase {
  std::string name;
  std::string head;
  std::vector<std::string> body;  // written one by one, with a pause before each
  bool read_answer_first;         // whether the answer is read before the body is written
};

// One POST whose body goes in pieces, then a GET on the same connection: both answered, neither cut off.
std::string run_piecewise(const PiecewiseCase& c) {
  const int fd = dial(5000ms);
  if (fd < 0) return "cannot connect";
  std::string pending;
  std::string fault;
  const auto send_body = [&] {
    for (const std::string& piece : c.body) {
      sleep_for_ms(40);
      if (!send_all(fd, piece)) return false;
    }
    return true;
  };
  if (!send_all(fd, c.head)) fault = "head not sent";
  if (fault.empty() && !c.read_answer_first && !send_body()) fault = "body not sent";
  const auto first = fault.empty() ? read_answer(fd, pending) : std::nullopt;
  if (fault.empty() && (!first || first->status_line != "HTTP/1.1 404 Not Found")) fault = "no 404 for the POST";
  if (fault.empty() && c.read_answer_first && !send_body()) fault = "body not sent after the answer";
  if (fault.empty() && !send_all(fd, "GET /v1/health HTTP/1.1\r\n\r\n")) fault = "GET not sent";
  const auto second = fault.empty() ? read_answer(fd, pending) : std::nullopt;
  if (fault.empty() && (!second || second->body != "true")) fault = "no answer to the GET after the body";
  ::close(fd);
  return fault;
}

TEST(HttpBodies, BodiesInPiecesWithPausesKeepTheConnection) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string sized = "POST /v1/metrics HTTP/1.1\r\nContent-Length: 27\r\n\r\n";
  const std::string chunked = "POST /v1/metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The bodies read as requests if they were taken for them: a log line for each would show it.
  const std::vector<std::string> sized_body = {"GET /v1/health", " HTTP/1.1\r\n", "\r\n"};
  const std::vector<std::string> chunked_body = {"e\r\nGET /v1/health", "\r\n", "d\r\n HTTP/1.1\r\n\r\n\r", "\n0\r\n\r\n"};
  const std::vector<PiecewiseCase> cases = {
      {"length, answer first", sized, sized_body, true},
      {"length, body first", sized, sized_body, false},
      {"chunked, answer first", chunked, chunked_body, true},
      {"chunked, body first", chunked, chunked_body, false},
      {"100-continue, some body with the head",
       "POST /v1/metrics HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 27\r\n\r\nGET", {" /v1/health HTTP/1.1\r\n\r\n"},
       true},
  };

  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_listening_agent(agent, dir)) << read_stderr(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);
  for (const auto& c : cases) EXPECT_EQ(run_piecewise(c), "") << c.name;

  const std::string log = read_stdout(agent);
  EXPECT_EQ(count_of(log, "Получен запрос: POST /v1/metrics\n"), cases.size()) << log;
  EXPECT_EQ(count_of(log, health_log_line), cases.size()) << log;
  EXPECT_TRUE(is_running(agent));
}

TEST(HttpBodies, ContinueRequestWhoseBodyNeverComesIsClosedAfterItsAnswer) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_listening_agent(agent, dir)) << read_stderr(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);
  const int fd = dial(5000ms);
  ASSERT_GE(fd, 0);
  std::string pending;
  ASSERT_TRUE(send_all(fd, "POST /v1/health HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  const auto answer = read_answer(fd, pending);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 404 Not Found");
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed, within the socket's 5 s receive bound
  ::close(fd);
}

// Python's http.client as a user would drive it: per try a new connection, a POST whose body goes out in calls of
// its own after the head (a pause between them sends the body after the agent has answered), then a GET on the
// same connection. argv: tries, "length" or "chunked", pause in seconds. Prints the failures and their count.
constexpr std::string_view python_client = R"(
import http.client, sys, time
tries, framing, pause = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
failures = []
for i in range(tries):
    conn = http.client.HTTPConnection("127.0.0.1", 8989, timeout=10)
    try:
        if framing == "length":
            body = b"name=value&other=thing"
            conn.putrequest("POST", "/v1/metrics")
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders()
            time.sleep(pause)
            conn.send(body[:5])
            conn.send(body[5:])
        else:
            def pieces():
                time.sleep(pause)
                yield b"name=value"
                time.sleep(pause)
                yield b"&other=thing"
            conn.request("POST", "/v1/metrics", body=pieces())
        first = conn.getresponse()
        first.read()
        sock = conn.sock
        conn.request("GET", "/v1/health")
        second = conn.getresponse()
        text = second.read()
        if (first.status, second.status, text, conn.sock is sock) != (404, 200, b"true", True):
            failures.append(f"try {i}: {first.status} {second.status} {text!r} same socket: {conn.sock is sock}")
    except Exception as error:
        failures.append(f"try {i}: {error!r}")
    finally:
        conn.close()
for failure in failures[:5]:
    print(failure)
print(f"{len(failures)} of {tries} failed")
sys.exit(1 if failures else 0)
)";

struct PythonRun {
  int status = -1;
  std::string output;
};

// Runs the client in the agent's network namespace; its exit status and what it printed.
PythonRun run_python_client(const Agent& agent, const TempDir& dir, int tries, const std::string& framing,
                            const std::string& pause) {
  const auto output_path = dir.path / ("python-" + framing + "-" + pause + ".out");
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    exec_command({"nsenter", "-t", std::to_string(agent.pid), "-n", "python3", "-c", std::string(python_client),
                  std::to_string(tries), framing, pause});
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(output_path)};
}

TEST(HttpBodies, PythonClientPostThenGetOnOneConnection) {
  SKIP_WITHOUT_NAMESPACES();
  if (std::system("python3 -c 'import http.client' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 here";
  struct Case {
    int tries;
    std::string framing;
    std::string pause;  // seconds before each piece of the body
  };
  // Without a pause the body races the answer; with one it comes after the answer.
  const Case cases[] = {
      {200, "length", "0"},
      {30, "length", "0.02"},
      {200, "chunked", "0"},
      {30, "chunked", "0.01"},
  };
  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_listening_agent(agent, dir)) << read_stderr(agent);
  std::size_t expected_gets = 0;
  for (const Case& c : cases) {
    const PythonRun run = run_python_client(agent, dir, c.tries, c.framing, c.pause);
    EXPECT_EQ(run.status, 0) << c.framing << " pause " << c.pause << ":\n" << run.output;
    expected_gets += static_cast<std::size_t>(c.tries);
  }
  EXPECT_EQ(count_of(read_stdout(agent), health_log_line), expected_gets);
  EXPECT_TRUE(is_running(agent));
}

}  // namespace
}  // namespace vardek::testing
