/*
 * Reads total and available memory, in bytes, from a meminfo-format file. get_memory feeds each
 * line to take_meminfo_line, which fills each figure still at 0 through read_figure. Reading stops
 * as soon as has_both_figures holds.
 */
#include "collectors/memory.hpp"
#include "collectors/memory_internal.hpp"

#include <string>

#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace vardek::collectors {
namespace {

constexpr std::string_view total_key = "MemTotal";
constexpr std::string_view available_key = "MemAvailable";

platform::Error malformed_figure(std::string_view key, std::string_view reason) {
  std::string message = memory_malformed_prefix;
  message.append(key);
  message.append(": ");
  message.append(reason);
  return platform::invalid_data(std::move(message));
}

// The second white-space piece of the line, in kibibytes whatever unit follows, as bytes.
Result<std::uint64_t> read_figure(std::string_view line, std::string_view key) {
  std::string_view rest = line;
  (void)platform::next_field(rest);
  // A line with no second piece hands an empty view to the number reader, so it fails rather than
  // being skipped.
  const auto kibibytes = platform::parse_u64(platform::next_field(rest).value_or(std::string_view()));
  if (!kibibytes) return platform::fail(malformed_figure(key, kibibytes.error().message));
  std::uint64_t bytes = 0;
  // "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes; a product beyond 64 bits fails with
  // int_too_large_message.
  if (__builtin_mul_overflow(*kibibytes, std::uint64_t{1024}, &bytes)) {
    return platform::fail(malformed_figure(key, platform::int_too_large_message));
  }
  return bytes;
}

// A 0 figure counts as not found, so a later line of the same key may still give it.
platform::Status fill_if_missing(std::uint64_t& figure, std::string_view line, std::string_view key) {
  // The key must sit at the very start of the raw line. Once a figure is nonzero, later lines with
  // its key are ignored.
  if (figure != 0 || !line.starts_with(key)) return {};
  const auto bytes = read_figure(line, key);
  if (!bytes) return platform::fail(bytes.error());
  figure = *bytes;
  return {};
}

}  // namespace

platform::Status take_meminfo_line(MemStats& found, std::string_view line) {
  if (auto status = fill_if_missing(found.total, line, total_key); !status) return status;
  // Both keys are tried on every line; neither is a prefix of the other, so a line fills at most
  // one figure.
  return fill_if_missing(found.availible, line, available_key);
}

bool has_both_figures(const MemStats& found) { return found.total != 0 && found.availible != 0; }

const std::filesystem::path& proc_meminfo_path() { return platform::never_destroyed_path<"/proc/meminfo">(); }

Result<MemStats> get_memory(const std::filesystem::path& meminfo) {
  auto reader = platform::open_lines(meminfo);
  if (!reader) return platform::fail(std::move(reader.error()));
  MemStats found;
  while (!has_both_figures(found)) {
    const auto line = platform::read_line(*reader);
    if (!line) return platform::fail(line.error());
    // End of file ends the loop, and the check below reports whatever is still missing.
    if (!*line) break;
    if (auto status = take_meminfo_line(found, **line); !status) return platform::fail(std::move(status.error()));
  }
  if (!has_both_figures(found)) return platform::fail(platform::invalid_data(memory_missing_message));
  return found;
}

void serialize(platform::JsonWriter& writer, const MemStats& memory) {
  platform::begin_object(writer);
  platform::write_u64_field(writer, "total", memory.total);
  platform::write_u64_field(writer, "availible", memory.availible);
  platform::end_object(writer);
}

}  // namespace vardek::collectors
