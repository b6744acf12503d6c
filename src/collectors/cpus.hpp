#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace vardek::collectors {

using platform::Result;
using platform::Status;

// The processor description, read once at start-up.
struct CPUInfo {
  std::string model;
  std::size_t physical_cores = 0;
  std::size_t logical_cores = 0;
};

// The host paths read every refresh cycle, built once and never destroyed (platform::never_destroyed_path).
[[nodiscard]] const std::filesystem::path& proc_stat_path();
[[nodiscard]] const std::filesystem::path& cpu_root_path();

// One logical processor.
struct CoreStats {
  std::size_t id = 0;
  std::optional<float> usage;              // percent busy since the previous refresh
  std::optional<float> frequency_mhz;      // current frequency
  std::optional<float> max_frequency_mhz;  // maximum frequency
};

// The processor load: the whole processor and every core in ascending id. Copying it copies the core list.
struct CPUStats {
  std::optional<float> total_usage;
  std::vector<CoreStats> cores;
};

void serialize(platform::JsonWriter& writer, const CPUInfo& info);
void serialize(platform::JsonWriter& writer, const CoreStats& core);
void serialize(platform::JsonWriter& writer, const CPUStats& stats);

// The two counters kept from one processor line of /proc/stat, in clock ticks since boot.
struct CPUTime {
  std::uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
  std::uint64_t idle = 0;   // idle + iowait
};

class CPUTimeSnapshot;

// ---- processor description (/proc/cpuinfo) ----

// Scans /proc/cpuinfo from its start until the model name and both core counts are known.
[[nodiscard]] Result<CPUInfo> discover_cpu_info(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

// ---- core list (/sys/devices/system/cpu) ----

// Every core entry of `cpu_root` with its maximum frequency, sorted by id; load and current frequency absent.
// An entry without cpufreq gets an absent maximum frequency.
[[nodiscard]] Result<CPUStats> prepare_core_stats(const std::filesystem::path& cpu_root = "/sys/devices/system/cpu");

// ---- processor-time sampling (/proc/stat) ----

inline constexpr const char* stat_fields_missing_message = "Недостаточно полей CPU в /proc/stat";
inline constexpr const char* stat_aggregate_missing_message = "Нет строки cpu в /proc/stat";

// One sample of /proc/stat: reads every line of the file. Fails on a processor line ("cpu", or "cpu" and a core
// number) whose first eight counters cannot all be read (one with fewer: stat_fields_missing_message) or do not
// sum within 64 bits, and on a file without the line "cpu" (stat_aggregate_missing_message).
[[nodiscard]] Result<CPUTimeSnapshot> read_cpu_times(const std::filesystem::path& stat = proc_stat_path());

// ---- core refresh ----

// Sets the load figures against `previous` (replaced by the new sample, or cleared when /proc/stat cannot be read,
// which is reported on standard error) and every core's current frequency.
void refresh_cores(CPUStats& cores, std::optional<CPUTimeSnapshot>& previous,
                   const std::filesystem::path& stat = proc_stat_path(),
                   const std::filesystem::path& cpu_root = cpu_root_path());
// Sets the core's current frequency, absent when it cannot be read.
void refresh_core(CoreStats& core, const std::filesystem::path& cpu_root = cpu_root_path());

// One sample of the processor-time counters. Only this module looks inside: a holder can keep it, replace it,
// drop it and hand it back. Move-only.
class CPUTimeSnapshot {
 public:
  using CoreTimes = std::vector<std::pair<std::uint64_t, CPUTime>>;  // what a sample holds of the cores

  CPUTimeSnapshot(CPUTimeSnapshot&&) noexcept = default;
  CPUTimeSnapshot& operator=(CPUTimeSnapshot&&) noexcept = default;
  CPUTimeSnapshot(const CPUTimeSnapshot&) = delete;
  CPUTimeSnapshot& operator=(const CPUTimeSnapshot&) = delete;
  ~CPUTimeSnapshot() = default;

 private:
  CPUTimeSnapshot() = default;

  CPUTime total_;  // the aggregate line
  // By core id, ascending; of lines that repeat an id the last counts. A sorted list, not a map: one allocation a
  // sample instead of one per core.
  CoreTimes cores_;

  friend Result<CPUTimeSnapshot> read_cpu_times(const std::filesystem::path& stat);
  friend void refresh_cores(CPUStats& cores, std::optional<CPUTimeSnapshot>& previous,
                            const std::filesystem::path& stat, const std::filesystem::path& cpu_root);
};

}  // namespace vardek::collectors
