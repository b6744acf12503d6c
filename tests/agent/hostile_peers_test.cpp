// Hostile local peers against the real binary: many idle and trickling connections, a reader that never reads,
// a descriptor limit below a flood, and a storm of requests cut off at random. After each the agent must still run,
// hold no more descriptors than before and not have grown.
//
// The figures each test measures are printed on lines starting "[ figures ]".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/harness.hpp"
#include "agent/peer_client.hpp"

namespace vardek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t agent_descriptor_limit = 16384;
// Closed connections linger up to 2 s in the library; the rest is slack for a sanitized build.
constexpr auto settle_time = 8s;
// A flood's connection whose closing reaches the agent late (dropped while the backlog was full, then sent again with
// back-off) is an idle connection until then; the agent drops it at the latest when its 60 s to deliver a head end.
constexpr auto silent_connection_bound = 60s;
// Resident growth allowed over a test: freed memory the allocator keeps (and, under ASan, its quarantine).
constexpr std::size_t rss_growth_bound_kib = 48 * 1024;

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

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
void start_agent_with_small_quarantine(Agent& agent, const TempDir& dir) {
  const char* const own = std::getenv("ASAN_OPTIONS");
  const std::string saved = own ? own : "";
  ::setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("quarantine_size_mb=4").c_str(), 1);
  start_agent(agent, dir);
  if (own) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
}

// Starts the agent on this host with a raised descriptor limit, as a service manager would, and warms it up.
bool start_serving_agent(Agent& agent, const TempDir& dir) {
  raise_own_descriptor_limit();
  start_agent_with_small_quarantine(agent, dir);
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
                    std::chrono::milliseconds within = settle_time) {
  ASSERT_TRUE(is_running(agent)) << read_stderr(agent);
  const auto waited_from = Clock::now();
  const std::size_t descriptors = wait_for_descriptors(agent.pid, before.descriptors, within);
  const auto waited = Clock::now() - waited_from;
  const std::size_t rss = resident_kib(agent.pid);
  std::printf("[ figures ] %s: descriptors %zu before, %zu after (%.0f ms later); "
              "VmRSS %zu KiB before, %zu KiB after\n",
              what, before.descriptors, descriptors, milliseconds(waited), before.rss_kib, rss);
  EXPECT_LE(descriptors, before.descriptors) << describe_descriptors(agent.pid);
  EXPECT_LE(rss, before.rss_kib + rss_growth_bound_kib);
  const auto health = timed_health(5000ms);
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
      std::this_thread::sleep_for(1s);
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
  EXPECT_LT(slowest, 1s) << "a new client waited behind the idle ones";

  // The trickling peers were kept: the rest of their requests gets each its answer.
  int trickle_answers = 0;
  for (const int fd : trickling) {
    std::string pending;
    if (!send_all(fd, request.substr(trickled_bytes))) continue;
    const auto answer = read_answer(fd, pending);
    if (answer && answer->status_line == "HTTP/1.1 200 OK" && answer->body == "true") ++trickle_answers;
  }
  EXPECT_EQ(trickle_answers, trickle_count);
  std::printf("[ figures ] idle: %zu connections held; new client /v1/health: %d of %d answered, mean %.2f ms, "
              "slowest %.2f ms\n",
              held, answered, probes, answered ? milliseconds(total) / answered : 0.0, milliseconds(slowest));

  close_all(idle);
  close_all(trickling);
  expect_back_to(agent, before, "idle");
}

TEST(HostilePeers, APipelinerThatNeverReadsHoldsOthersUpOnlyForTheWriteBound) {
  SKIP_WITHOUT_NAMESPACES();
  constexpr int pipelined = 5000;
  constexpr std::string_view request = "GET /v1/metrics HTTP/1.1\r\n\r\n";

  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_serving_agent(agent, dir)) << read_stderr(agent);
  const Footprint before = footprint_after_settling(agent);
  const InNetworkOf in_agent_network(agent.pid);
  ASSERT_TRUE(in_agent_network.joined);

  const int stalled = dial(10'000ms, 4096);
  ASSERT_GE(stalled, 0);
  std::string burst;
  for (int i = 0; i < pipelined; ++i) burst.append(request);
  // The agent stops reading a connection with many answers outstanding: send what the buffers take.
  std::size_t sent = 0;
  const auto send_until = Clock::now() + 5s;
  while (sent < burst.size() && Clock::now() < send_until) {
    const ssize_t count = ::send(stalled, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else {
      sleep_for_ms(10);
    }
  }
  const std::size_t requests_sent = sent / request.size();
  EXPECT_GE(requests_sent, 1000u);

  // Other clients, one after another, for longer than the write bound.
  Clock::duration slowest{};
  int probes = 0;
  int answered = 0;
  const auto probe_until = Clock::now() + 14s;
  while (Clock::now() < probe_until) {
    ++probes;
    if (const auto latency = timed_health(20'000ms)) {
      ++answered;
      slowest = std::max(slowest, *latency);
    }
    sleep_for_ms(200);
  }
  EXPECT_EQ(answered, probes);
  EXPECT_LT(slowest, 12s) << "held up beyond the 10 s write bound";
  std::printf("[ figures ] stalled reader: %zu requests pipelined; other clients: %d of %d answered, slowest %.0f ms\n",
              requests_sent, answered, probes, milliseconds(slowest));

  // The agent has given up on the stalled peer while it still holds its socket.
  expect_back_to(agent, before, "stalled reader (its socket still open)");
  ::close(stalled);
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
  std::printf("[ figures ] flood: %d connections against a limit of %zu descriptors (%zu held); answered again "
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

bool is_right(const PeerAnswer& answer, const Target& target, std::string_view version) {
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

  void check(const std::optional<PeerAnswer>& answer, const Target& target, std::string_view version,
             const char* kind) {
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
    send_all(fd, std::string_view(text).substr(0, 1 + static_cast<std::size_t>(below(static_cast<int>(text.size()) - 1))));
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
  std::printf("[ figures ] storm: %ld requests in %.1f s from %d threads; %ld answered whole and right, %ld "
              "connections cut mid-request, %ld cut mid-answer, %ld garbage, %ld faults\n",
              tally.issued.load(), milliseconds(elapsed) / 1000, client_threads, tally.answered.load(),
              tally.cut_requests.load(), tally.cut_answers.load(), tally.garbage.load(), tally.faults.load());
  expect_back_to(agent, before, "storm");
}

}  // namespace
}  // namespace vardek::testing
