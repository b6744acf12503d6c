// The line parsers of /proc/stat, /proc/cpuinfo and /proc/meminfo, and the core-name and frequency readers, on
// every line of arbitrary bytes.

#include <string>
#include <vector>

#include "collectors/cpus_internal.hpp"
#include "collectors/memory_internal.hpp"
#include "fuzz/checks.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace vardek::fuzz {
namespace {

// Splits on LF and drops one CR before it. A last line without LF is kept, and empty input yields
// no lines: "a\r\n\nb" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  return lines;
}

// "cpu", at most one '+', then one or more digits whose value fits 64 bits.
std::optional<std::uint64_t> reference_core_number(std::string_view name) {
  if (!name.starts_with("cpu")) return std::nullopt;
  std::string_view digits = name.substr(3);
  // The '+' is removed before the digits are checked, so "cpu+7" gives 7 and "cpu+" gives nullopt.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This rejects a step where value * 10 + digit would pass UINT64_MAX: 18446744073709551615 is
    // accepted, and 18446744073709551616 fails on its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (const auto field = platform::next_field(line)) fields.push_back(*field);
  return fields;
}

// Compared with a walk over the line's fields: which lines are processor lines, what fails, and the counters.
Finding check_stat_line(std::string_view line) {
  const auto parsed = collectors::parse_stat_line(line);
  const std::vector<std::string_view> fields = fields_of(line);
  // Only a first field of exactly "cpu" counts as the aggregate line; per-core names go through
  // reference_core_number.
  const bool aggregate = !fields.empty() && fields[0] == "cpu";
  const auto core = fields.empty() ? std::nullopt : reference_core_number(fields[0]);
  if (!aggregate && !core) {
    // A line that is not a processor line must parse successfully, yielding an empty optional.
    if (!parsed || *parsed) return "a line that is no processor line was taken as one, or failed";
    return std::nullopt;
  }
  std::uint64_t total = 0;
  bool overflow = false;
  std::vector<std::uint64_t> counters;
  // At most eight counters after the name are read and the rest are ignored; the running sum
  // records any wrap past 64 bits.
  for (std::size_t i = 1; i < fields.size() && counters.size() < 8; ++i) {
    const auto value = platform::parse_u64(fields[i]);
    if (!value) {
      if (parsed) return "a processor line with a bad counter was accepted";
      // A bad counter must fail with the same message that parse_u64 gives for that field.
      if (parsed.error().message != value.error().message)
        return "a bad counter gives '" + parsed.error().message + "'";
      return std::nullopt;
    }
    counters.push_back(*value);
    overflow = overflow || __builtin_add_overflow(total, *value, &total);
  }
  if (counters.size() < 8) {
    if (parsed || parsed.error().message != collectors::stat_fields_missing_message) {
      return "a short processor line does not fail as short";
    }
    return std::nullopt;
  }
  // When the sum wrapped, rejecting the line is allowed, but accepting it is a finding.
  if (overflow) return parsed ? Finding("counters past 64 bits were summed") : std::nullopt;
  if (!parsed || !*parsed) return "a sound processor line was not read";
  const collectors::StatLine& stat = **parsed;
  if (stat.core_id != core) return "the wrong core number";
  // Idle must be the fourth counter plus the fifth: for "cpu0 40213 112 20931 8120333 2301 0 977
  // 0" that is 8120333 + 2301 = 8122634, and total is the sum of all eight.
  if (stat.time.total != total || stat.time.idle != counters[3] + counters[4]) return "the wrong counters";
  if (stat.time.idle > stat.time.total) return "more idle time than time";
  return std::nullopt;
}

// Once a value of the processor description is known, no later line may change it or fail on its key.
Finding check_cpuinfo_lines(const std::vector<std::string_view>& lines) {
  collectors::CPUInfo found;
  for (const std::string_view line : lines) {
    const collectors::CPUInfo before = found;
    const auto status = collectors::scan_cpuinfo_line(found, line);
    const auto value = collectors::cpuinfo_value(line);
    // For a line without a colon, npos + 1 wraps to 0, so the expected value is the whole trimmed
    // line.
    if (value && *value != platform::trim(line.substr(line.find(':') + 1))) return "the wrong cpuinfo value";
    if (!before.model.empty() && found.model != before.model) return "a known model changed";
    if (before.physical_cores != 0 && found.physical_cores != before.physical_cores) return "a known count changed";
    if (before.logical_cores != 0 && found.logical_cores != before.logical_cores) return "a known count changed";
    if (!status) {
      // A failing line ends the scan, and that is allowed only while the description is still
      // incomplete.
      if (collectors::is_cpuinfo_complete(before)) return "a line failed after everything was known";
      return std::nullopt;  // the scan ends here
    }
  }
  return std::nullopt;
}

Finding check_meminfo_lines(const std::vector<std::string_view>& lines) {
  collectors::MemStats found;
  for (const std::string_view line : lines) {
    const collectors::MemStats before = found;
    const auto status = collectors::take_meminfo_line(found, line);
    if (before.total != 0 && found.total != before.total) return "a known MemTotal changed";
    if (before.availible != 0 && found.availible != before.availible) return "a known MemAvailable changed";
    // Both figures must stay whole multiples of 1024 after every line.
    if (found.total % 1024 != 0 || found.availible % 1024 != 0) return "a figure that is not whole kibibytes";
    if (!status) {
      if (collectors::has_both_figures(before)) return "a line failed after both figures were known";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Every line goes through the per-line checks first, then the whole list goes through the
// multi-line scans; the first finding is returned.
Finding check_cpu_memory_lines(std::string_view bytes) {
  const std::vector<std::string_view> lines = lines_of(bytes);
  for (const std::string_view line : lines) {
    if (auto f = check_stat_line(line)) return f;
    // The core-name reader must agree with the reference on the raw line, untrimmed.
    if (collectors::parse_core_name(line) != reference_core_number(line)) return "the wrong core name verdict";
    const auto mhz = collectors::parse_frequency_mhz(line);
    // Only whether a frequency was found is compared, against parse_f32 on the trimmed line.
    if (mhz.has_value() != platform::parse_f32(platform::trim(line)).has_value()) return "the wrong frequency verdict";
  }
  if (auto f = check_cpuinfo_lines(lines)) return f;
  return check_meminfo_lines(lines);
}

}  // namespace vardek::fuzz

VARDEK_FUZZ_TARGET(vardek::fuzz::check_cpu_memory_lines)
