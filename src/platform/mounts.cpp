/*
 * Reads a mount table's text, keeps the file systems worth reporting, merges repeated lines and
 * fills in each kept entry's sizes. parse_mount_table takes each line, splits off its first three
 * fields, undoes the mount point's escapes and drops the line by type, mount point or device. A
 * map keyed by normalized path, device and type gives each distinct mount one entry, and `queries`
 * records for each kept line which entry it stands for. list_mounts then runs one statvfs query
 * per element of `queries`, in table order, so a repeated mount is queried again.
 */
#include "platform/mounts.hpp"
#include "platform/mounts_internal.hpp"

#include <array>
#include <cerrno>
#include <map>
#include <tuple>

#include <sys/statvfs.h>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace vardek::platform {
namespace {

// Pseudo, read-only image, memory-backed, network and automounter file systems: none is a disk worth reporting,
// and a size query on a network or automounted path may hang.
constexpr std::array<std::string_view, 18> dropped_types = {
    "rootfs",  "sysfs",  "proc",      "devtmpfs", "cgroup", "cgroup2", "pstore", "squashfs", "rpc_pipefs",
    "iso9660", "devpts", "hugetlbfs", "mqueue",   "tmpfs",  "cifs",    "nfs",    "nfs4",     "autofs",
};

// The path's components joined by "/", with a leading "/" when it is rooted: two paths have the same components
// exactly when these texts are equal, since no component holds a "/".
std::string normalized_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::string result(rooted ? 1 : 0, '/');
  bool first = true;
  std::size_t start = 0;
  // `<=` lets the text after the last slash count as a component. Trace "/a//b/": the empty
  // components are skipped and "a" and "b" are joined, giving "/a/b". An empty path gives "".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    // A "." counts only as the very first component of a relative path ("./a" is not "a").
    const bool leading_dot = component == "." && !rooted && start == 0;
    // Empty components (repeated or trailing slashes) and non-leading "." are skipped; ".." is
    // kept as written, so "a/../b" and "b" stay different.
    if (!component.empty() && (component != "." || leading_dot)) {
      if (!first) result += '/';
      result.append(component);
      first = false;
    }
    start = end + 1;
  }
  return result;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  // `__builtin_mul_overflow` reports whether the true product exceeds 64 bits. In that case the
  // size is clamped to UINT64_MAX instead of wrapping to a small number.
  if (__builtin_mul_overflow(a, b, &product)) return UINT64_MAX;
  return product;
}

}  // namespace

MountLine split_mount_line(std::string_view line) {
  MountLine fields;
  std::string_view rest = line;
  fields.device = next_field(rest).value_or(std::string_view());
  fields.mount_point = next_field(rest).value_or(std::string_view());
  fields.type = next_field(rest).value_or(std::string_view());
  return fields;
}

std::string unescape_mount_point(std::string_view escaped) {
  std::string text = replace_all(escaped, "\\134", "\\");
  text = replace_all(text, "\\040", " ");
  text = replace_all(text, "\\011", "\t");
  return replace_all(text, "\\012", "\n");
}

bool is_dropped_mount(std::string_view device, std::string_view mount_point, std::string_view type) {
  for (const std::string_view dropped : dropped_types) {
    if (type == dropped) return true;
  }
  // These are plain text prefixes, not path components, so a mount point such as "/sysroot" is
  // dropped as well.
  if (mount_point.starts_with("/sys") || mount_point.starts_with("/proc")) return true;
  if (mount_point.starts_with("/run") && !mount_point.starts_with("/run/media")) return true;
  return device.starts_with("sunrpc");
}

MountTable parse_mount_table(std::string_view text) {
  MountTable table;
  // Maps a line's key to the index of its entry in `table.entries`.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> seen;
  std::string_view rest = text;
  while (const auto cut = cut_line(rest, true)) {
    rest.remove_prefix(cut->used);
    const MountLine fields = split_mount_line(cut->line);
    std::string mount_point = unescape_mount_point(fields.mount_point);
    if (is_dropped_mount(fields.device, mount_point, fields.type)) continue;
    auto key = std::make_tuple(normalized_path(mount_point), std::string(fields.device), std::string(fields.type));
    // try_emplace keeps the first index for a key. For example, "/mnt/x" and "/mnt//x/" with the
    // same device and type share entry 0, and `queries` becomes [0, 0].
    const auto [place, added] = seen.try_emplace(std::move(key), table.entries.size());
    if (added) {
      table.entries.push_back(
          MountEntry{std::string(fields.device), std::move(mount_point), std::string(fields.type), 0, 0});
    }
    table.queries.push_back(place->second);
  }
  return table;
}

std::optional<MountSizes> sizes_from_blocks(std::uint64_t fragment_size, std::uint64_t blocks,
                                            std::uint64_t available_blocks) {
  MountSizes sizes{saturating_product(fragment_size, blocks), saturating_product(fragment_size, available_blocks)};
  // A zero total counts as no answer, so the entry keeps 0 and 0.
  if (sizes.total == 0) return std::nullopt;
  return sizes;
}

std::optional<MountSizes> query_mount_sizes(const std::string& mount_point) {
  // A path with a NUL byte cannot be handed to the system.
  if (mount_point.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs figures {};
  int status;
  // statvfs is retried only when a signal interrupted it; any other failure gives nullopt.
  do {
    status = ::statvfs(mount_point.c_str(), &figures);
  } while (status != 0 && errno == EINTR);
  if (status != 0) return std::nullopt;
  return sizes_from_blocks(figures.f_frsize, figures.f_blocks, figures.f_bavail);
}

const std::filesystem::path& proc_mounts_path() { return never_destroyed_path<"/proc/mounts">(); }

std::vector<MountEntry> list_mounts(const std::filesystem::path& table) {
  const auto content = read_file_bytes(table);
  // One invalid byte anywhere in the table empties the whole result.
  if (!content || !is_valid_utf8(*content)) return {};
  MountTable parsed = parse_mount_table(*content);
  for (const std::size_t index : parsed.queries) {
    MountEntry& entry = parsed.entries[index];
    // A failed query leaves the entry's sizes as they were. For a repeated mount, that may be the
    // answer of an earlier query of the same entry.
    if (const auto sizes = query_mount_sizes(entry.mount_point)) {
      entry.total = sizes->total;
      entry.available = sizes->available;
    }
  }
  return std::move(parsed.entries);
}

}  // namespace vardek::platform
