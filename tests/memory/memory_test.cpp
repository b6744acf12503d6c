/*
 * Tests get_memory, which reads a meminfo-style file and returns the MemTotal and MemAvailable
 * figures multiplied by 1024. Fixture files in a temporary directory pin down the line-matching
 * rules and the invalid_data failures with their exact messages. They also check that file errors
 * arrive in the os category. A last test compares against this host's /proc/meminfo, read by a
 * separate small parser and retried while the figures move.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "collectors/memory.hpp"
#include "platform/numbers.hpp"
#include "support/fixture.hpp"

namespace vardek::collectors {
namespace {

using platform::ErrorCategory;
using vardek::testing::TempDir;

// This is 2^54 - 1 kB: times 1024 it gives 2^64 - 1024, the largest kB figure whose byte count
// still fits in 64 bits, and one more overflows.
constexpr std::uint64_t largest_kib = (std::uint64_t{1} << 54) - 1;

// Only the two named keys count; the MemFree and Buffers lines do not affect the result.
TEST(GetMemory, ReadsBothFiguresInBytes) {
  const TempDir dir;
  const auto memory = get_memory(dir.write("meminfo",
                                           "MemTotal:              4 kB\n"
                                           "MemFree:               3 kB\n"
                                           "MemAvailable:          2 kB\n"
                                           "Buffers:               1 kB\n"));
  ASSERT_TRUE(memory.has_value()) << platform::error_text(memory.error());
  EXPECT_EQ(memory->total, 4096u);
  EXPECT_EQ(memory->availible, 2048u);
}

TEST(GetMemory, FollowsTheLineRules) {
  struct Case {
    const char* what;
    std::string content;
    std::uint64_t total, availible;
  };
  // Example from the fourth case: "MemAvailableNow 7" still gives 7 × 1024 = 7168, because only
  // the start of the line is compared with the key.
  const std::vector<Case> cases = {
      {"a zero leaves the figure unset", "MemTotal: 0 kB\nMemAvailable: 2 kB\nMemTotal: 5 kB\n", 5120, 2048},
      {"later lines of a found key are not examined", "MemTotal: 4 kB\nMemTotal: junk\nMemAvailable: 2 kB\n", 4096,
       2048},
      {"the unit is never looked at", "MemTotal: 2 MB\nMemAvailable: 1 GB\n", 2048, 1024},
      {"a key that merely begins the line", "MemTotalX: 3 kB\nMemAvailableNow 7\n", 3072, 7168},
      {"indented or other-case keys do not match",
       " MemTotal: 9 kB\nmemtotal: 9 kB\nMEMAVAILABLE: 9 kB\nMemTotal: 1 kB\nMemAvailable: 1 kB\n", 1024, 1024},
      {"tabs, CRLF, a plus sign, leading zeros, no last LF", "MemAvailable:\t+0003\tkB\r\nMemTotal: 0004 kB", 4096,
       3072},
      {"Unicode white space separates pieces", "MemTotal:\u00A06\u2003kB\nMemAvailable:\u30005\n", 6144, 5120},
      {"the largest figure", "MemTotal: " + std::to_string(largest_kib) + " kB\nMemAvailable: 1 kB\n",
       largest_kib * 1024, 1024},
      {"a bad byte after both keys is never read", "MemTotal: 4 kB\nMemAvailable: 2 kB\n\xff\xfe\n", 4096, 2048},
  };
  const TempDir dir;
  // One temporary directory serves every case, and each write replaces the same meminfo file.
  for (const Case& c : cases) {
    const auto memory = get_memory(dir.write("meminfo", c.content));
    ASSERT_TRUE(memory.has_value()) << c.what << ": " << platform::error_text(memory.error());
    EXPECT_EQ(memory->total, c.total) << c.what;
    EXPECT_EQ(memory->availible, c.availible) << c.what;
  }
  // Confirms the largest case's byte count lands exactly 1023 below the maximum.
  EXPECT_EQ(largest_kib * 1024, UINT64_MAX - 1023);
}

TEST(GetMemory, FailsWithInvalidDataAndItsMessage) {
  const std::string missing = memory_missing_message;
  const std::string utf8 = platform::utf8_error_message;
  const std::string malformed_total = std::string(memory_malformed_prefix) + "MemTotal: ";
  const std::string malformed_available = std::string(memory_malformed_prefix) + "MemAvailable: ";
  // Bad bytes before both keys are found make the read fail, in contrast with the earlier case
  // where bad bytes after both keys are never read. Number errors carry the key's prefix, followed
  // by the integer parser's own message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MemTotal: 4 kB\nMemFree: 2 kB\n", missing},
      {"MemTotal: 4 kB\nMemAvailable: 0 kB\n", missing},
      {"MemTotal: 0 kB\nMemAvailable: 2 kB\n", missing},
      {"", missing},
      {"\xff\nMemTotal: 4 kB\nMemAvailable: 2 kB\n", utf8},
      {"MemTotal: 4 kB\nCached: \xc3\x28\nMemAvailable: 2 kB\n", utf8},
      {"MemTotal: " + std::to_string(largest_kib + 1) + " kB\nMemAvailable: 2 kB\n",
       malformed_total + platform::int_too_large_message},
      {"MemTotal: 4 kB\nMemAvailable: 99999999999999999999 kB\n",
       malformed_available + platform::int_too_large_message},
      {"MemTotal:\nMemAvailable: 2 kB\n", malformed_total + platform::int_empty_message},
      {"MemTotal: 4 kB\nMemAvailable: 2kB\n", malformed_available + platform::int_invalid_digit_message},
      {"MemTotal: -4 kB\nMemAvailable: 2 kB\n", malformed_total + platform::int_invalid_digit_message},
  };
  const TempDir dir;
  for (const auto& [content, message] : cases) {
    const auto memory = get_memory(dir.write("meminfo", content));
    ASSERT_FALSE(memory.has_value()) << content;
    EXPECT_EQ(memory.error().category, ErrorCategory::invalid_data) << content;
    EXPECT_EQ(memory.error().message, message) << content;
  }
}

TEST(GetMemory, PassesFileErrorsOnUnchanged) {
  const TempDir dir;
  // Passing a path lets the test aim get_memory at a file that does not exist.
  const auto missing = get_memory(dir.path / "meminfo");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().category, ErrorCategory::os);
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(platform::error_text(missing.error()), "No such file or directory (os error 2)");

  // A directory opens, so the failure comes from the read and reports EISDIR.
  const auto directory = get_memory(dir.path);  // opens, but the read fails
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().category, ErrorCategory::os);
  EXPECT_EQ(directory.error().os_code, EISDIR);
}

// The figures of this host's /proc/meminfo, read here without the collector's code.
std::pair<std::uint64_t, std::uint64_t> read_host_figures() {
  const std::string text = vardek::testing::read_all("/proc/meminfo");
  auto figure = [&](const std::string& key) {
    const auto at = text.find("\n" + key + ":");
    EXPECT_NE(at, std::string::npos) << key;
    // The offset skips the line feed, the key and its colon.
    return std::stoull(text.substr(at + key.size() + 2)) * 1024;
  };
  return {text.starts_with("MemTotal:") ? std::stoull(text.substr(9)) * 1024 : figure("MemTotal"),
          figure("MemAvailable")};
}

TEST(GetMemoryOnThisHost, MatchesProcMeminfo) {
  // MemAvailable moves while other programs run: look for a call whose figures agree with readings taken just
  // before and just after it, and compare the last call if none does.
  for (int attempt = 0;; ++attempt) {
    // Readings taken just before and after the call must match each other and the call's result to
    // count as steady.
    const auto before = read_host_figures();
    const auto memory = get_memory();
    ASSERT_TRUE(memory.has_value()) << platform::error_text(memory.error());
    const bool steady =
        read_host_figures() == before && memory->total == before.first && memory->availible == before.second;
    // After 100 unsteady attempts, the last call is compared anyway so that the test still ends.
    if (!steady && attempt < 100) continue;
    EXPECT_EQ(memory->total, before.first);
    EXPECT_EQ(memory->availible, before.second);
    return;
  }
}

}  // namespace
}  // namespace vardek::collectors
