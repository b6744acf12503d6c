/*
 * Gathers processor data for the metrics document: a one-time description from a cpuinfo file, a
 * core list built from the cpu directory's entries, and load and frequency figures refreshed each
 * cycle. discover_cpu_info feeds lines to scan_cpuinfo_line until is_cpuinfo_complete holds.
 * prepare_core_stats builds the id-sorted CPUStats that refresh_cores later updates in place. Load
 * comes from comparing two /proc/stat samples: read_cpu_times builds a CPUTimeSnapshot, and
 * calculate_usage turns counter differences into percents. The caller keeps the previous snapshot,
 * which is replaced after each successful read, so the first refresh, and the first after a failed
 * read, leaves every usage absent.
 */
#include "collectors/cpus.hpp"
#include "collectors/cpus_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/output.hpp"
#include "platform/text.hpp"

namespace vardek::collectors {

using platform::JsonWriter;

const std::filesystem::path& proc_stat_path() { return platform::never_destroyed_path<"/proc/stat">(); }

const std::filesystem::path& cpu_root_path() { return platform::never_destroyed_path<"/sys/devices/system/cpu">(); }

void serialize(JsonWriter& writer, const CPUInfo& info) {
  platform::begin_object(writer);
  platform::write_string_field(writer, "model", info.model);
  platform::write_u64_field(writer, "physical_cores", info.physical_cores);
  platform::write_u64_field(writer, "logical_cores", info.logical_cores);
  platform::end_object(writer);
}

void serialize(JsonWriter& writer, const CoreStats& core) {
  platform::begin_object(writer);
  platform::write_u64_field(writer, "id", core.id);
  platform::write_optional_f32_field(writer, "usage", core.usage);
  platform::write_optional_f32_field(writer, "frequency_mhz", core.frequency_mhz);
  platform::write_optional_f32_field(writer, "max_frequency_mhz", core.max_frequency_mhz);
  platform::end_object(writer);
}

void serialize(JsonWriter& writer, const CPUStats& stats) {
  platform::begin_object(writer);
  platform::write_optional_f32_field(writer, "total_usage", stats.total_usage);
  platform::write_key(writer, "cores");
  // Cores are written in their stored order, which prepare_core_stats sorts by ascending id.
  platform::write_array(writer, stats.cores, [](JsonWriter& w, const CoreStats& core) { serialize(w, core); });
  platform::end_object(writer);
}

// ---- processor description ----

namespace {

constexpr const char* topology_missing_message = "Failed to discover CPU topology";
constexpr const char* cpuinfo_colon_missing_message = "Нет двоеточия в строке /proc/cpuinfo";

// Reads the count of a "cpu cores" or "siblings" line into `count`.
Status scan_count(std::size_t& count, std::string_view line) {
  // Shares cpuinfo_value with the model line, so a count line without ':' fails with the same
  // message.
  const auto value = cpuinfo_value(line);
  if (!value) return platform::fail(platform::invalid_data(cpuinfo_colon_missing_message));
  // A value the number reader rejects fails the whole scan with that reader's error; count is
  // written only on success.
  auto parsed = platform::parse_json_u64(*value);
  if (!parsed) return platform::fail(std::move(parsed.error()));
  count = *parsed;
  return {};
}

}  // namespace

std::optional<std::string_view> cpuinfo_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first ':' splits the line, so a model name that itself holds a colon keeps it: "model
  // name : X: Y" gives "X: Y".
  return platform::trim(line.substr(colon + 1));
}

Status scan_cpuinfo_line(CPUInfo& found, std::string_view line) {
  // The emptiness check lets the first block's model win over later processors' repeats. A model
  // line with an empty value leaves model empty, so a later line can still fill it.
  if (line.starts_with("model name") && found.model.empty()) {
    const auto value = cpuinfo_value(line);
    if (!value) return platform::fail(platform::invalid_data(cpuinfo_colon_missing_message));
    found.model = std::string(*value);
  }
  // A count of 0 means not found yet, so a later block can still supply a nonzero count; once it
  // is nonzero it is never read again.
  if (line.starts_with("cpu cores") && found.physical_cores == 0) {
    if (auto status = scan_count(found.physical_cores, line); !status) return status;
  }
  if (line.starts_with("siblings") && found.logical_cores == 0) {
    if (auto status = scan_count(found.logical_cores, line); !status) return status;
  }
  return {};
}

bool is_cpuinfo_complete(const CPUInfo& found) {
  return !found.model.empty() && found.physical_cores != 0 && found.logical_cores != 0;
}

Result<CPUInfo> discover_cpu_info(const std::filesystem::path& cpuinfo) {
  auto lines = platform::open_lines(cpuinfo);
  if (!lines) return platform::fail(std::move(lines.error()));
  CPUInfo found;
  // Reading stops as soon as all three values are known rather than at end of file.
  while (!is_cpuinfo_complete(found)) {
    auto line = platform::read_line(*lines);
    if (!line) return platform::fail(std::move(line.error()));
    // An absent line is end of file; the check below then decides whether enough was found.
    if (!*line) break;
    if (auto status = scan_cpuinfo_line(found, **line); !status) return platform::fail(std::move(status.error()));
  }
  // A file that ends before all three are known, for example one with no "siblings" line, fails
  // with topology_missing_message.
  if (!is_cpuinfo_complete(found)) return platform::fail(platform::invalid_data(topology_missing_message));
  return found;
}

// ---- core list ----

std::optional<std::uint64_t> parse_core_name(std::string_view name) {
  // Entries such as "cpufreq" also start with "cpu"; they are dropped only because parse_u64
  // rejects the rest.
  if (!name.starts_with("cpu")) return std::nullopt;
  auto number = platform::parse_u64(name.substr(3));
  if (!number) return std::nullopt;
  return *number;
}

Result<float> parse_frequency_mhz(std::string_view text) {
  auto khz = platform::parse_f32(platform::trim(text));
  if (!khz) return platform::fail(std::move(khz.error()));
  // The files hold kHz: "3400000\n" trims to 3400000 and becomes 3400.0 MHz.
  return *khz / 1000.0f;
}

std::size_t core_sort_key(const CoreStats& core) { return core.id; }

namespace {

// The maximum frequency of the core entry `entry`; absent when the entry has no cpufreq.
Result<std::optional<float>> read_max_frequency(const std::filesystem::path& entry) {
  // A core entry without cpufreq shows up as ENOENT or ENOTDIR when this file is opened.
  auto text = platform::read_text_file(entry / "cpufreq" / "cpuinfo_max_freq");
  if (!text) {
    const platform::Error& error = text.error();
    // Only those two codes mean there is no cpufreq; any other failure, such as a permission
    // error, is returned and aborts prepare_core_stats.
    const bool no_cpufreq =
        error.category == platform::ErrorCategory::os && (error.os_code == ENOENT || error.os_code == ENOTDIR);
    // An empty optional is success without a maximum, distinct from a failure.
    if (no_cpufreq) return std::optional<float>();
    return platform::fail(std::move(text.error()));
  }
  auto mhz = parse_frequency_mhz(*text);
  if (!mhz) return platform::fail(std::move(mhz.error()));
  return std::optional<float>(*mhz);
}

}  // namespace

Result<CPUStats> prepare_core_stats(const std::filesystem::path& cpu_root) {
  auto names = platform::list_directory(cpu_root);
  if (!names) return platform::fail(std::move(names.error()));
  CPUStats stats;
  for (const std::string& name : *names) {
    // The lossy text is only used to test the name; the path below is built from the original
    // entry name.
    const auto core_id = parse_core_name(platform::to_text_lossy(name));
    if (!core_id) continue;
    auto max_frequency = read_max_frequency(cpu_root / name);
    // One core whose maximum cannot be read fails the whole list.
    if (!max_frequency) return platform::fail(std::move(max_frequency.error()));
    CoreStats core;
    core.id = *core_id;
    core.max_frequency_mhz = *max_frequency;
    stats.cores.push_back(core);
  }
  // Sorting by the numeric id puts cpu10 after cpu2, not between cpu1 and cpu2 as name order
  // would.
  std::ranges::stable_sort(stats.cores, std::ranges::less{}, core_sort_key);
  return stats;
}

// ---- processor-time sampling ----

namespace {

// These are the eight counters listed on CPUTime; any later columns on a line are not read.
constexpr std::size_t stat_counter_count = 8;
constexpr const char* stat_counters_overflow_message = "Сумма счётчиков CPU в /proc/stat не помещается в 64 бита";

}  // namespace

Result<std::optional<StatLine>> parse_stat_line(std::string_view line) {
  std::string_view rest = line;
  const auto name = platform::next_field(rest);
  // A blank line has no first field and counts as not a processor line.
  if (!name) return std::optional<StatLine>();
  StatLine parsed;
  // "cpu" alone is the aggregate line and keeps core_id absent. Any other name must be "cpu" plus
  // a number, so lines such as "intr" or "ctxt" return nullopt.
  if (*name != "cpu") {
    parsed.core_id = parse_core_name(*name);
    if (!parsed.core_id) return std::optional<StatLine>();
  }
  std::uint64_t counters[stat_counter_count] = {};
  std::size_t count = 0;
  // The loop stops after eight fields even if more follow, so extra columns never reach the total.
  while (count < stat_counter_count) {
    const auto field = platform::next_field(rest);
    if (!field) break;
    auto value = platform::parse_u64(*field);
    if (!value) return platform::fail(std::move(value.error()));
    counters[count++] = *value;
  }
  // For example, "cpu0 1 2 3" holds three counters and fails with stat_fields_missing_message.
  if (count < stat_counter_count) return platform::fail(platform::invalid_data(stat_fields_missing_message));
  // For example, counters 100 0 50 800 20 0 0 0 give a total of 970 and an idle of 800 + 20 = 820.
  for (const std::uint64_t counter : counters) {
    // The checked addition rejects a sum that does not fit in 64 bits instead of letting it wrap.
    if (__builtin_add_overflow(parsed.time.total, counter, &parsed.time.total)) {
      return platform::fail(platform::invalid_data(stat_counters_overflow_message));
    }
  }
  // Cannot overflow: both are part of the total.
  parsed.time.idle = counters[3] + counters[4];
  return std::optional<StatLine>(parsed);
}

namespace {

// Sorts by core id; of lines that repeat an id only the last one read stays.
void keep_last_of_each_core(CPUTimeSnapshot::CoreTimes& cores) {
  // The sort is stable, so lines with the same id stay in read order; that is what makes "last in
  // the group" mean "last read".
  std::ranges::stable_sort(cores, {}, [](const auto& entry) { return entry.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cores.size(); ++i) {
    // An entry is kept when it is the final one or the next has another id. For ids 0,1,1,2 this
    // keeps 0, the second 1, and 2.
    const bool last_of_its_id = i + 1 == cores.size() || cores[i + 1].first != cores[i].first;
    // kept never passes i, so writing in place only overwrites entries already visited.
    if (last_of_its_id) cores[kept++] = cores[i];
  }
  cores.resize(kept);
}

}  // namespace

Result<CPUTimeSnapshot> read_cpu_times(const std::filesystem::path& stat) {
  auto lines = platform::open_lines(stat);
  if (!lines) return platform::fail(std::move(lines.error()));
  CPUTimeSnapshot sample;
  // A file with core lines but no "cpu" line still fails, since total_ would otherwise stay zero.
  bool has_aggregate = false;
  for (;;) {
    auto line = platform::read_line(*lines);
    if (!line) return platform::fail(std::move(line.error()));
    if (!*line) break;
    auto parsed = parse_stat_line(**line);
    if (!parsed) return platform::fail(std::move(parsed.error()));
    if (!*parsed) continue;
    const StatLine& processor = **parsed;
    if (processor.core_id) {
      sample.cores_.emplace_back(*processor.core_id, processor.time);
    } else {
      // A repeated aggregate line overwrites the earlier one, so the last one read counts.
      sample.total_ = processor.time;
      has_aggregate = true;
    }
  }
  if (!has_aggregate) return platform::fail(platform::invalid_data(stat_aggregate_missing_message));
  // The sorted, id-unique list is what find_core's binary search in refresh_cores relies on.
  keep_last_of_each_core(sample.cores_);
  return sample;
}

std::optional<float> calculate_usage(CPUTime old_time, CPUTime new_time) {
  // A counter that went backwards gives no figure instead of a huge unsigned difference.
  if (new_time.total < old_time.total) return std::nullopt;
  const std::uint64_t total_delta = new_time.total - old_time.total;
  if (new_time.idle < old_time.idle) return std::nullopt;
  const std::uint64_t idle_delta = new_time.idle - old_time.idle;
  // Zero elapsed ticks would divide by zero; each of the three checks alone yields nullopt.
  if (total_delta == 0) return std::nullopt;
  // One rounding per step, all in float: the figure is the same on every build.
  const float idle = static_cast<float>(idle_delta);
  const float total = static_cast<float>(total_delta);
  const float idle_share = idle / total;
  const float busy_share = 1.0f - idle_share;
  // For example, a total delta of 400 and an idle delta of 100 give an idle share of 0.25, a busy
  // share of 0.75, and 75 percent.
  const float percent = busy_share * 100.0f;
  // The clamps keep the result within 0..100 even when the idle delta exceeds the total delta.
  if (percent < 0.0f) return 0.0f;
  if (percent > 100.0f) return 100.0f;
  return percent;
}

// ---- core refresh ----

namespace {

constexpr std::string_view stat_failure_prefix = "Не удалось прочитать /proc/stat: ";

// A binary search over a snapshot's cores, which read_cpu_times left sorted with one entry per id;
// an id the snapshot lacks gives nullopt.
std::optional<CPUTime> find_core(const CPUTimeSnapshot::CoreTimes& cores, std::uint64_t id) {
  const auto entry = std::ranges::lower_bound(cores, id, {}, [](const auto& core) { return core.first; });
  if (entry == cores.end() || entry->first != id) return std::nullopt;
  return entry->second;
}

}  // namespace

void refresh_cores(CPUStats& cores, std::optional<CPUTimeSnapshot>& previous, const std::filesystem::path& stat,
                   const std::filesystem::path& cpu_root) {
  auto current = read_cpu_times(stat);
  if (current) {
    // Without a previous sample, as on the first call, the total usage stays absent.
    cores.total_usage = previous ? calculate_usage(previous->total_, current->total_) : std::nullopt;
    for (CoreStats& core : cores.cores) {
      // Cleared first so that a core missing from either sample does not keep the last cycle's
      // figure.
      core.usage = std::nullopt;
      if (!previous) continue;
      const auto old_time = find_core(previous->cores_, core.id);
      const auto new_time = find_core(current->cores_, core.id);
      if (old_time && new_time) core.usage = calculate_usage(*old_time, *new_time);
    }
    // The new sample replaces previous only after every delta has been taken, because those deltas
    // still read the old sample.
    previous = std::move(*current);
  } else {
    std::string line(stat_failure_prefix);
    line += platform::error_text(current.error());
    platform::write_stderr_line(line);
    cores.total_usage = std::nullopt;
    for (CoreStats& core : cores.cores) core.usage = std::nullopt;
    // Dropping the old sample means no usage is computed across a failed read; the next successful
    // read starts afresh.
    previous.reset();
  }
  // The directory is opened once for the whole pass, and each core's file is named relative to it.
  auto cpu_directory = platform::open_directory(cpu_root);
  for (CoreStats& core : cores.cores) {
    if (cpu_directory) {
      refresh_core(core, *cpu_directory);
    } else {
      core.frequency_mhz = std::nullopt;  // no file below it can be opened either
    }
  }
}

namespace {

// Both a read failure and unparsable text leave the frequency absent instead of failing the
// refresh.
void set_frequency(CoreStats& core, const Result<std::string>& text) {
  if (!text) {
    core.frequency_mhz = std::nullopt;
    return;
  }
  const auto mhz = parse_frequency_mhz(*text);
  core.frequency_mhz = mhz ? std::optional<float>(*mhz) : std::nullopt;
}

}  // namespace

void refresh_core(CoreStats& core, const std::filesystem::path& cpu_root) {
  // This overload opens the directory itself for a single core; refresh_cores opens it once and
  // calls the Directory overload for every core.
  auto cpu_directory = platform::open_directory(cpu_root);
  if (!cpu_directory) {
    core.frequency_mhz = std::nullopt;
    return;
  }
  refresh_core(core, *cpu_directory);
}

void refresh_core(CoreStats& core, const platform::Directory& cpu_directory) {
  // Put together as plain text: this runs for every core twice a second.
  std::string path = "cpu";
  // For example, id 3 gives "cpu3/cpufreq/scaling_cur_freq".
  path += std::to_string(core.id);
  path += "/cpufreq/scaling_cur_freq";
  set_frequency(core, platform::read_text_file_at(cpu_directory, path.c_str()));
}

}  // namespace vardek::collectors
