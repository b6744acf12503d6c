// Start-up of the real binary: on this host, and the ways it refuses to start on fixture hosts.

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "agent/host_fixture.hpp"
#include "platform/error.hpp"

namespace vardek::testing {
namespace {

using namespace std::chrono_literals;

// Reads /proc/meminfo as name, value, unit triples and returns the value of the entry named key
// plus a colon, times 1024; for example "MemTotal: 2048000 kB" gives 2097152000. It returns 0 if
// the key never comes or the file cannot be read.
std::uint64_t meminfo_bytes(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name, unit;
  std::uint64_t kib = 0;
  while (in >> name >> kib >> unit) {
    if (name == key + ":") return kib * 1024;
  }
  return 0;
}

// Counts only entries named "cpu" followed by one or more digits, so cpu0 and cpu12 count, while
// bare "cpu", cpufreq and cpuidle do not.
std::size_t count_host_cores() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu")) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 3 && name.rfind("cpu", 0) == 0 && name.find_first_not_of("0123456789", 3) == std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST(Startup, OnThisHostServesItsRealFigures) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  Agent agent;
  start_agent(agent, dir);
  // The first line feed ends the start-up line; on a timeout, standard error is printed to show
  // why the agent did not come up.
  ASSERT_TRUE(wait_for_stdout(agent, "\n", start_bound)) << read_stderr(agent);
  EXPECT_EQ(read_stdout(agent), "HTTP-сервер запущен на 127.0.0.1:8989\n");

  const auto health = http_get(agent, "/v1/health");
  ASSERT_TRUE(health.has_value());
  // An rfind from position 0 that returns 0 means the head begins with this status line.
  EXPECT_EQ(health->head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << health->head;
  EXPECT_EQ(health->body, "true");

  const auto metrics = http_get(agent, "/v1/metrics");
  ASSERT_TRUE(metrics.has_value());
  const std::string& document = metrics->body;
  EXPECT_NE(metrics->head.find("Content-Type: application/json\r\n"), std::string::npos);
  // The document carries one "id" key per core, so the count must match the host's cpuN
  // directories.
  EXPECT_EQ(count_of(document, "\"id\":"), count_host_cores());
  // Without cpufreq on the host, each core's maximum frequency must be null.
  if (!std::filesystem::exists("/sys/devices/system/cpu/cpu0/cpufreq")) {
    EXPECT_EQ(count_of(document, "\"max_frequency_mhz\":null"), count_host_cores());
  }
  if (!std::filesystem::exists("/sys/class/hwmon")) {
    EXPECT_EQ(document.rfind("{\"sensors\":[],", 0), 0u);
  }
  // json_scalar takes the first "total" in the document, which here is compared with MemTotal in
  // bytes.
  EXPECT_EQ(json_scalar(document, "total"), std::to_string(meminfo_bytes("MemTotal")));
  EXPECT_GT(std::stoull(json_scalar(document, "availible")), 0u);

  // The root filesystem's size is fragment size times block count, widened to 64 bits before the
  // multiply. The search for "total" starts at the root mount's entry, so an earlier "total" is
  // not matched.
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  const std::size_t root_entry = document.find("{\"mount_point\":\"/\",");
  ASSERT_NE(root_entry, std::string::npos) << document;
  EXPECT_EQ(json_scalar(document, "total", root_entry),
            std::to_string(static_cast<std::uint64_t>(root.f_frsize) * root.f_blocks));

  // The second cores cycle, about 500 ms in, is the first with usage figures.
  const auto with_usage = poll_metrics(
      agent, refresh_bound, [](const std::string& body) { return json_scalar(body, "total_usage") != "null"; });
  ASSERT_TRUE(with_usage.has_value());
  const float total_usage = std::stof(json_scalar(*with_usage, "total_usage"));
  EXPECT_GE(total_usage, 0.0f);
  EXPECT_LE(total_usage, 100.0f);

  // After both requests the agent still runs, has written nothing to standard error, and has
  // logged each request on standard output.
  EXPECT_TRUE(is_running(agent));
  EXPECT_EQ(read_stderr(agent), "");
  const std::string log = read_stdout(agent);
  EXPECT_NE(log.find("\nПолучен запрос: GET /v1/health\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nПолучен запрос: GET /v1/metrics\n"), std::string::npos) << log;
}

// One refused start-up: a label for the trace, a step that breaks one source on an otherwise usual
// fixture host, and the exact standard error.
struct RefusedStart {
  const char* name;
  void (*prepare)(FixtureHost&);
  std::string error_line;  // the whole of standard error
};

// In every case the agent exits with status 1 and prints no start-up line, so no server was
// started.
TEST(Startup, TheFirstFailingCollectorEndsTheProcessWithStatusOne) {
  SKIP_WITHOUT_NAMESPACES();
  const RefusedStart cases[] = {
      {"no topology",
       [](FixtureHost& host) {
         host.usual();
         host.cpuinfo("processor\t: 0\nvendor_id\t: Other\n");
       },
       "Error: invalid data: Failed to discover CPU topology\n"},
      {"a count of the wrong form",
       [](FixtureHost& host) {
         host.usual();
         // The siblings count "04" has a leading zero, which the count parser rejects under JSON
         // number rules.
         host.cpuinfo("model name\t: X\nsiblings\t: 04\ncpu cores\t: 2\n");
       },
       "Error: other: JSON count: a JSON number takes no leading zero\n"},
      {"no memory totals",
       [](FixtureHost& host) {
         host.usual();
         // MemAvailable is missing, so the memory collector cannot find both totals.
         host.meminfo("MemTotal:        2048000 kB\nMemFree:          512000 kB\n");
       },
       "Error: invalid data: Не найдены MemTotal или MemAvailable\n"},
      {"an unreadable maximum frequency",
       [](FixtureHost& host) {
         host.usual();
         // Only cpu1's file is broken here, so a core past the first also stops start-up.
         host.dir.write("host/cpu/cpu1/cpufreq/cpuinfo_max_freq", "3 GHz\n");
       },
       "Error: other: invalid character: invalid float literal\n"},
      {"a maximum frequency that is not text",
       [](FixtureHost& host) {
         host.usual();
         // The byte 0xff cannot begin a UTF-8 sequence, so the read fails before any number is
         // parsed.
         host.dir.write("host/cpu/cpu0/cpufreq/cpuinfo_max_freq", "\xff\n");
       },
       "Error: invalid data: stream did not contain valid UTF-8\n"},
  };
  // Each case has its own directory and fixture host, so files written for one case do not carry
  // into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    FixtureHost host(dir);
    c.prepare(host);
    Agent agent;
    start_agent(agent, dir, host.mounts);
    // The std::optional<int>(1) means the process exited within start_bound, and with status 1.
    EXPECT_EQ(wait_for_exit(agent, start_bound), std::optional<int>(1));
    EXPECT_EQ(read_stderr(agent), c.error_line);
    EXPECT_EQ(read_stdout(agent), "");
  }
}

// A holder process unshares a network namespace and brings lo up in it. The test then takes port
// 8989 in that namespace, and the agent is started into it, so its bind fails after the collectors
// have run.
TEST(Startup, APortAlreadyBoundIsAnErrorAfterTheCollectors) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  // A namespace of its own, with 8989 taken before the agent comes.
  Agent holder;
  {
    const std::string script = "ip link set lo up && exec sleep 300";  // killed with the test
    holder.stdout_path = dir.path / "holder.out";
    holder.pid = ::fork();
    // In the child, _exit(127) runs only if exec fails, so the child never returns into the test's
    // code.
    if (holder.pid == 0) {
      ::execlp("unshare", "unshare", "-n", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Until unshare has run, the holder is still in this test's own namespace.
  const auto own_namespace = std::filesystem::read_symlink("/proc/self/ns/net");
  const auto holder_namespace = "/proc/" + std::to_string(holder.pid) + "/ns/net";
  const auto holder_ready_by = std::chrono::steady_clock::now() + start_bound;
  // The holder's namespace link differs from the test's own once unshare has run; until then, a
  // listener made here would sit in the wrong namespace.
  while (std::filesystem::read_symlink(holder_namespace) == own_namespace &&
         std::chrono::steady_clock::now() < holder_ready_by) {
    sleep_for_ms(10);
  }
  int taken = -1;
  // The listen is retried every 10 ms, against the same deadline, until it succeeds.
  while (taken < 0 && std::chrono::steady_clock::now() < holder_ready_by) {
    taken = listen_in_namespace(holder.pid, 8989);
    if (taken < 0) sleep_for_ms(10);
  }
  ASSERT_GE(taken, 0);

  Agent agent;
  start_agent(agent, dir, {}, holder.pid);
  EXPECT_EQ(wait_for_exit(agent, start_bound), std::optional<int>(1));
  // The expected line pairs error 98 with the platform's text for it.
  const std::string expected =
      "Error: other: operating-system error 98 (address in use): " + platform::os_error_text(98) + "\n";
  EXPECT_EQ(read_stderr(agent), expected);
  EXPECT_EQ(read_stdout(agent), "");
  ::close(taken);
}

TEST(Startup, ADeviceWhoseNameCannotBeReadIsSkippedWithOneLine) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  // hwmon0 has no name file, so reading its name fails with os error 2. That device is skipped
  // with one line on standard error, and hwmon1 is the only device served.
  dir.make_dir("host/class/hwmon/hwmon0");
  dir.write("host/class/hwmon/hwmon0/temp1_input", "10000\n");
  dir.write("host/class/hwmon/hwmon1/name", "coretemp\n");
  dir.write("host/class/hwmon/hwmon1/temp1_input", "45000\n");
  Agent agent;
  start_agent(agent, dir, host.mounts);
  ASSERT_TRUE(wait_for_stdout(agent, "127.0.0.1:8989\n", start_bound)) << read_stderr(agent);
  EXPECT_EQ(read_stderr(agent),
            "Не удалось прочитать имя устройства: " + platform::os_error_text(2) + " (os error 2)\n");
  const auto metrics = http_get(agent, "/v1/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(count_of(metrics->body, "\"device\":"), 1u) << metrics->body;
}

// A group of the pids controller with a bound on its tasks, removed (once empty) when the value goes.
struct PidsGroup {
  // The path stays empty when no controller is found, so the destructor then removes nothing.
  std::filesystem::path path;
  std::string refused;  // why it could not be made, else empty

  explicit PidsGroup(int most_tasks) {
    const std::filesystem::path controller = "/sys/fs/cgroup/pids";
    if (!std::filesystem::exists(controller / "cgroup.procs")) {
      refused = "no pids controller mounted at " + controller.string();
      return;
    }
    // The pid and the bound make the directory name distinct for each process and each pass of the
    // loop.
    path = controller / ("vardek-test-" + std::to_string(::getpid()) + "-" + std::to_string(most_tasks));
    std::error_code error;
    std::filesystem::create_directory(path, error);
    std::ofstream bound(path / "pids.max");
    bound << most_tasks << "\n";
    bound.close();
    // The path is already set here, so a group that was made but could not be bounded is still
    // removed.
    if (error || !bound) refused = "cannot make a pids group at " + path.string();
  }
  ~PidsGroup() {
    // rmdir removes a cgroup only once it holds no tasks.
    if (!path.empty()) ::rmdir(path.c_str());
  }
};

// Each thread it starts in turn is refused by a bound on the tasks it may have (the sanitizers' own threads shift
// which one): it always ends with the one line and status 1, never aborts.
TEST(Startup, AThreadTheSystemRefusesEndsStartUpWithTheErrorLine) {
  SKIP_WITHOUT_NAMESPACES();
  for (const int most_tasks : {2, 3, 4, 5}) {
    SCOPED_TRACE("pids.max " + std::to_string(most_tasks));
    const PidsGroup group(most_tasks);
    // GTEST_SKIP ends the whole test, not only this pass.
    if (!group.refused.empty()) GTEST_SKIP() << group.refused;
    const TempDir dir;
    FixtureHost host(dir);
    host.usual();
    Agent agent;
    // Joined right before the agent starts, so the commands that set up its namespace do not count.
    AgentOptions in_group;
    // The shell joins the group by writing its own pid to cgroup.procs before exec. Leak detection
    // is then turned off while any options already set are kept: the colon is added only when
    // ASAN_OPTIONS is non-empty. This stops a leak report at exit from adding lines to standard
    // error.
    in_group.before_exec = "echo $$ > " + (group.path / "cgroup.procs").string() +
                           "\nexport ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0";
    start_agent(agent, dir, host.mounts, in_group);
    EXPECT_EQ(wait_for_exit(agent, start_bound), std::optional<int>(1));
    const std::string error = read_stderr(agent);
    EXPECT_EQ(error.rfind("Error: ", 0), 0u) << error;
    // A refused thread surfaces as os error 11 with EAGAIN's text, on exactly one line.
    EXPECT_NE(error.find("error 11 "), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(EAGAIN)), std::string::npos) << error;
    EXPECT_EQ(count_of(error, "\n"), 1u) << error;
    EXPECT_TRUE(error.ends_with("\n"));
    EXPECT_EQ(read_stdout(agent), "");
  }
}

}  // namespace
}  // namespace vardek::testing
