/*
 * Tests prepare_core_stats. It lists a cpu directory root, keeps entries named cpu plus a number,
 * sorts them stably by that number, and reads each entry's cpufreq/cpuinfo_max_freq from kHz into
 * MHz. Usage and current frequency start absent. A core with no cpufreq data gets an absent
 * maximum. A bad frequency or any other OS error fails the whole list. parse_frequency_mhz,
 * checked last, does the kHz to MHz conversion in float.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "collectors/cpus_internal.hpp"
#include "platform/files.hpp"
#include "support/fixture.hpp"

namespace vardek::collectors {
namespace {

using platform::ErrorCategory;
using testing::TempDir;

void write_max_frequency(const TempDir& root, const std::string& entry, const std::string& content) {
  root.write(entry + "/cpufreq/cpuinfo_max_freq", content);
}

std::vector<std::size_t> ids_of(const CPUStats& stats) {
  std::vector<std::size_t> ids;
  for (const CoreStats& core : stats.cores) ids.push_back(core.id);
  return ids;
}

TEST(PrepareCoreStats, SortsCoresByNumberAndReadsTheirMaximumFrequency) {
  const TempDir root;
  write_max_frequency(root, "cpu10", "4200000\n");
  write_max_frequency(root, "cpu2", "1234567\n");
  // Spaces around a number are accepted, and nan parses to NaN instead of failing.
  write_max_frequency(root, "cpu0", " 800000 \n");
  write_max_frequency(root, "cpu1", "nan\n");
  const auto stats = prepare_core_stats(root.path);
  ASSERT_TRUE(stats.has_value()) << platform::error_text(stats.error());
  EXPECT_EQ(ids_of(*stats), (std::vector<std::size_t>{0, 1, 2, 10}));
  EXPECT_EQ(stats->cores[0].max_frequency_mhz, 800.0f);
  ASSERT_TRUE(stats->cores[1].max_frequency_mhz.has_value());
  EXPECT_TRUE(std::isnan(*stats->cores[1].max_frequency_mhz));
  // 1234567 kHz gives 1234.567 MHz. cpu10 sorts after cpu2 by number, not by name.
  EXPECT_EQ(stats->cores[2].max_frequency_mhz, 1234.567f);
  EXPECT_EQ(stats->cores[3].max_frequency_mhz, 4200.0f);
  EXPECT_FALSE(stats->total_usage.has_value());
  for (const CoreStats& core : stats->cores) {
    EXPECT_FALSE(core.usage.has_value());
    EXPECT_FALSE(core.frequency_mhz.has_value());
  }
}

TEST(PrepareCoreStats, PassesOverEntriesThatAreNotCores) {
  const TempDir root;
  write_max_frequency(root, "cpu4", "1000000\n");
  // Rejected names: no number, a sign without digits, a minus sign, trailing letters, capital CPU,
  // a prefix, and a 21-digit number that does not fit in size_t.
  for (const char* name :
       {"cpu", "cpufreq", "cpuidle", "cpu-1", "cpu+", "cpu1a", "CPU5", "xcpu6", "cpu123456789012345678901"}) {
    write_max_frequency(root, name, "1000000\n");
  }
  // Plain files such as online are skipped, and so is a name whose byte after cpu is not a digit.
  root.write("online", "0-3\n");
  root.write("cpu\xff", "");
  const auto stats = prepare_core_stats(root.path);
  ASSERT_TRUE(stats.has_value()) << platform::error_text(stats.error());
  EXPECT_EQ(ids_of(*stats), (std::vector<std::size_t>{4}));
}

TEST(PrepareCoreStats, ReadsUnderTheEntrysOwnName) {
  const TempDir root;
  // A plus sign and leading zeros still parse to ids 3 and 7. The frequency is read from cpu+3
  // itself, not from cpu3.
  write_max_frequency(root, "cpu+3", "3000000\n");
  write_max_frequency(root, "cpu007", "7000000\n");
  const auto stats = prepare_core_stats(root.path);
  ASSERT_TRUE(stats.has_value()) << platform::error_text(stats.error());
  EXPECT_EQ(ids_of(*stats), (std::vector<std::size_t>{3, 7}));
  EXPECT_EQ(stats->cores[0].max_frequency_mhz, 3000.0f);
  EXPECT_EQ(stats->cores[1].max_frequency_mhz, 7000.0f);
}

TEST(PrepareCoreStats, EqualIdsKeepTheListingOrder) {
  // Enough entries that an unstable sort would shuffle them: cpu1, cpu01, cpu001, ... all have id 1.
  const TempDir root;
  std::string name = "cpu1";
  // Entry i is cpu, then i zeros, then 1, so it has i+1 digits and gets (i+1)*1000 kHz. Its MHz
  // therefore equals its digit count: cpu001 reads 3 MHz.
  for (int i = 0; i < 24; ++i) {
    write_max_frequency(root, name, std::to_string(1000 * (i + 1)) + "\n");
    name.insert(3, "0");
  }
  write_max_frequency(root, "cpu0", "500000\n");
  write_max_frequency(root, "cpu2", "500000\n");
  const auto listing = platform::list_directory(root.path);
  ASSERT_TRUE(listing.has_value());
  // Expected maxima in listing order. A stable sort keeps the 24 id-1 cores in exactly this order
  // between cpu0 and cpu2.
  std::vector<float> listed;
  for (const std::string& entry : *listing) {
    if (entry != "cpu0" && entry != "cpu2") listed.push_back(float(entry.size() - 3));  // MHz = number of digits
  }
  const auto stats = prepare_core_stats(root.path);
  ASSERT_TRUE(stats.has_value()) << platform::error_text(stats.error());
  ASSERT_EQ(stats->cores.size(), 26u);
  EXPECT_EQ(stats->cores.front().id, 0u);
  EXPECT_EQ(stats->cores.back().id, 2u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(stats->cores[i + 1].id, 1u);
    EXPECT_EQ(stats->cores[i + 1].max_frequency_mhz, listed[i]) << "place " << i + 1;
  }
}

TEST(PrepareCoreStats, NoCoreEntriesGiveAnEmptyList) {
  const TempDir root;
  // A directory with no cpu-number entry yields an empty list, not an error.
  root.make_dir("cpufreq");
  const auto stats = prepare_core_stats(root.path);
  ASSERT_TRUE(stats.has_value()) << platform::error_text(stats.error());
  EXPECT_TRUE(stats->cores.empty());
}

// Virtual machines have no cpufreq: such a core is listed with an absent maximum.
TEST(PrepareCoreStats, CoreWithoutCpufreqHasNoMaximumFrequency) {
  const TempDir root;
  root.make_dir("cpu0");                 // no cpufreq directory
  root.make_dir("cpu1/cpufreq");         // no cpuinfo_max_freq
  root.write("cpu2", "not a folder\n");  // ENOTDIR below it
  write_max_frequency(root, "cpu3", "2000000\n");
  // A missing directory, a missing file and ENOTDIR all mean no maximum, and the core is still
  // listed.
  const auto stats = prepare_core_stats(root.path);
  ASSERT_TRUE(stats.has_value()) << platform::error_text(stats.error());
  ASSERT_EQ(ids_of(*stats), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_FALSE(stats->cores[0].max_frequency_mhz.has_value());
  EXPECT_FALSE(stats->cores[1].max_frequency_mhz.has_value());
  EXPECT_FALSE(stats->cores[2].max_frequency_mhz.has_value());
  EXPECT_EQ(stats->cores[3].max_frequency_mhz, 2000.0f);
}

TEST(PrepareCoreStats, OneBadMaximumFrequencyFailsTheWholeList) {
  struct Case {
    const char* content;
    ErrorCategory category;
    const char* message;
  };
  // Trailing units, hex, a comma, blank or empty text and non-UTF-8 bytes all fail, each with its
  // own category and message, even with good cores on either side.
  const Case cases[] = {
      {"4200000 kHz\n", ErrorCategory::other, "invalid float literal"},
      {"0x3e8\n", ErrorCategory::other, "invalid float literal"},
      {"4,2\n", ErrorCategory::other, "invalid float literal"},
      {" \t\n", ErrorCategory::other, "cannot parse float from empty string"},
      {"", ErrorCategory::other, "cannot parse float from empty string"},
      {"42\xff\n", ErrorCategory::invalid_data, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const TempDir root;
    write_max_frequency(root, "cpu0", "1000000\n");
    write_max_frequency(root, "cpu1", c.content);
    write_max_frequency(root, "cpu2", "1000000\n");
    const auto stats = prepare_core_stats(root.path);
    ASSERT_FALSE(stats.has_value()) << c.content;
    EXPECT_EQ(stats.error().category, c.category) << c.content;
    EXPECT_EQ(platform::error_text(stats.error()), c.message) << c.content;
  }
}

TEST(PrepareCoreStats, OtherOperatingSystemErrorsStillFail) {
  const TempDir root;
  write_max_frequency(root, "cpu0", "1000000\n");
  // EISDIR is not one of the missing-data cases, so it fails the list.
  root.make_dir("cpu1/cpufreq/cpuinfo_max_freq");  // present but unreadable as a file
  const auto stats = prepare_core_stats(root.path);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().category, ErrorCategory::os);
  EXPECT_EQ(stats.error().os_code, EISDIR);

  // A missing root also fails, with ENOENT, instead of giving an empty list.
  const auto missing_root = prepare_core_stats(root.path / "absent");
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(missing_root.error().category, ErrorCategory::os);
  EXPECT_EQ(missing_root.error().os_code, ENOENT);
}

TEST(ParseFrequencyMHz, ConvertsKilohertzInFloat) {
  EXPECT_EQ(parse_frequency_mhz("2400000\n"), 2400.0f);
  // Surrounding whitespace is trimmed. 2400500 kHz is 2400.5 MHz and 1 kHz is 0.001 MHz.
  EXPECT_EQ(parse_frequency_mhz("\t2400500 \r\n"), 2400.5f);
  // Exponents, a minus sign and INF all parse, but trailing units do not.
  EXPECT_EQ(parse_frequency_mhz("1e6"), 1000.0f);
  EXPECT_EQ(parse_frequency_mhz("-800000"), -800.0f);
  EXPECT_EQ(parse_frequency_mhz("1"), 0.001f);
  EXPECT_EQ(parse_frequency_mhz("INF"), INFINITY);
  EXPECT_FALSE(parse_frequency_mhz("2.4 GHz").has_value());
}

}  // namespace
}  // namespace vardek::collectors
