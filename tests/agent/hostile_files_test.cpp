// The real binary on fixture hosts whose proc and sensor files hold random bytes, megabyte lines, truncated or no
// text, at start-up and rewritten while it runs: it refuses to start or reports and skips exactly as its messages
// say, never crashes, and goes on answering.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "agent/host_fixture.hpp"

namespace vardek::testing {
namespace {

using namespace std::chrono_literals;

// Hostile sizes below are multiples of this, e.g. 2 * megabyte is 2,097,152 bytes.
constexpr std::size_t megabyte = 1024 * 1024;
// How long to wait for what a pass brings about: passes over megabytes of a hostile file took seconds under a
// sanitizer on a busy machine.
constexpr std::chrono::seconds pass_bound{30};

// Bytes of every value, line feeds among them; the first line is never valid UTF-8.
std::string random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failing case repeats as it was; each call
  // passes its own seed (1 to 9), so no two hostile files share content.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(generator));
  // 0xff never occurs in UTF-8, so whatever the generator drew, decoding fails at the very first
  // byte.
  bytes[0] = '\xff';
  return bytes;
}

// Reserving once keeps large fills, such as 2 * megabyte copies of "x " (4 MiB), from reallocating
// as they grow.
std::string repeated(const std::string& piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Waits until standard error holds `line` more often than `before` times, keeping the agent asked for its health.
bool wait_for_more_of(Agent& agent, const std::string& line, std::size_t before) {
  const auto deadline = std::chrono::steady_clock::now() + pass_bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // The count is compared with `before`, which the caller takes, so a line printed by an earlier
    // cycle does not satisfy the wait.
    if (count_of(read_stderr(agent), line) > before) return true;
    const auto health = http_get(agent, "/v1/health");
    // A failed or non-"true" health answer ends the wait at once, so a crashed or stuck agent
    // fails here rather than after the full pass_bound.
    if (!health || health->body != "true") return false;
    sleep_for_ms(50);
  }
  return false;
}

// The first "value" key in the document; the sensor test below shows a single sensor, so this is
// its reading.
std::string sensor_value(const std::string& document) { return json_scalar(document, "value"); }

// Waits for a cores pass that began after the call: a pass stores the frequency after it has read /proc/stat, so the
// one that shows a new frequency may have read the old file, but the pass after it has read the file as it is now.
bool wait_for_a_cores_pass_from_now(Agent& agent, const TempDir& dir) {
  // Two different frequencies in turn: the file may already hold the first, but the second can
  // only show once a pass has read it after the first was seen. Values are written in kHz and
  // shown in MHz, e.g. 2000000 becomes "2000.0".
  for (const std::string mhz : {"1000", "2000"}) {
    rewrite(dir.path / "host/cpu/cpu0/cpufreq/scaling_cur_freq", mhz + "000\n");
    const auto shown = [&](const std::string& body) { return json_scalar(body, "frequency_mhz") == mhz + ".0"; };
    // False when either frequency does not show within pass_bound.
    if (!poll_metrics(agent, pass_bound, shown)) return false;
  }
  return true;
}

TEST(HostileFiles, StartUpRefusesHostileCpuinfoAndMeminfoWithTheirMessages) {
  SKIP_WITHOUT_NAMESPACES();
  // Copies as std::string so the table can cut the usual texts: find("cpu cores") + 5 keeps up to
  // "cpu c", and find("MemAvailable") + 6 keeps up to "MemAva", each ending inside a key.
  const std::string usual_cpuinfo_text = usual_cpuinfo;
  const std::string usual_meminfo_text = usual_meminfo;
  const struct {
    const char* name;
    std::string cpuinfo;
    std::string meminfo;
    std::string error_line;
  } cases[] = {
      {"random cpuinfo", random_bytes(64 * 1024, 1), usual_meminfo,
       "Error: invalid data: stream did not contain valid UTF-8\n"},
      {"empty cpuinfo", "", usual_meminfo, "Error: invalid data: Failed to discover CPU topology\n"},
      {"cpuinfo cut in a key", usual_cpuinfo_text.substr(0, usual_cpuinfo_text.find("cpu cores") + 5), usual_meminfo,
       "Error: invalid data: Failed to discover CPU topology\n"},
      {"cpuinfo cut after a key", "model name\t: X\nsiblings\t: ", usual_meminfo,
       "Error: other: JSON count: EOF while parsing a value\n"},
      {"a count of megabytes of digits", "model name\t: X\nsiblings\t: " + std::string(2 * megabyte, '7') + "\n",
       usual_meminfo, "Error: other: JSON count: number out of range for an unsigned 64-bit integer\n"},
      {"random meminfo", usual_cpuinfo, random_bytes(64 * 1024, 2),
       "Error: invalid data: stream did not contain valid UTF-8\n"},
      {"empty meminfo", usual_cpuinfo, "", "Error: invalid data: Не найдены MemTotal или MemAvailable\n"},
      {"meminfo cut in a key", usual_cpuinfo, usual_meminfo_text.substr(0, usual_meminfo_text.find("MemAvailable") + 6),
       "Error: invalid data: Не найдены MemTotal или MemAvailable\n"},
      {"meminfo cut after a key", usual_cpuinfo,
       "MemTotal:", "Error: invalid data: Некорректное значение MemTotal: cannot parse integer from empty string\n"},
      {"a figure of megabytes of digits", usual_cpuinfo, "MemTotal: " + std::string(2 * megabyte, '9') + " kB\n",
       "Error: invalid data: Некорректное значение MemTotal: number too large to fit in target type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory, fixture and agent for each case, so no case sees another's files or
    // process.
    const TempDir dir;
    FixtureHost host(dir);
    host.usual();
    // usual() already wrote host/cpuinfo and host/meminfo; these calls write the same fixture
    // paths again with the case's content and bind them to the same targets.
    host.cpuinfo(c.cpuinfo);
    host.meminfo(c.meminfo);
    Agent agent;
    start_agent(agent, dir, host.mounts);
    // Refusing means exit status 1 within start_bound, the exact message on standard error, and
    // nothing on standard output, where the start-up line would otherwise appear.
    EXPECT_EQ(wait_for_exit(agent, start_bound), std::optional<int>(1));
    EXPECT_EQ(read_stderr(agent), c.error_line);
    EXPECT_EQ(read_stdout(agent), "");
  }
}

TEST(HostileFiles, MegabyteLinesThatHoldSoundFiguresAreRead) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  const std::string model(megabyte, 'M');
  // A 4 MiB flags line (2 * megabyte copies of "x ") comes before the fields the agent needs, and
  // the model name itself is 1 MiB long.
  host.cpuinfo("flags\t: " + repeated("x ", 2 * megabyte) + "\nmodel name\t: " + model +
               "\nsiblings\t: 2\ncpu cores\t: 2\n");
  // MemTotal's figure sits behind 2 MiB of spaces, and a 3 MiB line of another key lies between
  // the two figures; 2048000 kB and 1024000 kB come out below as 2048000 * 1024 = 2097152000 and
  // 1048576000 bytes.
  host.meminfo("MemTotal:" + std::string(2 * megabyte, ' ') + "2048000 kB\nJunk: " + std::string(3 * megabyte, 'j') +
               "\nMemAvailable:    1024000 kB\n");
  dir.write("host/class/hwmon/hwmon0/name", "coretemp\n");
  // 45000 with a megabyte of spaces before it and a megabyte of line feeds after it, shown as
  // 45.0.
  dir.write("host/class/hwmon/hwmon0/temp1_input", std::string(megabyte, ' ') + "45000" + std::string(megabyte, '\n'));
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);

  // The reading shows once a sensor pass has read the file, so polling for it replaces a fixed
  // sleep.
  const auto read =
      poll_metrics(agent, pass_bound, [](const std::string& body) { return sensor_value(body) == "45.0"; });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json_scalar(*read, "model"), "\"" + model + "\"");
  EXPECT_EQ(json_scalar(*read, "total"), "2097152000");
  EXPECT_EQ(json_scalar(*read, "availible"), "1048576000");
  EXPECT_TRUE(is_running(agent));
  // Empty standard error: none of these files was reported as unreadable.
  EXPECT_EQ(read_stderr(agent), "");
}

// On its own host with small other files: a usage figure shows for one cycle only, and a document holding a
// megabyte model takes long enough to fetch under the sanitizers that a poll could miss it.
TEST(HostileFiles, MegabyteProcStatLinesGiveTheUsage) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  // The intr line, 1.5 million "0 " pieces or 3,000,000 bytes, comes before the aggregate cpu
  // line, which carries a further 1,000,000 bytes of zero fields after its eight counters.
  const std::string long_interrupts = "intr " + repeated("0 ", 1500 * 1000) + "\n";
  const std::string extra_fields = repeated(" 0", 500 * 1000);
  host.stat(long_interrupts + "cpu  100 0 50 800 50 0 0 0" + extra_fields + "\n");
  // A cores cycle stores the current frequency after it has read /proc/stat: seeing it shows the first sample taken.
  dir.write("host/cpu/cpu0/cpufreq/scaling_cur_freq", "2400000\n");
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);
  // 2400000 kHz shows as 2400.0 MHz, the sign that the first sample of the megabyte file has been
  // taken, so the replacement below supplies the second.
  ASSERT_TRUE(poll_metrics(agent, pass_bound,
                           [](const std::string& body) { return json_scalar(body, "frequency_mhz") == "2400.0"; }));

  // total +200, idle +100 on the same megabyte lines.
  ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/stat",
                                 long_interrupts + "cpu  200 0 50 850 100 0 0 0" + extra_fields + "\n"));
  // The sum of the counters goes from 1000 to 1200, and idle plus iowait from 850 to 950: (200 -
  // 100) / 200 gives 50.0, with the extra zero fields adding nothing.
  const auto usage = poll_metrics(agent, pass_bound,
                                  [](const std::string& body) { return json_scalar(body, "total_usage") == "50.0"; });
  EXPECT_TRUE(usage.has_value());
  EXPECT_TRUE(is_running(agent));
  EXPECT_EQ(read_stderr(agent), "");
}

TEST(HostileFiles, AHostileProcStatIsReportedEveryCycleWhileTheAgentAnswers) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  // /proc/stat is first read by the cores thread, so start-up does not depend on it.
  host.stat(random_bytes(64 * 1024, 3));
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);
  const std::string prefix = "Не удалось прочитать /proc/stat: ";
  // A `before` of 0 means any such line counts, since nothing was reported before the first cycle.
  EXPECT_TRUE(wait_for_more_of(agent, prefix + "stream did not contain valid UTF-8\n", 0));

  const std::string usual = usual_stat;
  const struct {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"empty", "", "Нет строки cpu в /proc/stat"},
      {"cut in the aggregate line", "cpu  100 0 50 8", "Недостаточно полей CPU в /proc/stat"},
      {"cut in a core line", usual.substr(0, usual.find("cpu1") + 12), "Недостаточно полей CPU в /proc/stat"},
      {"random bytes after sound lines", usual + random_bytes(64 * 1024, 4), "stream did not contain valid UTF-8"},
      {"megabytes without a line feed", std::string(8 * megabyte, 'x'), "Нет строки cpu в /proc/stat"},
      {"a counter of megabytes of digits", "cpu  " + std::string(3 * megabyte, '1') + " 0 0 0 0 0 0 0\n",
       "number too large to fit in target type"},
  };
  // In "cut in a core line", find("cpu1") + 12 keeps "cpu1 50 0 25", three fields of that core,
  // while the aggregate and cpu0 lines stay whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = prefix + c.message + "\n";
    // Every cycle reports again, so the count is taken before the replacement, and the wait needs
    // one more line than that: a report printed after the count.
    const std::size_t before = count_of(read_stderr(agent), line);
    ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/stat", c.content));
    EXPECT_TRUE(wait_for_more_of(agent, line, before));
    const auto metrics = http_get(agent, "/v1/metrics");
    ASSERT_TRUE(metrics.has_value());
    // A failed read leaves no usage figure; total_usage is null, not a value carried over from the
    // last sound sample.
    EXPECT_EQ(json_scalar(metrics->body, "total_usage"), "null");
  }

  // Sound samples again: the second after the failures gives figures.
  ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/stat", usual));
  // A whole cycle must read the usual content before the next replacement, so that it becomes the
  // previous sample the next one is compared with.
  ASSERT_TRUE(wait_for_a_cores_pass_from_now(agent, dir));
  // The aggregate step is the same as in the megabyte test: 1000 to 1200 in all, idle plus iowait
  // 850 to 950, hence 50.0.
  ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/stat",
                                 "cpu  200 0 50 850 100 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1 1\ncpu1 1 1 1 1 1 1 1 1\n"));
  EXPECT_TRUE(poll_metrics(agent, pass_bound,
                           [](const std::string& body) { return json_scalar(body, "total_usage") == "50.0"; }));
  EXPECT_TRUE(is_running(agent));
}

TEST(HostileFiles, AHostileMeminfoIsReportedAndTheLastTotalsStay) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);
  // Start-up read 2048000 and 1024000 kB; every failing case below must leave exactly these byte
  // counts in the document.
  const std::string start_up_totals = "\"memstats\":{\"total\":2097152000,\"availible\":1048576000}";

  const std::string prefix = "Ошибка чтения RAM: ";
  const struct {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"random bytes", random_bytes(64 * 1024, 5), "stream did not contain valid UTF-8"},
      {"empty", "", "Не найдены MemTotal или MemAvailable"},
      {"cut after a key", "MemTotal:", "Некорректное значение MemTotal: cannot parse integer from empty string"},
      {"a figure of megabytes of digits", "MemAvailable: " + std::string(3 * megabyte, '9') + " kB\n",
       "Некорректное значение MemAvailable: number too large to fit in target type"},
      {"megabytes without a line feed", std::string(8 * megabyte, 'M'), "Не найдены MemTotal или MemAvailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = prefix + c.message + "\n";
    const std::size_t before = count_of(read_stderr(agent), line);
    ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/meminfo", c.content));
    EXPECT_TRUE(wait_for_more_of(agent, line, before));
    const auto metrics = http_get(agent, "/v1/metrics");
    ASSERT_TRUE(metrics.has_value());
    EXPECT_NE(metrics->body.find(start_up_totals), std::string::npos);
  }
  // 4 kB and 2 kB become 4096 and 2048 bytes: a sound file after the failures replaces the kept
  // totals.
  ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/meminfo", "MemTotal: 4 kB\nMemAvailable: 2 kB\n"));
  EXPECT_TRUE(poll_metrics(agent, pass_bound, [](const std::string& body) {
    return body.find("\"memstats\":{\"total\":4096,\"availible\":2048}") != std::string::npos;
  }));
  EXPECT_TRUE(is_running(agent));
}

TEST(HostileFiles, HostileSensorFilesGiveNullOrSkipTheDeviceAndCpuinfoIsNeverReadAgain) {
  SKIP_WITHOUT_NAMESPACES();
  const TempDir dir;
  FixtureHost host(dir);
  host.usual();
  // hwmon0's name is unreadable, so start-up reports it once and leaves the device out; the only
  // sensor shown is hwmon1's.
  dir.write("host/class/hwmon/hwmon0/name", random_bytes(4096, 6));
  dir.write("host/class/hwmon/hwmon0/temp1_input", "45000\n");
  dir.write("host/class/hwmon/hwmon1/name", "coretemp\n");
  const auto input = dir.write("host/class/hwmon/hwmon1/temp1_input", "45000\n");
  // An unreadable label does not drop the sensor; it is shown as "unknown sensor".
  dir.write("host/class/hwmon/hwmon1/temp1_label", random_bytes(4096, 7));
  Agent agent;
  ASSERT_TRUE(start_and_wait_for_start_up_line(agent, dir, host.mounts)) << read_stderr(agent);
  EXPECT_EQ(read_stderr(agent), "Не удалось прочитать имя устройства: stream did not contain valid UTF-8\n");
  const std::string sensor = "{\"sensors\":[{\"device\":\"coretemp\",\"label\":\"unknown sensor\",\"value\":";
  const auto first =
      poll_metrics(agent, pass_bound, [&](const std::string& body) { return body.starts_with(sensor + "45.0}]"); });
  ASSERT_TRUE(first.has_value());
  // The cpuinfo text as read at start-up, compared again at the end after /proc/cpuinfo has been
  // replaced with random bytes.
  const std::string cpuinfo = json_scalar(*first, "cpuinfo");

  // If cpuinfo were read again, these bytes would change the value or add a message, and the
  // checks at the end expect neither.
  ASSERT_TRUE(replace_bound_file(agent, dir, "/proc/cpuinfo", random_bytes(64 * 1024, 8)));
  const struct {
    const char* name;
    std::string content;
    std::string value;
  } cases[] = {
      {"random bytes", random_bytes(64 * 1024, 9), "null"},
      {"empty", "", "null"},
      {"cut to its first digit", "4", "0.004"},
      {"megabytes of digits", std::string(2 * megabyte, '9'), "null"},  // an infinite reading
      {"megabytes of white space around a reading", std::string(megabyte, '\n') + "-1500" + std::string(megabyte, ' '),
       "-1.5"},
      {"megabytes without white space", "45000" + std::string(2 * megabyte, 'x'), "null"},
  };
  // Readings are in thousandths: "4" gives 0.004 and "-1500" gives -1.5, while random, empty or
  // overlong contents give a null value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input lies inside the bound hwmon folder, so rewrite's rename over it reaches the agent
    // without a new binding.
    rewrite(input, c.content);
    EXPECT_TRUE(
        poll_metrics(agent, pass_bound, [&](const std::string& body) { return sensor_value(body) == c.value; }));
  }
  const auto last = http_get(agent, "/v1/metrics");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(json_scalar(last->body, "cpuinfo"), cpuinfo);
  EXPECT_TRUE(is_running(agent));
  // Still only the start-up message: the sensor cases and the hostile cpuinfo added nothing to
  // standard error.
  EXPECT_EQ(read_stderr(agent), "Не удалось прочитать имя устройства: stream did not contain valid UTF-8\n");
}

}  // namespace
}  // namespace vardek::testing
