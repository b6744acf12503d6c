// The four refresh threads of the running binary, watched through its metrics document.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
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

std::string cores_of(const std::string& document) {
  const std::size_t start = document.find("\"cores\":[");
  return document.substr(start, document.find(']', start) - start + 1);
}

TEST(Refresh, UsageComesFromTheLastTwoSamplesOfProcStat) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  dir.write("host/cpu/cpu0/cpufreq/scaling_cur_freq", "2400000\n");
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);

  // The first cycle has read the first sample once it has stored the current frequency.
  const auto first = poll_metrics(
      agent, refresh_bound, [](const std::string& body) { return json_scalar(body, "frequency_mhz") == "2400.0"; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json_scalar(*first, "total_usage"), "null");
  EXPECT_EQ(cores_of(*first),
            "\"cores\":[{\"id\":0,\"usage\":null,\"frequency_mhz\":2400.0,\"max_frequency_mhz\":3000.0},"
            "{\"id\":1,\"usage\":null,\"frequency_mhz\":null,\"max_frequency_mhz\":3000.0}]");

  // Aggregate: total +200, idle +100. cpu0: total +1000, idle +850. cpu1: total +3, idle +1.
  ASSERT_TRUE(replace_bound_file(
      agent, dir, "/proc/stat",
      "cpu  200 0 50 850 100 0 0 0 0 0\ncpu0 200 0 25 1100 175 0 0 0 0 0\ncpu1 51 0 26 401 25 0 0 0 0 0\n"
      "intr 1\n"));
  const auto second = poll_metrics(agent, refresh_bound,
                                   [](const std::string& body) { return json_scalar(body, "total_usage") != "null"; });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(json_scalar(*second, "total_usage"), "50.0");
  EXPECT_EQ(cores_of(*second),
            "\"cores\":[{\"id\":0,\"usage\":14.999998,\"frequency_mhz\":2400.0,\"max_frequency_mhz\":3000.0},"
            "{\"id\":1,\"usage\":66.666664,\"frequency_mhz\":null,\"max_frequency_mhz\":3000.0}]");

  // With the counters standing still no figure can be formed.
  const auto still = poll_metrics(agent, refresh_bound,
                                  [](const std::string& body) { return json_scalar(body, "total_usage") == "null"; });
  EXPECT_TRUE(still.has_value());

  // A sample that cannot be read is reported and clears the figures.
  ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/stat", "cpu0 1 2 3 4 5 6 7 8\n"));
  ASSERT_TRUE(poll_metrics(agent, refresh_bound, [&](const std::string&) {
    return read_stderr(agent).find("Не удалось прочитать /proc/stat: Нет строки cpu в /proc/stat\n") !=
           std::string::npos;
  }));
  EXPECT_TRUE(is_running(agent));
}

TEST(Refresh, ASensorThatDisappearsIsNullUntilItComesBack) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  dir.write("host/class/hwmon/hwmon3/name", "coretemp\n");
  const auto input = dir.write("host/class/hwmon/hwmon3/temp1_input", "45000\n");
  dir.write("host/class/hwmon/hwmon3/temp1_label", "Package id 0\n");
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);

  const std::string present = "{\"sensors\":[{\"device\":\"coretemp\",\"label\":\"Package id 0\",\"value\":45.0}]";
  const std::string absent = "{\"sensors\":[{\"device\":\"coretemp\",\"label\":\"Package id 0\",\"value\":null}]";
  const auto starts_with = [](const std::string& prefix) {
    return [prefix](const std::string& body) { return body.rfind(prefix, 0) == 0; };
  };
  EXPECT_TRUE(poll_metrics(agent, refresh_bound, starts_with(present)));
  std::filesystem::remove(input);
  EXPECT_TRUE(poll_metrics(agent, refresh_bound, starts_with(absent)));
  dir.write("host/class/hwmon/hwmon3/temp1_input", "-1500\n");
  EXPECT_TRUE(
      poll_metrics(agent, refresh_bound,
                   starts_with("{\"sensors\":[{\"device\":\"coretemp\",\"label\":\"Package id 0\",\"value\":-1.5}]")));
  EXPECT_EQ(read_stderr(agent), "");
}

// Waits until standard error holds `line` at least `count` times, for as long as a few passes take at the most; how
// many times it holds it then.
std::size_t wait_for_lines(Agent& agent, const std::string& line, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + refresh_bound;
  std::size_t seen = count_of(read_stderr(agent), line);
  while (seen < count && std::chrono::steady_clock::now() < deadline) {
    sleep_for_ms(20);
    seen = count_of(read_stderr(agent), line);
  }
  return seen;
}

TEST(Refresh, AFailingMemoryReadIsReportedEveryCycleAndTheLastTotalsStay) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);
  ASSERT_TRUE(
      replace_bound_file(agent, dir, "/proc/meminfo", "MemTotal:        4096000 kB\nMemAvailable:    3072000 kB\n"));
  const std::string newer = "\"memstats\":{\"total\":4194304000,\"availible\":3145728000}";
  ASSERT_TRUE(poll_metrics(agent, refresh_bound,
                           [&](const std::string& body) { return body.find(newer) != std::string::npos; }));

  ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/meminfo", "MemTotal:        4096000 kB\n"));
  const std::string line = "Ошибка чтения RAM: Не найдены MemTotal или MemAvailable\n";
  const std::size_t earlier = wait_for_lines(agent, line, 2);
  EXPECT_GE(earlier, 2u);
  EXPECT_GE(wait_for_lines(agent, line, earlier + 2), earlier + 2);
  const auto metrics = http_get(agent, "/v1/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NE(metrics->body.find(newer), std::string::npos);
  // Nothing else reaches standard error.
  EXPECT_EQ(count_of(read_stderr(agent), "\n"), count_of(read_stderr(agent), line));
}

TEST(Refresh, AMountThatAppearsIsListedByTheNextStorageCycle) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  const auto source = dir.make_dir("source");
  const auto target = dir.make_dir("mounted here");
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir)) << read_stderr(agent);
  const auto escaped_target = target.string();
  auto metrics = http_get(agent, "/v1/metrics");
  ASSERT_TRUE(metrics.has_value());
  ASSERT_EQ(metrics->body.find(escaped_target), std::string::npos);

  const std::string mount = "nsenter -t " + std::to_string(agent.pid) + " -m mount --bind '" + source.string() + "' '" +
                            target.string() + "'";
  ASSERT_EQ(std::system(mount.c_str()), 0);
  EXPECT_TRUE(poll_metrics(agent, 10s + refresh_bound, [&](const std::string& body) {  // storage passes are 10 s apart
    return body.find("{\"mount_point\":\"" + escaped_target + "\",") != std::string::npos;
  }));
}

TEST(Refresh, MetricsRequestsInALoopWhileEveryThreadRefreshes) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  for (int device = 0; device < 3; ++device) {
    const std::string base = "host/class/hwmon/hwmon" + std::to_string(device) + "/";
    dir.write(base + "name", "dev" + std::to_string(device) + "\n");
    for (int input = 1; input <= 4; ++input) {
      dir.write(base + "temp" + std::to_string(input) + "_input", std::to_string(30000 + input * 500) + "\n");
    }
  }
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);

  std::atomic<int> answered{0}, broken{0};
  std::vector<std::thread> clients;
  // For 2.5 s, five passes of the 500 ms threads, and on a busy machine on until more than 50 answers have come.
  const auto started = std::chrono::steady_clock::now();
  const auto requesting = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < started + 2500ms || (answered <= 50 && now < started + 30s);
  };
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (requesting()) {
        const auto answer = http_get(agent, "/v1/metrics");
        const bool whole = answer && answer->head.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
                           answer->body.rfind("{\"sensors\":[", 0) == 0 && answer->body.ends_with("]}") &&
                           count_of(answer->body, "\"device\":") == 12;
        (whole ? answered : broken)++;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; requesting(); ++i) {
      rewrite(dir.path / "host/class/hwmon/hwmon0/temp1_input", std::to_string(40000 + i) + "\n");
      sleep_for_ms(20);
    }
  });
  for (auto& client : clients) client.join();
  writer.join();
  EXPECT_GT(answered.load(), 50);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_TRUE(is_running(agent));
  EXPECT_EQ(read_stderr(agent), "");
}

// A sensor input that answers only after 650 ms makes every pass overrun its period, so the sensors thread takes its
// lock again as soon as it lets it go. A metrics request waiting then still gets it before the next pass, and shows
// the values of the pass that just ended.
TEST(Refresh, MetricsRequestsAreAnsweredBetweenSensorPassesThatOverrun) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  dir.write("host/class/hwmon/hwmon0/name", "slow\n");
  const auto input = dir.path / "host/class/hwmon/hwmon0/temp1_input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);

  // Pass n reads n degrees, each pass about 750 ms. A writer can open the FIFO only while the agent has it open.
  std::atomic<int> passes_written = 0;
  std::atomic<bool> stop = false;
  std::thread slow_input([&] {
    while (!stop) {
      const int fd = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      std::this_thread::sleep_for(650ms);
      const std::string reading = std::to_string(passes_written + 1) + "000\n";
      const bool written = ::write(fd, reading.data(), reading.size()) == static_cast<ssize_t>(reading.size());
      ::close(fd);
      if (written) ++passes_written;
      // Opened again before the agent has read to the end and closed it, the FIFO would give it no end of file.
      std::this_thread::sleep_for(100ms);
    }
  });
  const struct StopInput {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopInput() {
      stop = true;
      thread.join();
    }
  } stop_input{stop, slow_input};

  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);
  for (int request = 0; request < 8; ++request) {
    const int ended_before = passes_written;
    const auto answer = http_get(agent, "/v1/metrics");  // gives up after 5 s without an answer
    ASSERT_TRUE(answer.has_value()) << "request " << request << " got no answer; passes " << passes_written;
    const std::string value = json_scalar(answer->body, "value");
    if (value == "null") {
      EXPECT_EQ(ended_before, 0) << "null after a pass stored its value";
      continue;
    }
    const int shown = std::stoi(value);
    // The pass that ended before the request came, or the one under way then; one more only when that pass ended
    // just as the request arrived.
    EXPECT_GE(shown, ended_before) << "request " << request;
    EXPECT_LE(shown, ended_before + 2) << "request " << request << " waited out several passes";
  }
}

// Between passes the agent holds nothing of /proc or /sys open: every file is opened and closed within its read.
TEST(Refresh, NoHostFileStaysOpenBetweenPasses) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir)) << read_stderr(agent);  // this host's own files
  std::map<std::string, int> samples_holding;  // "number -> what it names", and in how many samples it was seen
  constexpr int samples = 30;
  for (int sample = 0; sample < samples; ++sample) {
    std::istringstream listing(describe_descriptors(agent.pid));
    for (std::string descriptor; std::getline(listing, descriptor);) {
      const std::string_view target = std::string_view(descriptor).substr(descriptor.find(" -> ") + 4);
      if (target.starts_with("/proc/") || target.starts_with("/sys/")) ++samples_holding[descriptor];
    }
    sleep_for_ms(37);  // not a divisor of the periods, so the samples fall at every point of a cycle
  }
  // A read under way is seen now and then; a descriptor kept between passes in every sample.
  for (const auto& [descriptor, seen] : samples_holding) {
    EXPECT_LT(seen, samples / 2) << descriptor << " was open in " << seen << " of " << samples << " samples";
  }
  EXPECT_TRUE(is_running(agent));
}

}  // namespace
}  // namespace vardek::testing
