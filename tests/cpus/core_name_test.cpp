/*
 * Checks that parse_core_name accepts only "cpu" followed by at most one plus sign and decimal
 * digits that fit 64 bits, and that every other name gives nullopt.
 */
#include <gtest/gtest.h>

#include "collectors/cpus_internal.hpp"

namespace vardek::collectors {
namespace {

TEST(CoreName, AcceptsCpuWithOnePlusAndDigits) {
  EXPECT_EQ(parse_core_name("cpu0"), 0u);
  EXPECT_EQ(parse_core_name("cpu10"), 10u);
  EXPECT_EQ(parse_core_name("cpu+3"), 3u);
  EXPECT_EQ(parse_core_name("cpu007"), 7u);
  // 2^64 - 1 is the largest value accepted; one more, 2^64, is in the rejected list.
  EXPECT_EQ(parse_core_name("cpu18446744073709551615"), 18446744073709551615u);
}

TEST(CoreName, RejectsEverythingElse) {
  for (const char* name : {"cpu", "cpufreq", "cpuidle", "cpu-1", "cpu+", "cpu++1", "cpu1a", "cpu 1", "CPU0", "xcpu1",
                           "cpu18446744073709551616", "cpu123456789012345678901", ""}) {
    EXPECT_EQ(parse_core_name(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace vardek::collectors
