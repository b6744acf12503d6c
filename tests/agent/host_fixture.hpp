#pragma once

// A fixture host: files in a temp dir to be bind-mounted over the host's own.

#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "agent/harness.hpp"

namespace vardek::testing {

inline const char* const usual_cpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\nsiblings\t: 2\n"
    "cpu cores\t: 2\n\nprocessor\t: 1\nmodel name\t: Test CPU @ 3.00GHz\nsiblings\t: 2\ncpu cores\t: 2\n";

inline const char* const usual_meminfo =
    "MemTotal:        2048000 kB\nMemFree:          512000 kB\n"
    "MemAvailable:    1024000 kB\nBuffers:           1000 kB\n";

inline const char* const usual_stat =
    "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 50 0 25 400 25 0 0 0 0 0\ncpu1 50 0 25 400 25 0 0 0 0 0\n"
    "intr 12345 0 0\nctxt 999\n";

// Which of the host's files a fixture replaces; each is a path inside the TempDir.
struct FixtureHost {
  const TempDir& dir;
  std::vector<BindMount> mounts;

  explicit FixtureHost(const TempDir& d) : dir(d) {}

  void replace_file(const std::string& name, const std::string& target, const std::string& content) {
    mounts.push_back({dir.write("host/" + name, content), target});
  }
  void cpuinfo(const std::string& content) { replace_file("cpuinfo", "/proc/cpuinfo", content); }
  void stat(const std::string& content) { replace_file("stat", "/proc/stat", content); }
  void meminfo(const std::string& content) { replace_file("meminfo", "/proc/meminfo", content); }
  // A processor directory with cores 0..count-1, each with a maximum frequency of 3 GHz.
  std::filesystem::path cpu_dir(int count) {
    const auto root = dir.make_dir("host/cpu");
    for (int i = 0; i < count; ++i) {
      dir.write("host/cpu/cpu" + std::to_string(i) + "/cpufreq/cpuinfo_max_freq", "3000000\n");
    }
    dir.write("host/cpu/online", "0-1\n");
    mounts.push_back({root, "/sys/devices/system/cpu"});
    return root;
  }
  // An empty /sys/class with an empty hwmon folder; devices are added below the returned path.
  std::filesystem::path hwmon_dir() {
    const auto hwmon = dir.make_dir("host/class/hwmon");
    mounts.push_back({dir.path / "host/class", "/sys/class"});
    return hwmon;
  }
  // Everything a start needs, with the usual contents.
  void usual() {
    cpuinfo(usual_cpuinfo);
    stat(usual_stat);
    meminfo(usual_meminfo);
    cpu_dir(2);
    hwmon_dir();
  }
};

// Replaces a file inside a bound fixture folder at once (written beside it, then renamed over it), so that the agent
// reads either the old content or the new, never a cut one.
void rewrite(const std::filesystem::path& path, const std::string& content);

// Puts `content` in place of `target` (e.g. "/proc/stat") for a running agent, at once: a new fixture file is bound
// over the old binding inside the agent's mount namespace. A file bound by itself cannot be renamed over (the binding
// holds the old inode), and rewriting it in place lets a cycle read it cut. False when the mount fails.
[[nodiscard]] bool replace_bound_file(const Agent& agent, const TempDir& dir, const std::string& target,
                                      const std::string& content);

// The text after "key": up to the next ',' or '}' (a scalar value of the document), starting at `from`.
std::string json_scalar(const std::string& document, const std::string& key, std::size_t from = 0);

std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace vardek::testing
