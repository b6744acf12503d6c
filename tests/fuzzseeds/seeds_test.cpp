// Every committed fuzz seed, fed to its target's checks: the corpora are regression tests of the ordinary build.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/checks.hpp"
#include "support/fixture.hpp"

namespace vardek::fuzz {
namespace {

// Pairs a corpus directory name with its target's check. The check returns a Finding: empty when
// the input passes, otherwise a printable description.
struct Target {
  const char* name;
  Finding (*check)(std::string_view);
};

constexpr Target targets[] = {
    {"http_request", check_http_request},         {"numbers", check_numbers}, {"utf8", check_utf8},
    {"cpu_memory_lines", check_cpu_memory_lines}, {"mounts", check_mounts},
};

// Collects the regular files under fuzz/corpus/<target> and sorts them so failures are reported in
// the same order on every run; the directory iterator throws when the directory is missing.
std::vector<std::filesystem::path> seeds_of(const char* target) {
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(VARDEK_SOURCE_DIR) / "fuzz" / "corpus" / target)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::ranges::sort(seeds);
  return seeds;
}

TEST(FuzzSeeds, EveryCommittedSeedPassesItsTargetsChecks) {
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    const auto seeds = seeds_of(target.name);
    // A target with no seeds fails instead of passing without checking anything.
    EXPECT_FALSE(seeds.empty()) << "no seeds for " << target.name;
    for (const auto& seed : seeds) {
      const Finding finding = target.check(testing::read_all(seed));
      EXPECT_FALSE(finding.has_value()) << seed.filename().string() << ": " << finding.value_or("");
    }
  }
}

}  // namespace
}  // namespace vardek::fuzz
