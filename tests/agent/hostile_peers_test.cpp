// Hostile local peers against the real binary: many idle and trickling connections, readers that never read or read
// slowly, many heads that never end, a descriptor limit below a flood, and a storm of requests cut off at random.
// After each the agent must still run, hold no more descriptors than before and not have grown.
//
// The figures each test measures are printed on lines starting "[ figures ]".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/harness.hpp"
#include "agent/host_fixture.hpp"
#include "agent/peer_client.hpp"

namespace vardek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t agent_descriptor_limit = 16384;
// Closed connections linger up to 2 s in the library; the rest is slack for a sanitized build on a busy machine.
constexpr auto settle_time = 20s;
// A flood's connection whose closing reaches the agent late (dropped while the backlog was full, then sent again with
// back-off) is an idle connection until then; the agent drops it at the latest when its 60 s to deliver a head end.
constexpr auto silent_connection_bound = 60s;
// Resident growth allowed over a test: freed memory the allocator keeps (and, under ASan, its quarantine).
constexpr std::size_t rss_growth_bound_kib = 48 * 1024;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

struct Footprint {
  std::size_t descriptors = 0;
  std::size_t rss_kib = 0;
};

// The fewest descriptors seen over a short while: the refresh threads hold a file open now and then.
std::size_t settled_descriptors(pid_t pid) {
  std::size_t fewest = open_descriptors(pid);
  for (int i = 0; i < 10; ++i) {
    sleep_for_ms(20);
    fewest = std::min(fewest, open_descriptors(pid));
  }
  return fewest;
}

// Waits until the agent holds no more descriptors than `baseline`; the last count seen.
std::size_t wait_for_descriptors(pid_t pid, std::size_t baseline, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t count = open_descriptors(pid);
  while (count > baseline && Clock::now() < deadline) {
    sleep_for_ms(50);
    count = open_descriptors(pid);
  }
  return count;
}

// One HTTP/1.1 GET /v1/health on a new connection; its time to the whole answer, or nullopt when it was not "true".
std::optional<Clock::duration> timed_health(std::chrono::milliseconds timeout) {
  const auto started = Clock::now();
  const int fd = dial(timeout);
  if (fd < 0) return std::nullopt;
  std::optional<Clock::duration> elapsed;
  std::string pending;
  if (send_all(fd, "GET /v1/health HTTP/1.1\r\nConnection: close\r\n\r\n")) {
    const auto answer = read_answer(fd, pending);
    if (answer && answer->status_line == "HTTP/1.1 200 OK" && answer->body == "true") {
      elapsed = Clock::now() - started;
    }
  }
  ::close(fd);
  return elapsed;
}

// Under AddressSanitizer freed memory is held back (256 MB by default) before it is reused, which would hide
// whether the agent itself grows; the agent gets a small quarantine. Nothing changes for a build without it.
void start_agent_with_small_quarantine(Agent& agent, const TempDir& dir, const std::vector<BindMount>& mounts,
                                       const std::string& binary) {
  const char* const own = std::getenv("ASAN_OPTIONS");
  const std::string saved = own ? own : "";
  ::setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("quarantine_size_mb=4").c_str(), 1);
  AgentOptions options;
  options.binary = binary;
  start_agent(agent, dir, mounts, options);
  if (own) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
}

// Starts the agent on this host with a raised descriptor limit, as a service manager would, and warms it up.
bool start_serving_agent(Agent& agent, const TempDir& dir, const std::vector<BindMount>& mounts = {},
                         const std::string& binary = VARDEK_BINARY) {
  raise_own_descriptor_limit();
  start_agent_with_small_quarantine(agent, dir, mounts, binary);
  if (!wait_for_stdout(agent, "127.0.0.1:8989\n", 10s)) return false;
  if (!set_descriptor_limit(agent.pid, agent_descriptor_limit)) return false;
  for (int i = 0; i < 20; ++i) {
    if (!http_get(agent, i % 2 ? "/v1/health" : "/v1/metrics")) return false;
  }
  return true;
}

Footprint footprint_after_settling(Agent& agent) {
  sleep_for_ms(2500);  // the warm-up's connections finish lingering
  return {settled_descriptors(agent.pid), resident_kib(agent.pid)};
}

void expect_back_to(Agent& agent, const Footprint& before, const char* what,
                    std::chrono::milliseconds within = settle_time, std::size_t rss_growth_kib = rss_growth_bound_kib) {
  ASSERT_TRUE(is_running(agent)) << read_stderr(agent);
  const auto waited_from = Clock::now();
  const std::size_t descriptors = wait_for_descriptors(agent.pid, before.descriptors, within);
  const auto waited = Clock::now() - waited_from;
  const std::size_t rss = resident_kib(agent.pid);
  std::printf(
      "[ figures ] %s: descriptors %zu before, %zu after (%.0f ms later); "
      "VmRSS %zu KiB before, %zu KiB after\n",
      what, before.descriptors, descriptors, milliseconds(waited), before.rss_kib, rss);
  EXPECT_LE(descriptors, before.descriptors) << describe_descriptors(agent.pid);
  EXPECT_LE(rss, before.rss_kib + rss_growth_kib);
  const auto health = timed_health(10'000ms);
  EXPECT_TRUE(health.has_value()) << "no answer once the peers have gone";
}

void close_all(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

TEST(HostilePeers, IdleAndTricklingConnectionsDoNotDelayANewClient) {
  SKIP_WITHOUT_NAMESPACES();
  constexpr int idle_count = 5000;
  constexpr int trickle_count = 50;
  constexpr std::string_view request = "GET /v1/health HTTP/1.1\r\n\r\n";
  constexpr int trickled_bytes = 6;
  constexpr auto trickle_period = 1s;

  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_serving_agent(agent, dir)) << read_stderr(agent);
  const Footprint before = footprint_after_settling(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);

  std::vector<int> idle;
  for (int i = 0; i < idle_count; ++i) {
    const int fd = dial(10'000ms);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  std::vector<int> trickling;
  for (int i = 0; i < trickle_count; ++i) {
    const int fd = dial(10'000ms);
    ASSERT_GE(fd, 0);
    trickling.push_back(fd);
  }
  const std::size_t wanted = before.descriptors + idle_count + trickle_count;
  const auto all_held_by = Clock::now() + 20s;
  while (open_descriptors(agent.pid) < wanted && Clock::now() < all_held_by) sleep_for_ms(50);
  const std::size_t held = open_descriptors(agent.pid) - before.descriptors;
  ASSERT_GE(held, static_cast<std::size_t>(idle_count + trickle_count));

  // One byte a second to every trickling peer, while new clients ask for their health.
  std::thread trickler([&] {
    for (int byte = 0; byte < trickled_bytes; ++byte) {
      for (const int fd : trickling) send_all(fd, request.substr(static_cast<std::size_t>(byte), 1));
      std::this_thread::sleep_for(trickle_period);
    }
  });
  Clock::duration slowest{};
  Clock::duration total{};
  int answered = 0;
  const int probes = 20;
  for (int i = 0; i < probes; ++i) {
    if (const auto latency = timed_health(5000ms)) {
      ++answered;
      slowest = std::max(slowest, *latency);
      total += *latency;
    }
    sleep_for_ms(250);
  }
  trickler.join();
  EXPECT_EQ(answered, probes);
  // Waiting for a trickling peer would take until its next byte, and for an idle one until its head bound of 60 s.
  EXPECT_LT(slowest, trickle_period) << "a new client waited behind the idle or trickling ones";

  // The trickling peers were kept: the rest of their requests gets each its answer.
  int trickle_answers = 0;
  for (const int fd : trickling) {
    std::string pending;
    if (!send_all(fd, request.substr(trickled_bytes))) continue;
    const auto answer = read_answer(fd, pending);
    if (answer && answer->status_line == "HTTP/1.1 200 OK" && answer->body == "true") ++trickle_answers;
  }
  EXPECT_EQ(trickle_answers, trickle_count);
  std::printf(
      "[ figures ] idle: %zu connections held; new client /v1/health: %d of %d answered, mean %.2f ms, "
      "slowest %.2f ms\n",
      held, answered, probes, answered ? milliseconds(total) / answered : 0.0, milliseconds(slowest));

  close_all(idle);
  close_all(trickling);
  expect_back_to(agent, before, "idle");
}

// ---- peers that stop reading ----

// A peer that takes none of an answer's bytes for this long counts as gone.
constexpr auto write_bound = 10s;
// Processors of the fixture host: enough for a metrics document of about 37 KB.
constexpr int many_cores = 512;
constexpr std::string_view metrics_request = "GET /v1/metrics HTTP/1.1\r\n\r\n";

// A fixture host of `cores` processors, so that every metrics answer is tens of kilobytes.
std::vector<BindMount> many_core_host(const TempDir& dir, int cores) {
  FixtureHost host(dir);
  std::string cpuinfo;
  std::string stat = "cpu  100 0 50 800 50 0 0 0 0 0\n";
  for (int i = 0; i < cores; ++i) {
    const std::string n = std::to_string(i);
    const std::string count = std::to_string(cores);
    cpuinfo += "processor\t: " + n + "\nmodel name\t: Test CPU @ 3.00GHz\nsiblings\t: " + count +
               "\ncpu cores\t: " + count + "\n\n";
    stat += "cpu" + n + " 50 0 25 400 25 0 0 0 0 0\n";
  }
  host.cpuinfo(cpuinfo);
  host.stat(stat + "intr 12345 0 0\nctxt 999\n");
  host.meminfo(usual_meminfo);
  host.cpu_dir(cores);
  host.hwmon_dir();
  return host.mounts;
}

std::size_t unread_bytes(int fd) {
  int count = 0;
  ::ioctl(fd, FIONREAD, &count);
  return static_cast<std::size_t>(count);
}

std::string pipelined(std::string_view request, int count) {
  std::string burst;
  for (int i = 0; i < count; ++i) burst.append(request);
  return burst;
}

// A peer that sends its requests and never reads a byte of the answers.
struct NeverReader {
  int fd = -1;
  int port = 0;
  std::size_t taken = 0;                     // bytes the agent had written to it at the last look
  Clock::time_point last_progress;           // when that last grew
  bool accepted = false;                     // the agent has been seen to hold it
  std::optional<Clock::time_point> dropped;  // when the agent was first seen not to hold it any more
};

// Looks at the never-readers every 100 ms until the agent has dropped all of them or `until` has come. What the
// agent has written to one is what waits in its receive queue and what the agent's socket still has to send.
void watch_never_readers(pid_t agent, std::vector<NeverReader>& peers, Clock::time_point until) {
  while (Clock::now() < until) {
    bool all_dropped = true;
    for (NeverReader& peer : peers) {
      if (peer.dropped) continue;
      const auto now = Clock::now();
      const auto end = server_end(agent, peer.port);
      all_dropped = false;
      // A connection still in the listen queue has no descriptor yet, so it is not held either: it is dropped only
      // once it has been held, or when it is gone altogether.
      if (!end || !end->held) {
        if (peer.accepted || !end) peer.dropped = now;
        continue;
      }
      if (!peer.accepted) {
        peer.accepted = true;
        peer.last_progress = now;
      }
      const std::size_t taken = unread_bytes(peer.fd) + end->send_queue;
      if (taken != peer.taken) {
        peer.taken = taken;
        peer.last_progress = now;
      }
    }
    if (all_dropped) return;
    sleep_for_ms(100);
  }
}

// Reads until the stream ends; false when it does not end within the socket's receive bound.
bool reaches_the_end(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return got == 0 || errno == ECONNRESET;
  }
}

// A peer with a small receive buffer that reads a burst of bytes now and then, less than the write bound apart.
struct SlowReader {
  int fd = -1;
  std::string received;
  int bursts = 0;
};

void read_in_bursts(SlowReader& reader, std::size_t burst, Clock::duration period, const std::atomic<bool>& stop) {
  char buffer[16384];
  auto next = Clock::now();
  while (!stop) {
    if (Clock::now() < next) {
      sleep_for_ms(20);
      continue;
    }
    next += period;
    std::size_t taken = 0;
    while (taken < burst) {
      const ssize_t got = ::recv(reader.fd, buffer, std::min(sizeof buffer, burst - taken), 0);
      if (got <= 0) return;
      reader.received.append(buffer, static_cast<std::size_t>(got));
      taken += static_cast<std::size_t>(got);
    }
    ++reader.bursts;
  }
}

struct AnswerTally {
  int right = 0;
  int wrong = 0;
  std::size_t left_over = 0;  // bytes of the answer cut off where reading stopped
};

// The answers that lie whole in `bytes`, each checked to be a metrics document.
AnswerTally metrics_answers_in(std::string bytes) {
  AnswerTally tally;
  // No descriptor: read_answer takes what `bytes` holds and stops at the first answer it does not hold whole.
  while (const auto answer = read_answer(-1, bytes)) {
    const bool right = answer->status_line == "HTTP/1.1 200 OK" && answer->body.rfind("{\"sensors\":[", 0) == 0 &&
                       answer->body.back() == '}';
    ++(right ? tally.right : tally.wrong);
  }
  tally.left_over = bytes.size();
  return tally;
}

double median_ms(std::vector<Clock::duration> durations) {
  if (durations.empty()) return 0;
  std::sort(durations.begin(), durations.end());
  return milliseconds(durations[durations.size() / 2]);
}

TEST(HostilePeers, PeersThatStopReadingHoldUpNoOtherClientAndTheSilentOnesAreDropped) {
  SKIP_WITHOUT_NAMESPACES();
  // Few: a probe waits behind the metrics answers each of these peers has queued, up to 32 each, which took seconds
  // under ThreadSanitizer on a busy machine with 6 of them.
  constexpr int never_reader_count = 2;
  constexpr int never_reader_requests = 300;
  constexpr int slow_reader_requests = 150;
  constexpr std::size_t slow_burst = 1'300'000;
  constexpr auto slow_period = 8s;
  constexpr auto probe_period = 500ms;
  constexpr auto probing = 13s;
  // Well within the write bound: being held up took from 7 to 60 s, an answer up to 2.6 s under ThreadSanitizer on a
  // busy machine.
  constexpr auto probe_bound = write_bound / 2;

  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_serving_agent(agent, dir, many_core_host(dir, many_cores))) << read_stderr(agent);
  const auto document = http_get(agent, "/v1/metrics");
  ASSERT_TRUE(document.has_value());
  ASSERT_GE(document->body.size(), 32u * 1024) << "the fixture host's document is too small to fill the buffers";
  const Footprint before = footprint_after_settling(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);

  const auto started = Clock::now();
  std::vector<NeverReader> never_readers(never_reader_count);
  for (NeverReader& peer : never_readers) {
    peer.fd = dial(10'000ms);
    ASSERT_GE(peer.fd, 0);
    peer.port = local_port_of(peer.fd);
    peer.last_progress = Clock::now();
    ASSERT_TRUE(send_all(peer.fd, pipelined(metrics_request, never_reader_requests)));
  }
  SlowReader slow;
  slow.fd = dial(3000ms, 4096);
  ASSERT_GE(slow.fd, 0);
  const int slow_port = local_port_of(slow.fd);
  ASSERT_TRUE(send_all(slow.fd, pipelined(metrics_request, slow_reader_requests)));

  std::atomic<bool> stop{false};
  std::thread slow_reading([&] { read_in_bursts(slow, slow_burst, slow_period, stop); });
  std::thread watching([&] { watch_never_readers(agent.pid, never_readers, started + 3 * write_bound); });

  std::vector<Clock::duration> latencies;
  int probes = 0;
  while (Clock::now() < started + probing) {
    const auto next = Clock::now() + probe_period;
    ++probes;
    if (const auto latency = timed_health(probe_bound)) latencies.push_back(*latency);
    std::this_thread::sleep_until(next);
  }
  const bool slow_reader_held = holds_connection_from(agent.pid, slow_port);
  stop = true;
  slow_reading.join();
  watching.join();

  const Clock::duration worst =
      latencies.empty() ? Clock::duration{} : *std::max_element(latencies.begin(), latencies.end());
  std::printf(
      "[ figures ] stalling peers, %zu-byte document: %zu of %d health probes answered, median %.2f ms, "
      "worst %.2f ms\n",
      document->body.size(), latencies.size(), probes, median_ms(latencies), milliseconds(worst));
  EXPECT_EQ(latencies.size(), static_cast<std::size_t>(probes)) << "probes went unanswered within the probe bound";
  EXPECT_LT(milliseconds(worst), milliseconds(probe_bound))
      << "a health probe was held up behind the peers that do not read";

  // Each never-reader is dropped once the agent has made no progress on it for the write bound, and then its socket
  // comes to its end.
  for (NeverReader& peer : never_readers) {
    if (!peer.dropped) {
      ADD_FAILURE() << "a peer that never reads was still held " << milliseconds(Clock::now() - started) / 1000
                    << " s after it sent its requests, having taken " << peer.taken << " bytes";
      continue;
    }
    const auto silent_for = *peer.dropped - peer.last_progress;
    std::printf("[ figures ] never-reader: %zu bytes taken, dropped %.0f ms after its last progress\n", peer.taken,
                milliseconds(silent_for));
    EXPECT_GE(milliseconds(silent_for), milliseconds(write_bound - 1500ms)) << "dropped before the write bound";
    EXPECT_LE(milliseconds(silent_for), milliseconds(write_bound + 5s));
    EXPECT_TRUE(reaches_the_end(peer.fd)) << "the socket of a dropped peer did not come to its end";
  }

  // The slow reader always takes some bytes within the bound: it is kept, and what it read is whole answers.
  EXPECT_TRUE(slow_reader_held) << "the slow reader was dropped";
  EXPECT_GE(slow.bursts, 2);
  const AnswerTally answers = metrics_answers_in(slow.received);
  std::printf("[ figures ] slow reader: %d bursts, %zu bytes, %d whole answers\n", slow.bursts, slow.received.size(),
              answers.right);
  EXPECT_GT(answers.right, 0);
  EXPECT_EQ(answers.wrong, 0);
  EXPECT_LT(answers.left_over, document->body.size() + 1024);

  ::close(slow.fd);
  for (NeverReader& peer : never_readers) ::close(peer.fd);
  expect_back_to(agent, before, "stalling peers");
}

// ---- unfinished heads ----

// A request line and header lines of `size` bytes in all, without the empty line that would end them.
std::string unfinished_head(std::size_t size) {
  std::string head = "GET /v1/health HTTP/1.1\r\n";
  const std::string filler(1000, 'a');
  for (int n = 0; head.size() + 2 * filler.size() < size; ++n) {
    head += "X-Filler-" + std::to_string(n) + ": " + filler + "\r\n";
  }
  const std::string last = "X-Last: ";
  head += last + std::string(size - head.size() - last.size() - 2, 'b') + "\r\n";
  return head;
}

// Connects like `dial`, but gives up on an attempt after 50 ms and tries again: a burst of connections overflows the
// agent's accept queue while it is busy, and a dropped handshake is otherwise sent again only a second later.
int dial_promptly(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8989);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd connecting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&connecting, 1, 50) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      const timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

struct Probing {
  std::vector<Clock::duration> latencies;
  int probes = 0;
};

// Health requests every `period` until `stop` on one keep-alive connection, made before the peers come: a new
// connection's handshake could be dropped by the kernel while the agent's accept queue is full, which would measure
// the flood's rate of connecting instead of the agent.
void probe_health(pid_t agent, Probing& probing, std::chrono::milliseconds period, const std::atomic<bool>& stop) {
  const InNetworkOf in_agent_network(agent);
  int fd = dial(10'000ms);  // beyond the probe bound, so that a slow answer is measured
  std::string pending;
  while (!stop) {
    ++probing.probes;
    const auto sent = Clock::now();
    const auto answer = send_all(fd, "GET /v1/health HTTP/1.1\r\n\r\n") ? read_answer(fd, pending) : std::nullopt;
    if (answer && answer->body == "true") {
      probing.latencies.push_back(Clock::now() - sent);
    } else {
      ::close(fd);
      fd = dial_promptly(10'000ms);
      pending.clear();
    }
    std::this_thread::sleep_for(period);
  }
  if (fd >= 0) ::close(fd);
}

// Waits, at most `bound`, until the agent has read every byte sent to it and taken every connection made to it.
void wait_until_all_read(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (unread_by_server(pid) > 0 && Clock::now() < until) sleep_for_ms(100);
}

enum class Finish { answered, closed_without_answer, other };

// Ends the unfinished heads with their empty line and sorts the connections by what comes back within `bound`.
std::vector<Finish> finish_heads(const std::vector<int>& fds, std::chrono::milliseconds bound) {
  std::vector<Finish> outcome(fds.size(), Finish::other);
  std::vector<pollfd> waiting;
  for (const int fd : fds) {
    send_all(fd, "\r\n");  // refused by one the agent has closed: what it reads below says so
    waiting.push_back({fd, POLLIN, 0});
  }
  const auto deadline = Clock::now() + bound;
  std::vector<bool> ready(fds.size(), false);
  std::size_t left = fds.size();
  while (left > 0 && Clock::now() < deadline) {
    ::poll(waiting.data(), waiting.size(), 100);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd >= 0 && waiting[i].revents != 0) {
        ready[i] = true;
        waiting[i].fd = -1;
        --left;
      }
    }
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!ready[i]) continue;
    std::string pending;
    const auto answer = read_answer(fds[i], pending);
    if (answer && answer->status_line == "HTTP/1.1 200 OK" && answer->body == "true") {
      outcome[i] = Finish::answered;
    } else if (!answer && pending.empty()) {
      outcome[i] = Finish::closed_without_answer;
    }
  }
  return outcome;
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the agent runs many times slower and every byte it touches costs several more of shadow
// memory, so its resident size says nothing of what it holds: fewer connections (still three times the bound) and the
// bound seen in the connections it keeps.
constexpr bool resident_size_tells = false;
constexpr int unfinished_head_connections = 3'000;
// Slowed so, reading the heads of a flood on a machine busy with the other tests has held a probe up for seconds.
constexpr auto heads_probe_bound = 8s;
#else
constexpr bool resident_size_tells = true;
constexpr int unfinished_head_connections = 10'000;
constexpr auto heads_probe_bound = 2s;
#endif

TEST(HostilePeers, UnfinishedHeadsOfManyConnectionsStayWithinTheirTotalBound) {
  SKIP_WITHOUT_NAMESPACES();
  constexpr int connection_count = unfinished_head_connections;
  constexpr std::size_t head_size = 65'400;  // just under the bound of one head
  constexpr int sender_threads = 4;
  constexpr std::size_t heads_bound_kib = 64 * 1024;
  // Beyond the heads themselves: the connections' records, the allocator's and (under AddressSanitizer) its shadow's
  // share and the freed buffers of closed connections it holds back before reuse. Holding the heads whole took
  // ten times this.
  constexpr std::size_t growth_bound_kib = heads_bound_kib + 64 * 1024;
  // The I/O thread reading every head at once is what could hold a client up.
  constexpr auto probe_bound = heads_probe_bound;

  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_serving_agent(agent, dir)) << read_stderr(agent);
  const Footprint before = footprint_after_settling(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);
  const std::string head = unfinished_head(head_size);
  ASSERT_EQ(head.size(), head_size);
  ASSERT_EQ(head.find("\r\n\r\n"), std::string::npos);

  std::atomic<bool> stop{false};
  Probing probing;
  std::thread prober([&] { probe_health(agent.pid, probing, 200ms, stop); });

  std::vector<int> fds(connection_count, -1);
  const auto started = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < sender_threads; ++t) {
    senders.emplace_back([&, t] {
      const InNetworkOf sender_network(agent.pid);
      if (!sender_network.joined) return;
      for (int i = t; i < connection_count; i += sender_threads) {
        fds[static_cast<std::size_t>(i)] = dial_promptly(10'000ms);
        // The agent may close the connection while it is being sent: the connection's outcome below says so.
        if (fds[static_cast<std::size_t>(i)] >= 0) send_all(fds[static_cast<std::size_t>(i)], head);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const auto sent_in = Clock::now() - started;
  // The agent reads what is still on its way: the kernel queues a whole burst of connections and their bytes.
  wait_until_all_read(agent.pid, 120'000ms);
  stop = true;
  prober.join();
  const std::size_t peak_kib = peak_resident_kib(agent.pid);
  const std::size_t now_kib = resident_kib(agent.pid);

  const auto opened = std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
  const std::vector<Finish> outcome = finish_heads(fds, 60'000ms);
  const auto answered = std::count(outcome.begin(), outcome.end(), Finish::answered);
  const auto closed = std::count(outcome.begin(), outcome.end(), Finish::closed_without_answer);
  const Clock::duration worst = probing.latencies.empty()
                                    ? Clock::duration{}
                                    : *std::max_element(probing.latencies.begin(), probing.latencies.end());
  std::printf(
      "[ figures ] unfinished heads: %ld of %d connections opened and sent in %.1f s; VmRSS %zu KiB before, "
      "%zu KiB peak, %zu KiB after; %ld kept and answered once ended, %ld closed without answer; health "
      "probes meanwhile: %zu of %d answered, median %.2f ms, worst %.2f ms\n",
      static_cast<long>(opened), connection_count, milliseconds(sent_in) / 1000, before.rss_kib, peak_kib, now_kib,
      static_cast<long>(answered), static_cast<long>(closed), probing.latencies.size(), probing.probes,
      median_ms(probing.latencies), milliseconds(worst));

  EXPECT_EQ(opened, connection_count);
  if (resident_size_tells) {
    EXPECT_LT(peak_kib - std::min(peak_kib, before.rss_kib), growth_bound_kib)
        << "the unfinished heads were held whole";
  }
  EXPECT_EQ(probing.latencies.size(), static_cast<std::size_t>(probing.probes));
  EXPECT_LT(milliseconds(worst), milliseconds(probe_bound)) << "a health probe was held up during the flood";
  // Every connection was either kept, and answered once its head ended, or closed without an answer; those kept
  // hold no more than the bound.
  EXPECT_EQ(answered + closed, opened);
  EXPECT_GT(answered, 0) << "no connection within the bound was kept";
  EXPECT_LE(static_cast<std::size_t>(answered) * head_size, heads_bound_kib * 1024);

  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  expect_back_to(agent, before, "unfinished heads", settle_time,
                 resident_size_tells ? growth_bound_kib : std::numeric_limits<std::size_t>::max() / 2);
}

TEST(HostilePeers, AFloodBeyondTheDescriptorLimitLeavesTheAgentServing) {
  SKIP_WITHOUT_NAMESPACES();
  constexpr int flood_count = 600;

  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_serving_agent(agent, dir)) << read_stderr(agent);
  const Footprint before = footprint_after_settling(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);

  // A connection opened before the flood, kept alive through it.
  const int keeper = dial(10'000ms);
  ASSERT_GE(keeper, 0);
  std::string keeper_pending;
  const std::string health = "GET /v1/health HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(send_all(keeper, health));
  ASSERT_TRUE(read_answer(keeper, keeper_pending).has_value());

  const std::size_t limit = before.descriptors + 1 + 100;
  ASSERT_TRUE(set_descriptor_limit(agent.pid, limit));

  // Connections the kernel completes beyond what the agent can accept wait in its backlog.
  std::vector<int> flood;
  for (int i = 0; i < flood_count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8989);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    flood.push_back(fd);
  }
  sleep_for_ms(1500);
  const std::size_t held_in_flood = open_descriptors(agent.pid);
  EXPECT_TRUE(is_running(agent));

  // Its open connections are still served while it cannot accept.
  ASSERT_TRUE(send_all(keeper, health));
  const auto during = read_answer(keeper, keeper_pending);
  ASSERT_TRUE(during.has_value()) << "an open connection went unanswered during the flood";
  EXPECT_EQ(during->body, "true");

  close_all(flood);
  ::close(keeper);
  const auto flood_closed = Clock::now();
  std::optional<Clock::duration> answered_after;
  while (!answered_after && Clock::now() - flood_closed < 20s) {
    if (timed_health(2000ms)) answered_after = Clock::now() - flood_closed;
  }
  ASSERT_TRUE(answered_after.has_value()) << "no answer after the flood closed";
  std::printf(
      "[ figures ] flood: %d connections against a limit of %zu descriptors (%zu held); answered again "
      "%.0f ms after the flood closed\n",
      flood_count, limit, held_in_flood, milliseconds(*answered_after));
  ASSERT_TRUE(set_descriptor_limit(agent.pid, agent_descriptor_limit));
  expect_back_to(agent, before, "flood", silent_connection_bound + settle_time);
}

// ---- the storm of cut-off requests ----

struct StormTally {
  std::atomic<long> issued = 0;        // requests sent, whole or in part
  std::atomic<long> answered = 0;      // well-formed requests whose answers were read whole and were right
  std::atomic<long> cut_requests = 0;  // connections dropped in the middle of a request
  std::atomic<long> cut_answers = 0;   // connections dropped in the middle of an answer
  std::atomic<long> garbage = 0;
  std::atomic<long> faults = 0;
  std::mutex mutex;
  std::string first_fault;

  void fault(const std::string& what) {
    if (faults++ == 0) {
      const std::scoped_lock hold(mutex);
      first_fault = what;
    }
  }
};

struct Target {
  std::string path;
  int status;
};

const Target storm_targets[] = {{"/v1/health", 200}, {"/v1/health", 200}, {"/v1/metrics", 200}, {"/nope", 404}};

std::string request_for(const Target& target, std::string_view version, bool close) {
  std::string text = "GET " + target.path + " " + std::string(version) + "\r\n";
  if (close) text += "Connection: close\r\n";
  return text + "\r\n";
}

bool is_right(const Answer& answer, const Target& target, std::string_view version) {
  const std::string status = std::string(version) + (target.status == 200 ? " 200 OK" : " 404 Not Found");
  if (answer.status_line != status) return false;
  if (target.status == 404) return answer.body == "Not Found";
  if (target.path == "/v1/health") return answer.body == "true";
  return answer.body.rfind("{\"sensors\":[", 0) == 0 && answer.body.back() == '}';
}

struct Storm {
  StormTally& tally;
  std::mt19937 random;

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  const Target& any_target() { return storm_targets[below(4)]; }

  void check(const std::optional<Answer>& answer, const Target& target, std::string_view version, const char* kind) {
    if (answer && is_right(*answer, target, version)) {
      ++tally.answered;
    } else {
      tally.fault(std::string(kind) + " " + target.path + ": " + (answer ? answer->head : "no answer"));
    }
  }

  void keep_alive(int fd) {
    std::string pending;
    const int count = 1 + below(8);
    for (int i = 0; i < count; ++i) {
      const Target& target = any_target();
      ++tally.issued;
      if (!send_all(fd, request_for(target, "HTTP/1.1", false))) return tally.fault("keep-alive send");
      check(read_answer(fd, pending), target, "HTTP/1.1", "keep-alive");
    }
  }

  void pipelined(int fd) {
    std::vector<const Target*> sent;
    std::string burst;
    const int count = 2 + below(15);
    for (int i = 0; i < count; ++i) {
      sent.push_back(&any_target());
      burst += request_for(*sent.back(), "HTTP/1.1", i + 1 == count);
    }
    tally.issued += count;
    if (!send_all(fd, burst)) return tally.fault("pipelined send");
    std::string pending;
    for (const Target* target : sent) check(read_answer(fd, pending), *target, "HTTP/1.1", "pipelined");
  }

  void http_1_0(int fd) {
    const Target& target = any_target();
    ++tally.issued;
    if (!send_all(fd, request_for(target, "HTTP/1.0", false))) return tally.fault("1.0 send");
    std::string pending;
    check(read_answer(fd, pending), target, "HTTP/1.0", "HTTP/1.0");
  }

  void cut_request(int fd) {
    const std::string text = request_for(any_target(), "HTTP/1.1", false);
    ++tally.issued;
    ++tally.cut_requests;
    send_all(fd,
             std::string_view(text).substr(0, 1 + static_cast<std::size_t>(below(static_cast<int>(text.size()) - 1))));
  }

  void cut_answer(int fd) {
    const int count = 1 + below(4);
    std::string burst;
    for (int i = 0; i < count; ++i) burst += request_for(storm_targets[2], "HTTP/1.1", false);
    tally.issued += count;
    ++tally.cut_answers;
    if (!send_all(fd, burst)) return;
    // Nothing at all, or a first piece of the answers.
    char buffer[512];
    if (below(2) == 0) ::recv(fd, buffer, 1 + static_cast<std::size_t>(below(sizeof buffer)), 0);
  }

  void garbage(int fd) {
    std::string bytes(static_cast<std::size_t>(1 + below(200)), '\0');
    for (char& c : bytes) c = static_cast<char>(below(256));
    bytes += "\r\n\r\n";
    ++tally.issued;
    ++tally.garbage;
    if (!send_all(fd, bytes)) return;
    ::shutdown(fd, SHUT_WR);
    std::string pending;
    const auto answer = read_answer(fd, pending);
    if (answer && answer->status_line.find(" 400 Bad Request") == std::string::npos) {
      tally.fault("garbage answered " + answer->status_line);
    }
  }

  void one_connection() {
    const int fd = dial(20'000ms);
    if (fd < 0) return tally.fault("connect");
    const int kind = below(100);
    bool reset = below(2) == 0;
    if (kind < 35) {
      keep_alive(fd);
    } else if (kind < 60) {
      pipelined(fd);
    } else if (kind < 72) {
      http_1_0(fd);
    } else if (kind < 82) {
      cut_request(fd);
    } else if (kind < 95) {
      cut_answer(fd);
    } else {
      garbage(fd);
      reset = false;
    }
    if (reset) {
      close_with_reset(fd);
    } else {
      ::close(fd);
    }
  }
};

TEST(HostilePeers, RequestsCutOffAtRandomLeaveEveryWholeOneAnsweredRightly) {
  SKIP_WITHOUT_NAMESPACES();
  constexpr long storm_requests = 100'000;
  constexpr int client_threads = 16;

  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_serving_agent(agent, dir)) << read_stderr(agent);
  const Footprint before = footprint_after_settling(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);

  StormTally tally;
  const auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < client_threads; ++i) {
    clients.emplace_back([&, i] {
      const InNetworkOf client_network(agent.pid);
      if (!client_network.joined) return tally.fault("namespace");
      Storm storm{tally, std::mt19937(static_cast<std::mt19937::result_type>(7919 * (i + 1)))};
      while (tally.issued < storm_requests && tally.faults < 20) storm.one_connection();
    });
  }
  for (auto& client : clients) client.join();
  const auto elapsed = Clock::now() - started;

  EXPECT_EQ(tally.faults.load(), 0) << tally.first_fault;
  EXPECT_GE(tally.issued.load(), storm_requests);
  EXPECT_GT(tally.answered.load(), storm_requests / 2);
  std::printf(
      "[ figures ] storm: %ld requests in %.1f s from %d threads; %ld answered whole and right, %ld "
      "connections cut mid-request, %ld cut mid-answer, %ld garbage, %ld faults\n",
      tally.issued.load(), milliseconds(elapsed) / 1000, client_threads, tally.answered.load(),
      tally.cut_requests.load(), tally.cut_answers.load(), tally.garbage.load(), tally.faults.load());
  expect_back_to(agent, before, "storm");
}

// ---- ordinary clients beside heads that hold the input bound ----

#if defined(VARDEK_UNSANITIZED_BINARY)
// Resident memory is measured on the agent built without sanitizers, whose allocator is the one users run.
const std::string memory_binary = VARDEK_UNSANITIZED_BINARY;
constexpr bool memory_tells = true;
#else
const std::string memory_binary = VARDEK_BINARY;
constexpr bool memory_tells = false;
#endif

// What an ordinary client of the agent sees: every answer of its requests, in order, or nullopt at the first that
// does not come. `pieces` are written one after another, a short pause apart; all of them are written before the
// answers are read, from another thread, so that a client that pipelines many requests also reads as it writes.
std::optional<int> ordinary_client(const std::vector<std::string>& pieces, int answers) {
  const int fd = dial_promptly(5000ms);
  if (fd < 0) return std::nullopt;
  std::thread writer([&] {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      if (!send_all(fd, pieces[i])) return;
    }
  });
  std::string pending;
  int answered = 0;
  while (answered < answers) {
    const auto answer = read_answer(fd, pending);
    if (!answer || answer->status_line != "HTTP/1.1 200 OK" || answer->body != "true") break;
    ++answered;
  }
  writer.join();
  ::close(fd);
  return answered;
}

std::string repeated(std::string_view text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(HostilePeers, ClientsBesideHeadsThatHoldTheInputBoundAreAnsweredAndTheMemoryGoesBackAfterwards) {
  SKIP_WITHOUT_NAMESPACES();
  constexpr int head_connections = 1'500;  // past the bound: 64 MiB holds about 1,000 of them
  constexpr std::size_t head_size = 65'000;
  constexpr std::size_t peak_bound_kib = 100 * 1024;
  constexpr std::size_t after_bound_kib = 16 * 1024;

  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_serving_agent(agent, dir, {}, memory_binary)) << read_stderr(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);
  const std::string head = unfinished_head(head_size);
  std::vector<int> heads;
  for (int i = 0; i < head_connections; ++i) {
    const int fd = dial_promptly(10'000ms);
    ASSERT_GE(fd, 0) << i;
    heads.push_back(fd);
    send_all(fd, head);  // refused once the agent has closed it: the largest holders go first
  }
  wait_until_all_read(agent.pid, 120'000ms);

  const std::string health = "GET /v1/health HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int answers;
  };
  const Case cases[] = {
      {"head in two writes", {"GET /v1/health HTTP/1.1\r\nHost: vardek\r\n", "\r\n"}, 1},
      {"20 KB cookie", {"GET /v1/health HTTP/1.1\r\nCookie: c=" + std::string(20'000, 'c') + "\r\n\r\n"}, 1},
      {"40 pipelined", {repeated(health, 40)}, 40},
      {"2,000 pipelined", {repeated(health, 2'000)}, 2'000},
  };
  for (const Case& c : cases) {
    const auto answered = ordinary_client(c.pieces, c.answers);
    EXPECT_EQ(answered, c.answers) << c.name;
  }
  const std::size_t peak_kib = peak_resident_kib(agent.pid);

  for (const int fd : heads) ::close(fd);
  const auto left = Clock::now();
  std::size_t after_kib = resident_kib(agent.pid);
  while (after_kib >= after_bound_kib && Clock::now() - left < 5s) {
    sleep_for_ms(100);
    after_kib = resident_kib(agent.pid);
  }
  std::printf("[ figures ] %d heads of %zu bytes: VmRSS peak %zu KiB, %zu KiB within %.0f ms of their leaving%s\n",
              head_connections, head_size, peak_kib, after_kib, milliseconds(Clock::now() - left),
              memory_tells ? "" : " (sanitized build: not checked)");
  ASSERT_TRUE(is_running(agent)) << read_stderr(agent);
  if (memory_tells) {
    EXPECT_LT(peak_kib, peak_bound_kib);
    EXPECT_LT(after_kib, after_bound_kib) << "the memory of the heads was not given back";
  }
}
}  // namespace
}  // namespace vardek::testing
