#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardek::platform {

// One mounted file system of the mount table, with its sizes in bytes (0 and 0 while no size query answered).
struct MountEntry {
  std::string device;
  std::string mount_point;  // escapes undone
  std::string type;
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // bytes available to unprivileged users
};

// The mounted file systems of `table`, in table order, without pseudo, network and runtime file systems, repeated
// lines merged, every entry's sizes queried. A table that cannot be read, or is not valid UTF-8 as a whole, gives an
// empty list.
// Built once (a default argument is built anew at every call), never destroyed (the storage thread goes on reading
// it while the process exits).
[[nodiscard]] const std::filesystem::path& proc_mounts_path();

[[nodiscard]] std::vector<MountEntry> list_mounts(const std::filesystem::path& table = proc_mounts_path());

// The pure steps of list_mounts, each over text.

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

// Whether two mount points name the same path component by component: repeated slashes, a trailing slash and
// "." components other than a leading one make no difference.
[[nodiscard]] bool same_mount_point(std::string_view a, std::string_view b);

// The table's entries (sizes 0) and, for every kept line in table order, the index of the entry whose sizes that
// line queries; a repeated line queries its earlier entry again.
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
