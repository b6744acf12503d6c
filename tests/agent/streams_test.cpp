// The running binary's standard streams: started with them closed, writing into a small pipe that fills or stalls,
// and both on one pipe.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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
  ASSERT_TRUE(poll_metrics(agent, start_bound, [](const std::string&) { return true; }).has_value());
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

// A pipe of 16 KiB (or `size`) for the agent's standard output; the write end closes once handed over.
struct SmallPipe {
  int reader = -1;
  int writer = -1;
  int capacity = 0;

  explicit SmallPipe(bool non_blocking_writer, int size = 16384) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    reader = ends[0];
    writer = ends[1];
    capacity = ::fcntl(writer, F_SETPIPE_SZ, size);
    if (non_blocking_writer) ::fcntl(writer, F_SETFL, O_NONBLOCK);  // as a parent may leave it
  }
  SmallPipe(const SmallPipe&) = delete;
  SmallPipe& operator=(const SmallPipe&) = delete;
  ~SmallPipe() {
    close_writer();
    if (reader >= 0) ::close(reader);
  }
  void close_writer() {
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
  // What the pipe holds unread.
  int unread() const {
    int count = 0;
    ::ioctl(reader, FIONREAD, &count);
    return count;
  }
};

// Starts the agent with its standard output on the pipe (and standard error too with "2>&1").
void start_agent_into(Agent& agent, const TempDir& dir, const FixtureHost& host, SmallPipe& pipe,
                      const std::string& redirections = "") {
  AgentOptions into_pipe;
  into_pipe.stdout_fd = pipe.writer;
  into_pipe.redirections = redirections;
  start_agent(agent, dir, host.mounts, into_pipe);
  pipe.close_writer();
}

// Reads the pipe on a thread of its own, a little at a time, far slower than the agent writes, until it goes.
struct SlowReader {
  int fd;
  std::string taken;  // read once finished; `holds` looks at it before that
  std::mutex taken_mutex;
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit SlowReader(int from) : fd(from), thread([this] { run(); }) {}
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  ~SlowReader() { finish(); }
  // Stops reading; `taken` is what was read.
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // Whether what has been read so far holds `text`.
  bool holds(std::string_view text) {
    const std::lock_guard lock(taken_mutex);
    return taken.find(text) != std::string::npos;
  }
  void run() {
    while (!stop) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 5) > 0) {
        char some[2048];
        const ssize_t got = ::read(fd, some, sizeof some);
        if (got <= 0) return;
        const std::lock_guard lock(taken_mutex);
        taken.append(some, static_cast<std::size_t>(got));
      }
      std::this_thread::sleep_for(5ms);
    }
  }
};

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

const std::string startup_line = "HTTP-сервер запущен на 127.0.0.1:8989\n";
const std::string memory_failure_line = "Ошибка чтения RAM: Не найдены MemTotal или MemAvailable";

// The lines of `output` after the start-up line, each with how often it came; `output` must end a line.
std::map<std::string, int> lines_after_startup(const std::string& output) {
  std::map<std::string, int> counts;
  EXPECT_TRUE(output.starts_with(startup_line)) << output.substr(0, 80);
  EXPECT_TRUE(output.ends_with("\n")) << "a line left cut: ..."
                                      << output.substr(output.size() - std::min<std::size_t>(output.size(), 60));
  std::istringstream lines(output.substr(std::min(output.size(), startup_line.size())));
  std::string line;
  while (std::getline(lines, line)) ++counts[line];
  return counts;
}

void expect_only(const std::map<std::string, int>& counts, const std::set<std::string>& expected) {
  for (const auto& [line, count] : counts) {
    EXPECT_TRUE(expected.contains(line)) << "a cut or glued line of " << line.size() << " bytes: " << line.substr(0, 60)
                                         << "...";
  }
}

// Every request is answered while a slow reader drains the pipe; once the last answer is in, no further line
// comes, so what the reader gets from then on, also after the agent is stopped, must end the lines it has begun.
TEST(StandardStreams, ANonBlockingPipeThatFillsCarriesWholeLinesWithNoFurtherLineComing) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  SmallPipe pipe(true);
  ASSERT_GE(pipe.capacity, 16384);
  Agent agent;
  start_agent_into(agent, dir, host, pipe);
  std::string output = drain(pipe.reader, start_bound);
  ASSERT_EQ(output, startup_line);

  std::set<std::string> expected_lines;
  const std::string longest = "/last-" + std::string(static_cast<std::size_t>(pipe.capacity) * 2, 'z');
  {
    SlowReader slow(pipe.reader);
    for (int number = 0; number < 60; ++number) {
      const std::string target = long_target(number);
      expected_lines.insert("Получен запрос: GET " + target);
      const auto answer = http_get(agent, target);
      ASSERT_TRUE(answer.has_value()) << "request " << number;
      EXPECT_EQ(answer->body, "Not Found");
    }
    // Last, once the pipe is empty, a line longer than the whole pipe: it is begun, and must be finished.
    for (int wait = 0; wait < 500 && pipe.unread() > 0; ++wait) sleep_for_ms(10);
    expected_lines.insert("Получен запрос: GET " + longest);
    ASSERT_TRUE(http_get(agent, longest).has_value());
    slow.finish();
    output += slow.taken;
  }
  output += drain(pipe.reader, 300ms);
  ASSERT_EQ(::kill(agent.pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(agent, start_bound), std::optional<int>(128 + SIGTERM));
  output += drain(pipe.reader, 300ms);

  const auto counts = lines_after_startup(output);
  expect_only(counts, expected_lines);
  EXPECT_TRUE(counts.contains("Получен запрос: GET " + longest));
  for (const auto& [line, count] : counts) EXPECT_EQ(count, 1) << "written twice: " << line.substr(0, 60);
  EXPECT_GT(counts.size(), 3u) << "the pipe took hardly any line";
  EXPECT_LT(counts.size(), expected_lines.size()) << "the pipe never filled, so the test shows nothing";
}

// Standard output on a pipe nobody reads, blocking or not: the thread writing to it waits (on the non-blocking pipe
// for 1 s, then on each line the pipe takes part of), and the memory thread's failure lines still reach standard
// error, a file.
TEST(StandardStreams, AStalledStandardOutputDoesNotSilenceStandardError) {
  SKIP_WITHOUT_NAMESPACES();
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking pipe" : "blocking pipe");
    const TempDir dir;
    FixtureHost host(dir);
    host.usual();
    SmallPipe pipe(non_blocking);
    ASSERT_GE(pipe.capacity, 16384);
    Agent agent;
    start_agent_into(agent, dir, host, pipe);
    ASSERT_EQ(drain(pipe.reader, start_bound), startup_line);
    ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/meminfo", "MemTotal:        2048000 kB\n"));

    // A request line longer than the pipe: it fills the pipe and its writer waits for a reader that never comes.
    const int peer = connect_in_namespace(agent.pid, 8989);
    ASSERT_GE(peer, 0);
    const std::string request =
        "GET /" + std::string(static_cast<std::size_t>(pipe.capacity) * 2, 's') + " HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(send_all(peer, request));
    for (int wait = 0; wait < 3000 && pipe.unread() < pipe.capacity; ++wait) sleep_for_ms(10);
    ASSERT_EQ(pipe.unread(), pipe.capacity) << "standard output never filled";

    // One failure line is due every 500 ms.
    const std::size_t before = count_of(read_stderr(agent), memory_failure_line + "\n");
    std::size_t after = before;
    const auto silent_by = std::chrono::steady_clock::now() + refresh_bound;
    while (after < before + 4 && std::chrono::steady_clock::now() < silent_by) {
      sleep_for_ms(50);
      after = count_of(read_stderr(agent), memory_failure_line + "\n");
    }
    EXPECT_GE(after, before + 4) << "standard error fell silent";
    EXPECT_EQ(pipe.unread(), pipe.capacity);
    EXPECT_TRUE(is_running(agent));
    ::close(peer);
  }
}

// Both streams on one non-blocking pipe: the memory thread's failure lines never go out between the parts of a
// request line whose writer waits for the reader.
TEST(StandardStreams, OnePipeForBothStreamsCarriesWholeLinesOfEach) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  SmallPipe pipe(true);
  Agent agent;
  start_agent_into(agent, dir, host, pipe, "2>&1");
  std::string output = drain(pipe.reader, start_bound);
  ASSERT_EQ(output, startup_line);
  ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/meminfo", "MemTotal:        2048000 kB\n"));

  std::set<std::string> expected_lines = {memory_failure_line};
  {
    SlowReader slow(pipe.reader);
    // Requests for 4 s, in which 8 memory cycles fail. A failure line that finds the pipe full is dropped, and the
    // requests keep it nearly full, so on a busy machine none may come through in that time: then the requests go
    // on until one has, for 20 s at most.
    const auto started = std::chrono::steady_clock::now();
    const auto requesting = [&] {
      const auto now = std::chrono::steady_clock::now();
      return now < started + 4s || (now < started + 20s && !slow.holds(memory_failure_line));
    };
    for (int number = 0; number < 2000 && requesting(); ++number) {
      const std::string target = long_target(number);
      expected_lines.insert("Получен запрос: GET " + target);
      ASSERT_TRUE(http_get(agent, target).has_value()) << "request " << number;
    }
    slow.finish();
    output += slow.taken;
  }
  output += drain(pipe.reader, 300ms);

  const auto counts = lines_after_startup(output);
  expect_only(counts, expected_lines);
  std::printf("[ figures ] one pipe: %d failure lines among %zu lines\n",
              counts.contains(memory_failure_line) ? counts.at(memory_failure_line) : 0, counts.size());
  EXPECT_TRUE(counts.contains(memory_failure_line)) << "no failure line came, so the test shows nothing";
}

const std::string request_prefix = "Получен запрос: GET ";
// Two targets of 40 KB: on a 64 KiB pipe nobody reads, the line of the first fits and that of the second is begun.
const std::string first_target = "/first-" + std::string(40000, 'a');
const std::string second_target = "/second-" + std::string(40000, 'b');

// One GET /v1/health on a connection of its own: whether "true" came back within `limit`.
bool health_answers_within(const Agent& agent, std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  const int peer = connect_in_namespace(agent.pid, 8989);
  if (peer < 0) return false;
  const timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string pending;
  const auto answer = send_all(peer, "GET /v1/health HTTP/1.0\r\n\r\n") ? read_answer(peer, pending) : std::nullopt;
  ::close(peer);
  return answer.has_value() && answer->body == "true" && std::chrono::steady_clock::now() - started < limit;
}

// Sends GET `target` on a connection of its own, not waiting for the answer; the socket, or -1.
int send_get(const Agent& agent, const std::string& target) {
  const int peer = connect_in_namespace(agent.pid, 8989);
  if (peer >= 0 && !send_all(peer, "GET " + target + " HTTP/1.0\r\n\r\n")) {
    ::close(peer);
    return -1;
  }
  return peer;
}

bool answered_not_found(int peer) {
  std::string pending;
  const auto answer = read_answer(peer, pending);
  ::close(peer);
  return answer.has_value() && answer->body == "Not Found";
}

// The two request lines on a 64 KiB pipe that nobody reads: the first fits, the second is begun and then taken no
// more of. The endpoint gives that line up after 1 s, and every line after it finds the pipe full and is dropped,
// so health requests are answered all along. Once the reader comes back, the cut line is ended by the line feed the
// next line writes first.
TEST(StandardStreams, APipeNobodyReadsHoldsTheEndpointUpForASecondAtMost) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  SmallPipe pipe(true, 65536);
  ASSERT_GE(pipe.capacity, 65536);
  Agent agent;
  start_agent_into(agent, dir, host, pipe);
  std::string output = drain(pipe.reader, 5000ms);
  ASSERT_EQ(output, startup_line);

  ASSERT_TRUE(http_get(agent, first_target).has_value());
  const int second_peer = send_get(agent, second_target);
  ASSERT_GE(second_peer, 0);
  const auto sent = std::chrono::steady_clock::now();
  auto slowest = 0ms;
  int probes = 0;
  for (; std::chrono::steady_clock::now() < sent + 4s; ++probes) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(health_answers_within(agent, 3s)) << "health request " << probes << " not answered within 3 s";
    slowest = std::max(slowest,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
    sleep_for_ms(10);
  }
  EXPECT_TRUE(answered_not_found(second_peer));

  std::set<std::string> expected_lines = {request_prefix + first_target, request_prefix + second_target,
                                          request_prefix + "/v1/health"};
  output += drain(pipe.reader, 1000ms);
  for (int number = 0; number < 5; ++number) {
    const std::string target = "/after-" + std::to_string(number);
    expected_lines.insert(request_prefix + target);
    ASSERT_TRUE(http_get(agent, target).has_value()) << target;
  }
  output += drain(pipe.reader, 1000ms);

  const auto counts = lines_after_startup(output);
  for (const auto& [line, count] : counts) {
    const bool whole_or_cut = !line.empty() && std::ranges::any_of(expected_lines, [&](const std::string& expected) {
      return expected.starts_with(line);
    });
    EXPECT_TRUE(whole_or_cut) << "two lines glued, or an empty one, of " << line.size()
                              << " bytes: " << line.substr(0, 60) << "..."
                              << line.substr(line.size() - std::min<std::size_t>(line.size(), 60));
  }
  std::printf("[ figures ] stalled pipe: %d health requests in 4 s, the slowest answered in %lld ms\n", probes,
              static_cast<long long>(slowest.count()));
  EXPECT_TRUE(counts.contains(request_prefix + first_target));
  EXPECT_FALSE(counts.contains(request_prefix + second_target))
      << "the second line was not cut, so the test shows nothing";
  for (int number = 0; number < 5; ++number) {
    EXPECT_TRUE(counts.contains(request_prefix + "/after-" + std::to_string(number))) << "line " << number;
  }
}

// The same two lines, with the reader back 300 ms after the second is begun, well within the second the endpoint
// waits: it reads every line whole, and no line feed is owed to the next.
TEST(StandardStreams, AReaderBackWithinHalfASecondGetsEveryLineWhole) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  SmallPipe pipe(true, 65536);
  ASSERT_GE(pipe.capacity, 65536);
  Agent agent;
  start_agent_into(agent, dir, host, pipe);
  ASSERT_EQ(drain(pipe.reader, 5000ms), startup_line);

  const std::string first_line = request_prefix + first_target + "\n";
  const std::string second_line = request_prefix + second_target + "\n";
  ASSERT_TRUE(http_get(agent, first_target).has_value());
  const int second_peer = send_get(agent, second_target);
  ASSERT_GE(second_peer, 0);
  const int first_size = static_cast<int>(first_line.size());
  for (int wait = 0; wait < 1000 && pipe.unread() <= first_size; ++wait) sleep_for_ms(5);
  ASSERT_GT(pipe.unread(), first_size) << "the second line was not begun";
  sleep_for_ms(300);

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!output.ends_with(second_line) && std::chrono::steady_clock::now() < deadline) {
    output += drain(pipe.reader, 100ms);
  }
  EXPECT_TRUE(answered_not_found(second_peer));
  ASSERT_TRUE(http_get(agent, "/third").has_value());
  output += drain(pipe.reader, 1000ms);
  EXPECT_EQ(output, first_line + second_line + request_prefix + "/third\n")
      << output.size() << " bytes, the second line "
      << (output.find(second_line) == std::string::npos ? "cut" : "whole");
}

}  // namespace
}  // namespace vardek::testing
