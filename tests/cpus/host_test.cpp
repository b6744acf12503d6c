/*
 * Checks only what any host should show. The processor has a name and at least as many logical as
 * physical cores. There is one core entry per configured processor, in id order. A maximum
 * frequency is present exactly where its cpufreq file exists. Usages stay within 0 to 100 after
 * two refreshes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "collectors/cpus.hpp"

// The collectors against this machine's own /proc and /sys.
namespace vardek::collectors {
namespace {

TEST(Host, DescribesTheProcessor) {
  const auto info = discover_cpu_info();
  ASSERT_TRUE(info.has_value()) << platform::error_text(info.error());
  EXPECT_FALSE(info->model.empty());
  EXPECT_GT(info->physical_cores, 0u);
  EXPECT_GE(info->logical_cores, info->physical_cores);
}

TEST(Host, ListsEveryCoreAndRefreshesTheLoad) {
  auto stats = prepare_core_stats();
  ASSERT_TRUE(stats.has_value()) << platform::error_text(stats.error());
  ASSERT_EQ(stats->cores.size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_CONF)));
  for (std::size_t i = 0; i < stats->cores.size(); ++i) {
    const CoreStats& core = stats->cores[i];
    EXPECT_EQ(core.id, i);
    const auto max_file = "/sys/devices/system/cpu/cpu" + std::to_string(core.id) + "/cpufreq/cpuinfo_max_freq";
    EXPECT_EQ(core.max_frequency_mhz.has_value(), std::filesystem::exists(max_file)) << "core " << core.id;
  }

  std::optional<CPUTimeSnapshot> previous;
  // The first refresh only stores the sample; usage needs a second refresh after the pause.
  refresh_cores(*stats, previous);
  EXPECT_TRUE(previous.has_value());
  EXPECT_FALSE(stats->total_usage.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  refresh_cores(*stats, previous);
  ASSERT_TRUE(stats->total_usage.has_value());
  EXPECT_GE(*stats->total_usage, 0.0f);
  EXPECT_LE(*stats->total_usage, 100.0f);
  for (const CoreStats& core : stats->cores) {
    if (!core.usage) continue;  // a core whose counters did not move in the pause
    EXPECT_GE(*core.usage, 0.0f);
    EXPECT_LE(*core.usage, 100.0f);
  }
}

}  // namespace
}  // namespace vardek::collectors
