/*
 * Tests discover_cpu_info, which scans a cpuinfo file line by line for "model name", "cpu cores"
 * and "siblings", along with its helpers scan_cpuinfo_line and cpuinfo_value. A key matches only
 * as a prefix at the start of the line and in its exact case. For each key, the first non-empty
 * model and the first non-zero counts win. Errors are grouped by category: os for file errors,
 * invalid_data for missing values, bad text or a missing colon, and other for rejected count text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "collectors/cpus_internal.hpp"
#include "platform/numbers.hpp"
#include "support/fixture.hpp"

namespace vardek::collectors {
namespace {

using platform::ErrorCategory;
using testing::TempDir;

// Writes the content to a cpuinfo file in a fresh temp dir and discovers from it.
Result<CPUInfo> discover_from(const std::string& content) {
  const TempDir dir;
  return discover_cpu_info(dir.write("cpuinfo", content));
}

// One processor block ending in a blank line: "cpu cores" 8 becomes physical_cores and "siblings"
// 16 becomes logical_cores.
std::string x86_block(int processor) {
  return "processor\t: " + std::to_string(processor) +
         "\n"
         "vendor_id\t: GenuineIntel\n"
         "model\t\t: 167\n"
         "model name\t: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\n"
         "physical id\t: 0\n"
         "siblings\t: 16\n"
         "core id\t\t: 0\n"
         "cpu cores\t: 8\n"
         "flags\t\t: fpu vme de pse\n"
         "\n";
}

// The outcome whenever one of the three values is never found.
void expect_topology_missing(const Result<CPUInfo>& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().category, ErrorCategory::invalid_data);
  EXPECT_EQ(result.error().message, "Failed to discover CPU topology");
}

TEST(DiscoverCPUInfo, TakesTheFirstBlockOfAMultiPackageHost) {
  const auto info = discover_from(x86_block(0) + x86_block(1));
  ASSERT_TRUE(info.has_value()) << platform::error_text(info.error());
  EXPECT_EQ(info->model, "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  EXPECT_EQ(info->physical_cores, 8u);
  EXPECT_EQ(info->logical_cores, 16u);
}

TEST(DiscoverCPUInfo, StopsReadingOnceAllThreeAreKnown) {
  // The first block ends its scan at "cpu cores": neither the bad UTF-8 nor the line without ':' after it is read.
  const std::string after_stop = "siblings\n\xff\xfe not text\ncpu cores : x\n";
  const auto info = discover_from(x86_block(0) + after_stop);
  ASSERT_TRUE(info.has_value()) << platform::error_text(info.error());
  EXPECT_EQ(info->logical_cores, 16u);
}

// The trim removes no-break spaces, tabs and the carriage return, but only at the two ends; the
// inner colon and inner white space stay.
TEST(DiscoverCPUInfo, TrimsOnlyTheEndsOfTheModel) {
  const auto info = discover_from(
      "model name\t: \xc2\xa0\t Vendor:  Model \t v2 \xc2\xa0\t\r\n"
      "cpu cores : 4\nsiblings : 8\n");
  ASSERT_TRUE(info.has_value()) << platform::error_text(info.error());
  EXPECT_EQ(info->model, "Vendor:  Model \t v2");
}

// An empty model or a zero count counts as not found, so the second block supplies 6, Second and
// 3.
TEST(DiscoverCPUInfo, EmptyValuesAndZeroCountsLeaveTheFieldForALaterLine) {
  const auto info = discover_from(
      "model name :  \t\n"
      "cpu cores : 0\n"
      "siblings : 0\n"
      "\n"
      "siblings : 6\n"
      "model name : Second\n"
      "cpu cores : 3\n");
  ASSERT_TRUE(info.has_value()) << platform::error_text(info.error());
  EXPECT_EQ(info->model, "Second");
  EXPECT_EQ(info->physical_cores, 3u);
  EXPECT_EQ(info->logical_cores, 6u);
}

// Each field takes its first usable value wherever it appears: "cpu cores" 2 beats 9, and
// "siblings" 4 beats 99.
TEST(DiscoverCPUInfo, KeysInAnyOrderOverSeveralBlocksGiveTheFirstUsableValues) {
  const auto info = discover_from(
      "cpu cores : 2\n\n"
      "siblings : 4\ncpu cores : 9\n\n"
      "model name : Late\nsiblings : 99\n");
  ASSERT_TRUE(info.has_value()) << platform::error_text(info.error());
  EXPECT_EQ(info->model, "Late");
  EXPECT_EQ(info->physical_cores, 2u);
  EXPECT_EQ(info->logical_cores, 4u);
}

// Once a key's value is known, its later lines are skipped, so -1 and the lines without a colon
// cause no error here.
TEST(DiscoverCPUInfo, KeyWhoseValueIsKnownIsNotExaminedAgain) {
  const auto info = discover_from(
      "model name : First\n"
      "model name without a colon\n"
      "cpu cores : 4\n"
      "cpu cores : -1\n"
      "cpu cores\n"
      "siblings : 8\n");
  ASSERT_TRUE(info.has_value()) << platform::error_text(info.error());
  EXPECT_EQ(info->model, "First");
  EXPECT_EQ(info->physical_cores, 4u);
}

// A leading space, a different case or a leading tab stops the match, so those lines fill nothing
// and a value stays missing.
TEST(DiscoverCPUInfo, KeysMatchOnlyFromTheFirstCharacterAndInTheirCase) {
  expect_topology_missing(discover_from(" model name : A\ncpu cores : 4\nsiblings : 8\n"));
  expect_topology_missing(discover_from("Model Name : A\ncpu cores : 4\nsiblings : 8\n"));
  expect_topology_missing(discover_from("model\t: 85\nmodel name : A\n\tcpu cores : 4\nsiblings : 8\n"));
  // Anything may follow the key itself.
  const auto info = discover_from("model names are free : A\ncpu coresX : 4\nsiblingsY: 8\n");
  ASSERT_TRUE(info.has_value()) << platform::error_text(info.error());
  EXPECT_EQ(info->model, "A");
}

// Covers a file without the keys, an empty file, zero siblings and an empty model.
TEST(DiscoverCPUInfo, FailsWhenAValueIsNeverFound) {
  expect_topology_missing(discover_from("processor : 0\nfeatures : fp asimd\nCPU part : 0xd08\n"));
  expect_topology_missing(discover_from(""));
  expect_topology_missing(discover_from("model name : A\ncpu cores : 4\nsiblings : 0\n"));
  expect_topology_missing(discover_from("model name : \ncpu cores : 4\nsiblings : 8\n"));
}

// File errors keep the OS code: ENOENT for a missing path and EISDIR for a directory. Invalid
// UTF-8 fails even on a line that names no key.
TEST(DiscoverCPUInfo, ReportsAMissingFileAndBadText) {
  const TempDir dir;
  const auto missing = discover_cpu_info(dir.path / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().category, ErrorCategory::os);
  EXPECT_EQ(missing.error().os_code, ENOENT);

  const auto directory = discover_cpu_info(dir.make_dir("cpuinfo"));
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().category, ErrorCategory::os);
  EXPECT_EQ(directory.error().os_code, EISDIR);

  const auto not_utf8 = discover_from("model name : A\n\xc3(\ncpu cores : 4\nsiblings : 8\n");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().category, ErrorCategory::invalid_data);
  EXPECT_EQ(not_utf8.error().message, "stream did not contain valid UTF-8");
}

// A refused count ends the scan with the reader's own error, category other; "08" is refused
// because JSON number text has no leading zeros.
TEST(DiscoverCPUInfo, RejectedCountEndsTheScanWithTheReadersError) {
  const auto info = discover_from("model name : A\nsiblings : 08\ncpu cores : 4\n");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().category, ErrorCategory::other);
  EXPECT_EQ(info.error().message, platform::parse_json_u64("08").error().message);
}

// A line that starts with a key whose value is still missing, but has no colon, fails even if
// later lines would supply every value.
TEST(DiscoverCPUInfo, LineOfAMissingKeyWithoutColonFails) {
  for (const char* line : {"model name", "cpu cores 4", "siblings\t8"}) {
    const auto info = discover_from(std::string(line) + "\nmodel name : A\ncpu cores : 4\nsiblings : 8\n");
    ASSERT_FALSE(info.has_value()) << line;
    EXPECT_EQ(info.error().category, ErrorCategory::invalid_data);
    EXPECT_EQ(info.error().message, "Нет двоеточия в строке /proc/cpuinfo");
  }
}

// The value is trimmed and must then be a plain unsigned integer within 64 bits, with no sign,
// leading zero, fraction, exponent, hex, quotes or trailing words. On refusal the field stays 0.
TEST(ScanCPUInfoLine, CountTextsAcceptedAndRejected) {
  struct Case {
    const char* text;
    std::optional<std::size_t> count;  // nullopt: rejected
  };
  const Case cases[] = {
      {"4", 4},
      {" 4\t", 4},  // the value is trimmed first
      {"18446744073709551615", 18446744073709551615u},
      {"0", 0},
      {"04", std::nullopt},
      {"00", std::nullopt},
      {"4.0", std::nullopt},
      {"4e0", std::nullopt},
      {"4E0", std::nullopt},
      {"-4", std::nullopt},
      {"-0", std::nullopt},
      {"+4", std::nullopt},
      {"4 cores", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"\"4\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"0x4", std::nullopt},
  };
  for (const Case& c : cases) {
    CPUInfo found;
    const auto status = scan_cpuinfo_line(found, std::string("siblings\t: ") + c.text);
    if (c.count) {
      EXPECT_TRUE(status.has_value()) << c.text;
      EXPECT_EQ(found.logical_cores, *c.count) << c.text;
    } else {
      ASSERT_FALSE(status.has_value()) << c.text;
      EXPECT_EQ(status.error().category, ErrorCategory::other) << c.text;
      EXPECT_FALSE(status.error().message.empty()) << c.text;
      EXPECT_EQ(found.logical_cores, 0u) << c.text;
    }
  }
}

// Only the first colon splits, so later colons stay in the value. "key:" gives an empty string,
// and no colon gives nullopt.
TEST(CPUInfoValue, IsTheTrimmedTextAfterTheFirstColon) {
  EXPECT_EQ(cpuinfo_value("model name\t: a: b  "), "a: b");
  EXPECT_EQ(cpuinfo_value("key:"), "");
  EXPECT_EQ(cpuinfo_value("no colon here"), std::nullopt);
}

}  // namespace
}  // namespace vardek::collectors
