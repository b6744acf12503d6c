#pragma once

// The steps of the processor readers, for their tests: all but the last are pure, over text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "collectors/cpus.hpp"
#include "platform/files.hpp"

namespace vardek::collectors {

// ---- processor description (/proc/cpuinfo) ----

// The value of a cpuinfo line: what follows its first ':', trimmed; nullopt when the line has no ':'.
[[nodiscard]] std::optional<std::string_view> cpuinfo_value(std::string_view line);
// Takes what one cpuinfo line supplies into `found`, whose empty model and zero counts mean "not found yet".
// A key whose value is already known is not looked at again.
[[nodiscard]] Status scan_cpuinfo_line(CPUInfo& found, std::string_view line);
// Whether the model and both counts are known, so the scan can stop.
[[nodiscard]] bool is_cpuinfo_complete(const CPUInfo& found);

// ---- core list ----

// The number of a core name: "cpu", at most one '+', then ASCII digits fitting 64 bits; nullopt for anything else
// ("cpu" alone included).
[[nodiscard]] std::optional<std::uint64_t> parse_core_name(std::string_view name);
// A kHz frequency file's text as MHz: trimmed, read as a 32-bit float, divided by 1000.
[[nodiscard]] Result<float> parse_frequency_mhz(std::string_view text);
// The key by which the core list is sorted.
[[nodiscard]] std::size_t core_sort_key(const CoreStats& core);

// ---- processor-time sampling ----

// One processor line of /proc/stat.
struct StatLine {
  std::optional<std::uint64_t> core_id;  // absent for the aggregate line "cpu"
  CPUTime time;
};

// One line of /proc/stat: nullopt for a line that is not a processor line; a failure for a processor line whose
// first eight counters cannot all be read.
[[nodiscard]] Result<std::optional<StatLine>> parse_stat_line(std::string_view line);

// The percentage of the time between two samples of one processor line that was not idle, clamped to 0..100;
// nullopt when a counter went backwards or no time passed.
[[nodiscard]] std::optional<float> calculate_usage(CPUTime old_time, CPUTime new_time);

// ---- core refresh ----

// refresh_core with the core's file named relative to `cpu_directory`, the processor directory opened by the
// caller (a pass over every core opens it once, instead of walking its path again for each core).
void refresh_core(CoreStats& core, const platform::Directory& cpu_directory);

}  // namespace vardek::collectors
