/*
 * Tests refresh_cores and refresh_core on a fake host in a temp dir. Each refresh reads the stat
 * file and turns it and the previous sample into total and per-core usage. It then keeps the new
 * sample as previous and rereads each core's current frequency. A failed stat read prints one line
 * to standard error, clears all usage and drops previous, so the next good read only sets a new
 * baseline.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/cpus.hpp"
#include "cpus/cpus_fixture.hpp"

namespace vardek::collectors {
namespace {

using testing::stat_line;
using testing::StderrCapture;
using testing::TempDir;

// A host of three cores (ids 0, 1, 7) with /proc/stat and the cpufreq files in a temp dir.
struct Host {
  TempDir dir;
  std::filesystem::path stat = dir.path / "stat";
  // The directory searched for cpuN/cpufreq/scaling_cur_freq.
  std::filesystem::path cpu_root = dir.make_dir("cpu");
  CPUStats stats;
  std::optional<CPUTimeSnapshot> previous;

  Host() {
    // Maxima of id + 0.5 let a test see that refreshes leave them untouched.
    for (const std::size_t id : {0u, 1u, 7u}) stats.cores.push_back(CoreStats{id, {}, {}, float(id) + 0.5f});
    // The files hold kHz: 2400500 reads as 2400.5 MHz, so the fraction is kept.
    set_current_frequency(0, "2400000\n");
    set_current_frequency(1, "2400500\n");
    set_current_frequency(7, "800000\n");
  }

  void set_current_frequency(std::size_t id, const std::string& content) const {
    dir.write("cpu/cpu" + std::to_string(id) + "/cpufreq/scaling_cur_freq", content);
  }

  // The aggregate line and each core's line, each with `busy` user ticks and `idle` idle ticks.
  void write_stat(unsigned long busy, unsigned long idle) const {
    // Every core line equals the aggregate line, so each core's usage equals the total.
    dir.write("stat", stat_line("cpu", busy, idle) + stat_line("cpu0", busy, idle) + stat_line("cpu1", busy, idle) +
                          stat_line("cpu7", busy, idle) + "intr 100 0 0\nctxt 555\n");
  }

  void refresh() { refresh_cores(stats, previous, stat, cpu_root); }
};

void expect_load_absent(const CPUStats& stats) {
  EXPECT_FALSE(stats.total_usage.has_value());
  for (const CoreStats& core : stats.cores) EXPECT_FALSE(core.usage.has_value()) << "core " << core.id;
}

void expect_frequencies_read(const CPUStats& stats) {
  EXPECT_EQ(stats.cores[0].frequency_mhz, 2400.0f);
  EXPECT_EQ(stats.cores[1].frequency_mhz, 2400.5f);
  EXPECT_EQ(stats.cores[2].frequency_mhz, 800.0f);
}

// From (1000,1000) to (1100,1100) every usage is 50%. A third refresh of the same file has a total
// delta of 0, which gives no usage instead of keeping 50.
TEST(RefreshCores, FirstRefreshKeepsTheSampleAndSecondGivesTheLoad) {
  Host host;
  host.write_stat(1000, 1000);
  host.refresh();
  expect_load_absent(host.stats);
  expect_frequencies_read(host.stats);
  EXPECT_TRUE(host.previous.has_value());

  host.write_stat(1100, 1100);  // total_delta 200, idle_delta 100
  host.refresh();
  EXPECT_EQ(host.stats.total_usage, 50.0f);
  for (const CoreStats& core : host.stats.cores) EXPECT_EQ(core.usage, 50.0f) << "core " << core.id;
  expect_frequencies_read(host.stats);

  host.refresh();  // nothing moved since
  expect_load_absent(host.stats);
}

// With the file gone, the load is cleared but the frequency still updates to 3000 MHz. Next,
// (200,200) only becomes the baseline, and (300,250) against it gives 100 * (1 - 50/150).
TEST(RefreshCores, FailedReadClearsTheLoadAndThePreviousSample) {
  Host host;
  host.write_stat(0, 0);
  host.refresh();
  host.write_stat(100, 100);
  host.refresh();
  ASSERT_EQ(host.stats.total_usage, 50.0f);

  std::filesystem::remove(host.stat);
  host.set_current_frequency(0, "3000000\n");
  {
    const StderrCapture capture;
    host.refresh();
    EXPECT_EQ(capture.text(), "Не удалось прочитать /proc/stat: No such file or directory (os error 2)\n");
  }
  expect_load_absent(host.stats);
  EXPECT_FALSE(host.previous.has_value());
  EXPECT_EQ(host.stats.cores[0].frequency_mhz, 3000.0f);

  host.write_stat(200, 200);
  host.refresh();
  expect_load_absent(host.stats);
  host.write_stat(300, 250);
  host.refresh();
  EXPECT_EQ(host.stats.total_usage, 66.666664f);  // total_delta 150, idle_delta 50
  EXPECT_EQ(host.stats.cores[1].usage, host.stats.total_usage);
}

// The printed line is a fixed prefix followed by the error's own text.
TEST(RefreshCores, FailureLineCarriesTheErrorsText) {
  struct Case {
    std::string stat;
    const char* line;
  };
  const Case cases[] = {
      {"cpu 1 2 3\n", "Не удалось прочитать /proc/stat: Недостаточно полей CPU в /proc/stat\n"},
      {stat_line("cpu0", 1, 1), "Не удалось прочитать /proc/stat: Нет строки cpu в /proc/stat\n"},
      {"cpu 1 2 3 4 5 6 7 -8\n", "Не удалось прочитать /proc/stat: invalid digit found in string\n"},
      {"cpu \xff\n", "Не удалось прочитать /proc/stat: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    Host host;
    host.write_stat(0, 0);
    host.refresh();
    host.dir.write("stat", c.stat);
    // Capturing starts after the good refresh, so only the failure line is collected.
    const StderrCapture capture;
    host.refresh();
    EXPECT_EQ(capture.text(), c.line);
    EXPECT_FALSE(host.previous.has_value());
  }
}

// A core needs lines in both samples. cpu0 gives total 40 and idle 30, so 25%, while the aggregate
// gives total 40 and idle 10, so 75%.
TEST(RefreshCores, CoreMissingFromOneSampleHasNoUsage) {
  Host host;
  host.dir.write("stat",
                 stat_line("cpu", 0, 0) + stat_line("cpu0", 0, 0) + stat_line("cpu1", 0, 0) + stat_line("cpu9", 0, 0));
  host.refresh();
  // cpu1 is gone from the new sample, cpu7 was not in the old one, cpu9 and cpu12 are no core of the list.
  host.dir.write("stat", stat_line("cpu", 30, 10) + stat_line("cpu0", 10, 30) + stat_line("cpu7", 5, 5) +
                             stat_line("cpu9", 1, 1) + stat_line("cpu12", 7, 7));
  host.refresh();
  EXPECT_EQ(host.stats.total_usage, 75.0f);
  EXPECT_EQ(host.stats.cores[0].usage, 25.0f);
  EXPECT_FALSE(host.stats.cores[1].usage.has_value());
  EXPECT_FALSE(host.stats.cores[2].usage.has_value());
}

// Lines for ids outside the list, and a missing core line, change neither the list nor its maxima.
TEST(RefreshCores, LeavesTheCoreListAndMaximaAlone) {
  Host host;
  host.write_stat(0, 0);
  host.refresh();
  host.dir.write("stat", stat_line("cpu", 1, 1) + stat_line("cpu3", 1, 1) + stat_line("cpu7", 2, 2));
  host.refresh();
  ASSERT_EQ(host.stats.cores.size(), 3u);
  const std::size_t ids[] = {0, 1, 7};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(host.stats.cores[i].id, ids[i]);
    EXPECT_EQ(host.stats.cores[i].max_frequency_mhz, float(ids[i]) + 0.5f);
  }
}

TEST(RefreshCores, WithoutTheProcessorDirectoryEveryFrequencyIsAbsentUntilItComesBack) {
  Host host;
  host.write_stat(1000, 1000);
  host.refresh();
  expect_frequencies_read(host.stats);
  const auto moved = host.dir.path / "moved";
  std::filesystem::rename(host.cpu_root, moved);
  host.refresh();
  for (const CoreStats& core : host.stats.cores) EXPECT_FALSE(core.frequency_mhz.has_value()) << "core " << core.id;
  std::filesystem::rename(moved, host.cpu_root);
  host.refresh();
  expect_frequencies_read(host.stats);
}

// A failed read clears the frequency. The loop resets it to 1000 MHz before each bad content, so
// every case starts from a known value.
TEST(RefreshCore, UnreadableFrequencyIsAbsentUntilItComesBack) {
  const TempDir dir;
  CoreStats core{4, {}, 1.0f, {}};
  const auto file = dir.path / "cpu4/cpufreq/scaling_cur_freq";
  refresh_core(core, dir.path);
  EXPECT_FALSE(core.frequency_mhz.has_value());  // a failed read does not keep the old value

  for (const char* content : {"", " \n", "2.4 GHz\n", "0x10\n", "12\xff\n"}) {
    dir.write("cpu4/cpufreq/scaling_cur_freq", "1000000\n");
    refresh_core(core, dir.path);
    ASSERT_EQ(core.frequency_mhz, 1000.0f);
    dir.write("cpu4/cpufreq/scaling_cur_freq", content);
    refresh_core(core, dir.path);
    EXPECT_FALSE(core.frequency_mhz.has_value()) << content;
  }

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  refresh_core(core, dir.path);
  EXPECT_FALSE(core.frequency_mhz.has_value());
}

// The path uses the id's decimal form without padding; 1234567 kHz gives 1234.567 MHz.
TEST(RefreshCore, PathIsFormedFromTheId) {
  const TempDir dir;
  dir.write("cpu007/cpufreq/scaling_cur_freq", "1000000\n");
  dir.write("cpu7/cpufreq/scaling_cur_freq", "1234567\n");
  CoreStats core{7, {}, {}, {}};
  refresh_core(core, dir.path);
  EXPECT_EQ(core.frequency_mhz, 1234.567f);
}

}  // namespace
}  // namespace vardek::collectors
