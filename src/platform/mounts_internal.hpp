#pragma once

// The steps of list_mounts, for its tests: all but the size query are pure, over text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts.hpp"

namespace vardek::platform {

// The first three fields of a table line (device, mount point as written, type); a missing field is empty.
struct MountLine {
  std::string_view device;
  std::string_view mount_point;
  std::string_view type;
};
[[nodiscard]] MountLine split_mount_line(std::string_view line);

// Undoes the kernel's octal escapes: "\134" to a backslash, then "\040" to a blank, "\011" to a tab and "\012" to
// a line feed, each replacement running over the whole result of the one before.
[[nodiscard]] std::string unescape_mount_point(std::string_view escaped);

// Whether a line is left out by its type, its mount point (escapes undone) or its device.
[[nodiscard]] bool is_dropped_mount(std::string_view device, std::string_view mount_point, std::string_view type);

// The table's entries (sizes 0) and, for every kept line in table order, the index of the entry whose sizes that
// line queries. A line repeats an earlier one when it has the same device and type and its mount point the same
// path components (repeated slashes, a trailing slash and "." components other than a leading one make no
// difference); it queries the earlier entry again.
struct MountTable {
  std::vector<MountEntry> entries;
  std::vector<std::size_t> queries;
};
[[nodiscard]] MountTable parse_mount_table(std::string_view text);

struct MountSizes {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// Sizes from statvfs figures: fragment size times block counts, saturating at the largest u64; nullopt when the
// total is 0.
[[nodiscard]] std::optional<MountSizes> sizes_from_blocks(std::uint64_t fragment_size, std::uint64_t blocks,
                                                          std::uint64_t available_blocks);

// statvfs on the mount point, retried while interrupted; nullopt when it gives no answer.
[[nodiscard]] std::optional<MountSizes> query_mount_sizes(const std::string& mount_point);

}  // namespace vardek::platform
