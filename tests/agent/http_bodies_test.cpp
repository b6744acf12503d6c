// Request bodies against the real binary: a body written after its head, in pieces with pauses, by raw peers, by
// Python's http.client (which writes a POST's head and body in separate calls) and by curl. A body must not cost the
// connection: the next request on it is answered whether the body came before or after the answer to its own
// request. A closing connection goes on reading a body still arriving, so that its client gets its answer, and a
// request that said "Expect: 100-continue" waits a moment for its body before it is answered.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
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
  return wait_for_stdout(agent, "127.0.0.1:8989\n", start_bound);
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
  const std::vector<std::string> chunked_body = {"e\r\nGET /v1/health", "\r\n", "d\r\n HTTP/1.1\r\n\r\n\r",
                                                 "\n0\r\n\r\n"};
  const std::vector<PiecewiseCase> cases = {
      {"length, answer first", sized, sized_body, true},
      {"length, body first", sized, sized_body, false},
      {"chunked, answer first", chunked, chunked_body, true},
      {"chunked, body first", chunked, chunked_body, false},
      {"100-continue, some body with the head",
       "POST /v1/metrics HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 27\r\n\r\nGET",
       {" /v1/health HTTP/1.1\r\n\r\n"},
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

// What the http.client scripts that make many tries share: run_tries(tries, attempt) calls attempt(conn) on a new
// connection per try, which returns a failure's text or None; then it prints the failures and their count and exits
// with 1 if there were any.
constexpr std::string_view python_tries = R"(
import http.client, sys, time
def run_tries(tries, attempt):
    failures = []
    for i in range(tries):
        conn = http.client.HTTPConnection("127.0.0.1", 8989, timeout=10)
        try:
            failure = attempt(conn)
            if failure:
                failures.append(f"try {i}: {failure}")
        except Exception as error:
            failures.append(f"try {i}: {error!r}")
        finally:
            conn.close()
    for failure in failures[:5]:
        print(failure)
    print(f"{len(failures)} of {tries} failed")
    sys.exit(1 if failures else 0)
)";

// Python's http.client as a user would drive it: per try a new connection, a POST whose body goes out in calls of
// its own after the head (a pause between them sends the body after the agent has answered), then a GET on the
// same connection. argv: tries, "length" or "chunked", pause in seconds.
constexpr std::string_view python_client = R"(
tries, framing, pause = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
def attempt(conn):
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
        return f"{first.status} {second.status} {text!r} same socket: {conn.sock is sock}"
run_tries(tries, attempt)
)";

struct ClientRun {
  int status = -1;
  std::string output;  // standard output and standard error
};

struct RunningClient {
  pid_t pid = -1;
  std::filesystem::path output_path;
};

// Starts `command` in the agent's network namespace, its output in a file under `dir` called after `name`.
RunningClient start_client(const Agent& agent, const TempDir& dir, const std::string& name,
                           std::vector<std::string> command) {
  RunningClient client{-1, dir.path / (name + ".out")};
  command.insert(command.begin(), {"nsenter", "-t", std::to_string(agent.pid), "-n"});
  client.pid = ::fork();
  if (client.pid == 0) {
    const int out = ::open(client.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    exec_command(std::move(command));
  }
  return client;
}

// Its exit status and what it printed, once it has ended.
ClientRun finish_client(const RunningClient& client) {
  int status = 0;
  ::waitpid(client.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(client.output_path)};
}

ClientRun run_client(const Agent& agent, const TempDir& dir, const std::string& name,
                     std::vector<std::string> command) {
  return finish_client(start_client(agent, dir, name, std::move(command)));
}

std::string tries_script(std::string_view script) { return std::string(python_tries).append(script); }

ClientRun run_python_client(const Agent& agent, const TempDir& dir, int tries, const std::string& framing,
                            const std::string& pause) {
  return run_client(agent, dir, "python-" + framing + "-" + pause,
                    {"python3", "-c", tries_script(python_client), std::to_string(tries), framing, pause});
}

bool python_missing() { return std::system("python3 -c 'import http.client' >/dev/null 2>&1") != 0; }
bool curl_missing() { return std::system("curl --version >/dev/null 2>&1") != 0; }

TEST(HttpBodies, PythonClientPostThenGetOnOneConnection) {
  SKIP_WITHOUT_NAMESPACES();
  if (python_missing()) GTEST_SKIP() << "no python3 here";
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
    const ClientRun run = run_python_client(agent, dir, c.tries, c.framing, c.pause);
    EXPECT_EQ(run.status, 0) << c.framing << " pause " << c.pause << ":\n" << run.output;
    expected_gets += static_cast<std::size_t>(c.tries);
  }
  EXPECT_EQ(count_of(read_stdout(agent), health_log_line), expected_gets);
  EXPECT_TRUE(is_running(agent));
}

// ---- a closing connection whose client is still sending ----

// Python's http.client sending a GET whose chunked body comes slowly, with "Connection: close": it reads its answer
// only once the whole body is sent. argv: pieces, pause in seconds before each. Prints the status and the body.
constexpr std::string_view python_slow_body_client = R"(
import http.client, sys, time
pieces, pause = int(sys.argv[1]), float(sys.argv[2])
def body():
    for _ in range(pieces):
        time.sleep(pause)
        yield b"x" * 1000
conn = http.client.HTTPConnection("127.0.0.1", 8989, timeout=10)
conn.request("GET", "/v1/health", body=body(), headers={"Connection": "close"})
answer = conn.getresponse()
print(answer.status, answer.read().decode())
)";

// Sends a closing request whose body comes in pieces after its answer, longer than the agent lingers after the last
// bytes; every piece must be taken, and the agent closes some time after the last one, cleanly. The time from the
// last piece to the close, or a fault.
std::variant<std::chrono::milliseconds, std::string> linger_after_last_piece(const Agent& agent) {
  constexpr int pieces = 4;
  constexpr auto pause = 800ms;
  const int fd = dial(5000ms);
  if (fd < 0) return "cannot connect";
  const int port = local_port_of(fd);
  std::string pending;
  const std::string head =
      "GET /v1/health HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(pieces * 1000) + "\r\n\r\n";
  const auto answer = send_all(fd, head) ? read_answer(fd, pending) : std::nullopt;
  if (!answer || answer->body != "true") return "no answer before the body";
  auto last_piece = std::chrono::steady_clock::now();
  for (int i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(pause);
    last_piece = std::chrono::steady_clock::now();  // the agent has its bytes after this
    if (!send_all(fd, std::string(1000, 'x'))) {
      ::close(fd);
      return "piece " + std::to_string(i + 1) + " of the body refused, " + std::to_string((i + 1) * pause.count()) +
             " ms after the answer";
    }
  }
  // Watched for far longer than the linger, so that one that never ends shows as such.
  while (holds_connection_from(agent.pid, port) && std::chrono::steady_clock::now() - last_piece < 20s) {
    sleep_for_ms(20);
  }
  const auto closed_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_piece);
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  ::close(fd);
  if (error != 0) return "the connection was reset: " + std::string(std::strerror(error));
  return closed_after;
}

TEST(HttpBodies, AClosingConnectionLetsItsClientFinishSendingItsBody) {
  SKIP_WITHOUT_NAMESPACES();
  if (python_missing() || curl_missing()) GTEST_SKIP() << "python3 and curl are needed here";
  const TempDir dir;
  const auto megabyte = dir.write("1MB", std::string(1 << 20, 'b'));
  Agent agent;
  ASSERT_TRUE(start_listening_agent(agent, dir)) << read_stderr(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);

  // All three at once: each takes a few seconds.
  const RunningClient curl =
      start_client(agent, dir, "curl-slow-body",
                   {"curl", "-sS", "-X", "GET", "-H", "Connection: close", "--limit-rate", "200k", "--data-binary",
                    "@" + megabyte.string(), "http://127.0.0.1:8989/v1/health"});
  const RunningClient python = start_client(agent, dir, "python-slow-chunked",
                                            {"python3", "-c", std::string(python_slow_body_client), "8", "0.5"});
  const auto lingered = linger_after_last_piece(agent);
  const ClientRun curl_run = finish_client(curl);
  const ClientRun python_run = finish_client(python);

  EXPECT_EQ(curl_run.status, 0) << curl_run.output;
  EXPECT_EQ(curl_run.output, "true");
  EXPECT_EQ(python_run.status, 0) << python_run.output;
  EXPECT_EQ(python_run.output, "200 true\n");
  if (const auto* fault = std::get_if<std::string>(&lingered)) {
    ADD_FAILURE() << *fault;
  } else {
    const auto closed_after = std::get<std::chrono::milliseconds>(lingered);
    std::printf("[ figures ] closed %lld ms after the last piece of the body\n",
                static_cast<long long>(closed_after.count()));
    EXPECT_GE(closed_after.count(), 1500) << "closed before its linger from the last bytes";
    EXPECT_LE(closed_after.count(), 8000) << "still open well after its linger from the last bytes";
  }
  EXPECT_TRUE(is_running(agent));
}

// ---- "Expect: 100-continue" ----

// Python's http.client sending "Expect: 100-continue" with a small POST, whose body it writes right after the head
// without waiting for an interim answer, then a GET on the same connection. argv: tries.
constexpr std::string_view python_expect_client = R"(
def attempt(conn):
    conn.request("POST", "/v1/metrics", body=b"x" * 100, headers={"Expect": "100-continue"})
    first = conn.getresponse()
    first.read()
    conn.request("GET", "/v1/health")
    second = conn.getresponse()
    text = second.read()
    if (first.status, second.status, text) != (404, 200, b"true"):
        return f"{first.status} {second.status} {text!r}"
run_tries(int(sys.argv[1]), attempt)
)";

const std::string continue_head = "POST /v1/metrics HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n";

// A raw peer writing the head and the body in two calls, at once, then the next request after the first answer.
std::string continue_with_body_then_get() {
  const int fd = dial(5000ms);
  if (fd < 0) return "cannot connect";
  std::string pending;
  std::string fault;
  if (!send_all(fd, continue_head) || !send_all(fd, std::string(100, 'x'))) fault = "POST not sent";
  const auto first = fault.empty() ? read_answer(fd, pending) : std::nullopt;
  if (fault.empty() && (!first || first->status_line != "HTTP/1.1 404 Not Found")) fault = "no 404 for the POST";
  if (fault.empty() && !send_all(fd, "GET /v1/health HTTP/1.1\r\n\r\n")) fault = "GET not sent";
  const auto second = fault.empty() ? read_answer(fd, pending) : std::nullopt;
  if (fault.empty() && (!second || second->body != "true")) fault = "no answer to the GET after the POST";
  ::close(fd);
  return fault;
}

TEST(HttpBodies, ContinueRequestWithItsBodySentAtOnceKeepsItsConnection) {
  SKIP_WITHOUT_NAMESPACES();
  constexpr int raw_rounds = 500;
  constexpr int python_rounds = 300;
  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_listening_agent(agent, dir)) << read_stderr(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);

  int raw_failures = 0;
  std::string first_fault;
  for (int i = 0; i < raw_rounds; ++i) {
    const std::string fault = continue_with_body_then_get();
    if (fault.empty()) continue;
    if (raw_failures++ == 0) first_fault = "round " + std::to_string(i) + ": " + fault;
  }
  EXPECT_EQ(raw_failures, 0) << "of " << raw_rounds << "; first: " << first_fault;

  if (python_missing()) GTEST_SKIP() << "no python3 here";
  const ClientRun run =
      run_client(agent, dir, "python-expect",
                 {"python3", "-c", tries_script(python_expect_client), std::to_string(python_rounds)});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(is_running(agent));
}

TEST(HttpBodies, ContinueRequestWhoseBodyIsHeldBackIsAnsweredAfterItsHoldAndClosed) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_listening_agent(agent, dir)) << read_stderr(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);

  // The request waits up to 50 ms for its first body byte, then is answered, and the connection closes: what the
  // client sends next could be its body as well as a request.
  const int fd = dial(5000ms);
  ASSERT_GE(fd, 0);
  std::string pending;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_all(fd, "POST /v1/health HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  const auto answer = read_answer(fd, pending);
  const auto answered_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 404 Not Found");
  std::printf("[ figures ] held-back body: answered %lld ms after the head\n",
              static_cast<long long>(answered_after.count()));
  EXPECT_GE(answered_after.count(), 40) << "answered without waiting for the body";
  EXPECT_LT(answered_after.count(), 1000);
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed, within the socket's 5 s receive bound
  ::close(fd);

  // curl waits up to a second for an interim answer before it sends a body this large; it gets the final one.
  if (curl_missing()) GTEST_SKIP() << "no curl here";
  const auto file = dir.write("3MB", std::string(3 << 20, 'c'));
  const ClientRun run = run_client(agent, dir, "curl-expect",
                                   {"curl", "-sS", "-X", "GET", "-H", "Expect: 100-continue", "--data-binary",
                                    "@" + file.string(), "http://127.0.0.1:8989/v1/health"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "true");
  EXPECT_TRUE(is_running(agent));
}

// Node's keep-alive agent: a POST that says "Expect: 100-continue", whose client writes its body once the final
// answer has come, then a GET on the same pooled connection, again and again. The GET is answered or meets a
// closed connection; it never waits for an answer that does not come.
constexpr const char* node_continue_client = R"(
const http = require('http');
const rounds = Number(process.argv[1]);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const body = 'x'.repeat(5000);
function once(options) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: 8989, agent, ...options });
    const timer = setTimeout(() => { req.destroy(); resolve('hung'); }, 5000);
    const done = (what) => { clearTimeout(timer); resolve(what); };
    const send_body = () => { if (!req.writableEnded) req.end(options.method === 'POST' ? body : undefined); };
    req.on('continue', send_body);
    req.on('response', (res) => {
      send_body();
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => done(res.statusCode + ' ' + text));
    });
    req.on('error', (e) => done('closed'));
    if (options.method === 'GET') req.end();
  });
}
(async () => {
  const tally = { answered: 0, closed: 0, hung: 0, other: 0 };
  for (let i = 0; i < rounds; i++) {
    await once({ method: 'POST', path: '/x', headers: { Expect: '100-continue', 'Content-Length': body.length } });
    const got = await once({ method: 'GET', path: '/v1/health' });
    tally[got === '200 true' ? 'answered' : got in tally ? got : 'other'] += 1;
  }
  console.log(JSON.stringify(tally));
  agent.destroy();
  process.exit(tally.hung || tally.other ? 1 : 0);
})();
)";

TEST(HttpBodies, NodeKeepAliveClientsNextRequestAfterAContinueAnswerNeverHangs) {
  SKIP_WITHOUT_NAMESPACES();
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node here";
  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_listening_agent(agent, dir)) << read_stderr(agent);
  const ClientRun run = run_client(agent, dir, "node-continue", {"node", "-e", node_continue_client, "200"});
  std::printf("[ figures ] node keep-alive client, 200 rounds: %s", run.output.c_str());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(is_running(agent));
}
}  // namespace
}  // namespace vardek::testing
