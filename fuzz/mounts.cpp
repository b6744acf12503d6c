// The mount-table line handling on arbitrary bytes: splitting, unescaping, dropping, merging repeated lines.

#include <string>

#include "fuzz/checks.hpp"
#include "platform/mounts_internal.hpp"

namespace vardek::fuzz {
namespace {

// Caps the quadratic repeat check: 256 entries need at most 256·255/2 = 32640 comparisons, and a
// longer table skips that check.
constexpr std::size_t max_pairwise_entries = 256;

// Matches space and the bytes 9 to 13 (tab, line feed, vertical tab, form feed, carriage return).
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An empty part counts as inside wherever it points. Otherwise all of its bytes must lie in the
// range of whole, so a field that is not a view into its line fails.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The split fields must be views into the line, must hold no ASCII blank, and must fill in order:
// device, then mount point, then type.
Finding check_line(std::string_view line) {
  const platform::MountLine fields = platform::split_mount_line(line);
  for (const std::string_view field : {fields.device, fields.mount_point, fields.type}) {
    if (!inside(field, line)) return "a mount field outside its line";
    for (const char c : field) {
      if (is_ascii_space(c)) return "a mount field holds an ASCII blank";
    }
  }
  // A later field may not follow a gap. With device empty, a mount point "x" fails; with all three
  // empty, or with only type empty, the line passes.
  if ((fields.device.empty() && !fields.mount_point.empty()) || (fields.mount_point.empty() && !fields.type.empty())) {
    return "a later mount field without the earlier ones";
  }
  // Unescaping turns an escape of several characters into one byte, so it can only shrink the
  // text. Without a backslash it must give the text back unchanged.
  const std::string unescaped = platform::unescape_mount_point(fields.mount_point);
  if (unescaped.size() > fields.mount_point.size()) return "unescaping made the mount point longer";
  if (fields.mount_point.find('\\') == std::string_view::npos && unescaped != fields.mount_point) {
    return "unescaping changed a mount point without escapes";
  }
  return std::nullopt;
}

}  // namespace

// Checks each line's split first, then parses the whole buffer as a table and checks queries,
// drops, sizes and repeats.
Finding check_mounts(std::string_view bytes) {
  std::size_t lines = 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // On a final line with no newline, end is npos: substr takes the rest, and all of it is
    // removed. "a\n\nb" makes three lines, but a trailing newline adds none.
    const std::size_t end = rest.find('\n');
    if (auto f = check_line(rest.substr(0, end))) return f;
    ++lines;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  const platform::MountTable table = platform::parse_mount_table(bytes);
  // Each line may yield at most one size query.
  if (table.queries.size() > lines) return "more size queries than lines";
  // Each query names an entry already seen or the next new one. So [0,0,1,0,2] passes, while a
  // first query of 1 fails because next_new is still 0.
  std::size_t next_new = 0;
  for (const std::size_t index : table.queries) {
    if (index > next_new || index >= table.entries.size()) return "a query of an entry out of table order";
    if (index == next_new) ++next_new;
  }
  // Every entry must be queried at least once.
  if (next_new != table.entries.size()) return "an entry that no line queries";
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const platform::MountEntry& entry = table.entries[i];
    if (platform::is_dropped_mount(entry.device, entry.mount_point, entry.type)) return "a dropped line was kept";
    // The parse alone leaves both sizes at zero.
    if (entry.total != 0 || entry.available != 0) return "sizes before any query";
    // Pairwise over the entries; a table this long is checked only for the rest.
    for (std::size_t j = 0; j < i && table.entries.size() <= max_pairwise_entries; ++j) {
      const platform::MountEntry& other = table.entries[j];
      // Lines match when device, type and mount point are all equal.
      if (other.device == entry.device && other.type == entry.type && other.mount_point == entry.mount_point) {
        return "a repeated line made a second entry";
      }
    }
  }
  return std::nullopt;
}

}  // namespace vardek::fuzz

VARDEK_FUZZ_TARGET(vardek::fuzz::check_mounts)
