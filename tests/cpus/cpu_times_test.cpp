/*
 * Tests reading processor times from /proc/stat. parse_stat_line turns one line into an optional
 * core id plus total and idle ticks. read_cpu_times reads a whole file into a sample that fails as
 * a unit. calculate_usage turns two times into a percentage. The sample has no accessors, so its
 * contents are checked through refresh_cores against a zero baseline.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "collectors/cpus_internal.hpp"
#include "cpus/cpus_fixture.hpp"

namespace vardek::collectors {
namespace {

using platform::ErrorCategory;
using testing::stat_line;
using testing::TempDir;

// Total is the sum of the first eight counters, and idle is the fourth plus the fifth. For "cpu
// 100 0 50 800 50 0 0 0" that gives 1000 and 800 + 50 = 850. The aggregate line has no core id.
TEST(ParseStatLine, ReadsTheNameAndTheFirstEightCounters) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> core_id;
    std::uint64_t total;
    std::uint64_t idle;
  };
  const Case cases[] = {
      {"cpu 100 0 50 800 50 0 0 0", std::nullopt, 1000, 850},
      {"cpu0 1 2 3 4 5 6 7 8 9 10", 0, 36, 9},
      {"cpu1 1 2 3 4 5 6 7 8 guest x", 1, 36, 9},  // fields after the eighth are not read
      {"cpu+3 0 0 0 +12 0 0 0 0", 3, 12, 12},
      {"cpu007 1 1 1 1 1 1 1 1", 7, 8, 2},
      {"  cpu2\t1 2 3 4\xc2\xa0"
       "5 6 7 8  ",
       2, 36, 9},  // cut at any white space, no-break space included
      {"cpu 18446744073709551615 0 0 0 0 0 0 0", std::nullopt, 18446744073709551615u, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_stat_line(c.line);
    // The result is an expected holding an optional, so the outer value must be present before the
    // optional is checked.
    ASSERT_TRUE(parsed.has_value()) << c.line << ": " << platform::error_text(parsed.error());
    ASSERT_TRUE(parsed->has_value()) << c.line;
    EXPECT_EQ((*parsed)->core_id, c.core_id) << c.line;
    EXPECT_EQ((*parsed)->time.total, c.total) << c.line;
    EXPECT_EQ((*parsed)->time.idle, c.idle) << c.line;
  }
}

// A line whose name is not exactly cpu or a valid core name gives a value holding nullopt, not an
// error, even if its counters could not be read.
TEST(ParseStatLine, PassesOverLinesThatAreNotProcessorLines) {
  for (const char* line :
       {"", "   \t", "intr 1 2 3", "ctxt x", "cpufreq 1 2 3 4 5 6 7 8", "cpu-1 1 2 3 4 5 6 7 8", "CPU0 1 2 3 4 5 6 7 8",
        "cpu1a 1", "cpu+ 1", "cpu123456789012345678901 1 2 3 4 5 6 7 8", "softirq 1 2 3 4 5 6 7 8 9 10"}) {
    const auto parsed = parse_stat_line(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_FALSE(parsed->has_value()) << line;
  }
}

// Counters are read in order, so a bad digit or an overflow in a field is reported before the
// number of fields is checked.
TEST(ParseStatLine, ReportsTheFirstProblemOfAProcessorLine) {
  struct Case {
    const char* line;
    ErrorCategory category;
    const char* message;
  };
  // A single leading plus is accepted on a counter, as "+12" shows, but a bare plus, two pluses or
  // a minus are invalid digits.
  const Case cases[] = {
      {"cpu 1 2 3 x 5 6 7 8", ErrorCategory::other, "invalid digit found in string"},
      {"cpu -3 2 3 4 5 6 7 8", ErrorCategory::other, "invalid digit found in string"},
      {"cpu0 + 2 3 4 5 6 7 8", ErrorCategory::other, "invalid digit found in string"},
      {"cpu0 ++1 2 3 4 5 6 7 8", ErrorCategory::other, "invalid digit found in string"},
      {"cpu 18446744073709551616 0 0 0 0 0 0 0", ErrorCategory::other, "number too large to fit in target type"},
      // The value passes 2^64 - 1 before the reader meets the letter.
      {"cpu 99999999999999999999x 0 0 0 0 0 0 0", ErrorCategory::other, "number too large to fit in target type"},
      {"cpu 1x99999999999999999999 0 0 0 0 0 0 0", ErrorCategory::other, "invalid digit found in string"},
      // A bad field comes before the count of fields is looked at.
      {"cpu 1 x", ErrorCategory::other, "invalid digit found in string"},
      {"cpu", ErrorCategory::invalid_data, "Недостаточно полей CPU в /proc/stat"},
      {"cpu2 1 2 3 4 5 6 7", ErrorCategory::invalid_data, "Недостаточно полей CPU в /proc/stat"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_stat_line(c.line);
    ASSERT_FALSE(parsed.has_value()) << c.line;
    EXPECT_EQ(parsed.error().category, c.category) << c.line;
    EXPECT_EQ(platform::error_text(parsed.error()), c.message) << c.line;
  }
}

// Each counter fits on its own, but 2^64 - 1 plus 1 overflows the total, which is an invalid_data
// error rather than a wrapped value.
TEST(ParseStatLine, CountersWhoseSumDoesNotFit64BitsFail) {
  const auto parsed = parse_stat_line("cpu 18446744073709551615 1 0 0 0 0 0 0");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().category, ErrorCategory::invalid_data);
  EXPECT_EQ(parsed.error().message, "Сумма счётчиков CPU в /proc/stat не помещается в 64 бита");
}

struct ReadFailure {
  const char* what;
  std::string content;
  ErrorCategory category;
  const char* message;
};

// A sample is all or nothing: one bad line anywhere fails the whole read instead of leaving that
// core out.
TEST(ReadCPUTimes, FailsTheWholeSampleOnOneBadLine) {
  // An aggregate line and two core lines that all parse, so each failure comes from what is
  // appended after them.
  const std::string sound = stat_line("cpu", 10, 10) + stat_line("cpu0", 5, 5) + stat_line("cpu1", 5, 5);
  const ReadFailure cases[] = {
      {"no aggregate line", stat_line("cpu0", 1, 1) + stat_line("cpu1", 1, 1) + "intr 5\n", ErrorCategory::invalid_data,
       "Нет строки cpu в /proc/stat"},
      {"empty file", "", ErrorCategory::invalid_data, "Нет строки cpu в /proc/stat"},
      {"short core line", sound + "cpu2 1 2 3 4 5 6 7\n" + stat_line("cpu3", 1, 1), ErrorCategory::invalid_data,
       "Недостаточно полей CPU в /proc/stat"},
      {"bad counter", sound + "cpu2 1 2 3 4 5 6 7 z\n", ErrorCategory::other, "invalid digit found in string"},
      // Every line is read, also after the last processor line.
      {"bad UTF-8 at the end", sound + "ctxt 1\nprocesses \xe2\x82\n", ErrorCategory::invalid_data,
       "stream did not contain valid UTF-8"},
  };
  for (const ReadFailure& c : cases) {
    const TempDir dir;
    const auto sample = read_cpu_times(dir.write("stat", c.content));
    ASSERT_FALSE(sample.has_value()) << c.what;
    EXPECT_EQ(sample.error().category, c.category) << c.what;
    EXPECT_EQ(platform::error_text(sample.error()), c.message) << c.what;
  }
}

// A missing file keeps the operating system's code: category os with ENOENT, not invalid_data.
TEST(ReadCPUTimes, MissingFileIsAnOperatingSystemError) {
  const TempDir dir;
  const auto sample = read_cpu_times(dir.path / "stat");
  ASSERT_FALSE(sample.has_value());
  EXPECT_EQ(sample.error().category, ErrorCategory::os);
  EXPECT_EQ(sample.error().os_code, ENOENT);
}

// The sample is opaque: what it holds shows in the usage computed against a zero baseline.
struct UsageAgainstBaseline {
  TempDir dir;
  CPUStats stats;
  std::optional<CPUTimeSnapshot> previous;

  explicit UsageAgainstBaseline(std::initializer_list<std::size_t> ids) {
    for (const std::size_t id : ids) stats.cores.push_back(CoreStats{id, {}, {}, {}});
  }

  // Only usage is checked here, so the sys directory passed as the frequency root is never
  // written.
  void refresh(const std::string& stat) {
    dir.write("stat", stat);
    refresh_cores(stats, previous, dir.path / "stat", dir.path / "sys");
  }
};

// Cores are matched by number, not by line order, and a later line for the same id replaces an
// earlier one. Against the zero baseline, the last aggregate (25 busy, 75 idle) gives 25%, cpu01
// (total 100, idle 50) gives 50%, and cpu+2 (total 4, idle 1) gives 75%.
TEST(ReadCPUTimes, LaterLinesReplaceEarlierOnes) {
  UsageAgainstBaseline usage({1, 2});
  usage.refresh(stat_line("cpu", 0, 0) + stat_line("cpu2", 0, 0) + stat_line("cpu1", 0, 0));  // in any order
  ASSERT_TRUE(usage.previous.has_value());
  usage.refresh(stat_line("cpu", 90, 10) + stat_line("cpu1", 10, 90) + "cpu01 50 0 0 50 0 0 0 0\n" +
                stat_line("cpu2", 1, 3) + "intr 1 2 3\n" + stat_line("cpu", 25, 75) + stat_line("cpu+2", 3, 1));
  EXPECT_EQ(usage.stats.total_usage, 25.0f);
  EXPECT_EQ(usage.stats.cores[0].usage, 50.0f);  // cpu01 is core 1 too, and comes last
  EXPECT_EQ(usage.stats.cores[1].usage, 75.0f);  // cpu+2 is core 2
}

// Usage is 100 * (1 - idle_delta / total_delta) in float, with negative results clamped to 0. For
// example, {1000,800} to {1200,900} gives deltas 200 and 100, so 50. There is no usage when the
// total does not grow or either counter goes back.
TEST(CalculateUsage, FollowsTheSinglePrecisionFormula) {
  struct Case {
    CPUTime old_time;
    CPUTime new_time;
    std::optional<float> usage;
  };
  const Case cases[] = {
      {{1000, 800}, {1200, 900}, 50.0f},
      {{0, 0}, {1000, 850}, 14.999998f},  // 1 - 0.85f is not exactly 0.15
      {{10, 10}, {13, 11}, 66.666664f},
      {{0, 0}, {200, 0}, 100.0f},
      {{0, 0}, {200, 300}, 0.0f},  // -50 before the clamp
      {{500, 100}, {500, 100}, std::nullopt},
      {{500, 100}, {500, 50}, std::nullopt},
      {{500, 100}, {499, 100}, std::nullopt},
      {{500, 100}, {900, 99}, std::nullopt},
      {{0, 0}, {18446744073709551615u, 0}, 100.0f},
  };
  for (const Case& c : cases) {
    const auto usage = calculate_usage(c.old_time, c.new_time);
    EXPECT_EQ(usage, c.usage) << c.old_time.total << "/" << c.old_time.idle << " -> " << c.new_time.total << "/"
                              << c.new_time.idle;
  }
  // Pins the single-precision result, which is not exactly 15, so a change in the arithmetic's
  // precision shows up here.
  EXPECT_NE(calculate_usage({0, 0}, {1000, 850}), 15.0f);
}

}  // namespace
}  // namespace vardek::collectors
