/*
 * Turns the mount table into DiskStats records, in table order, and writes them as a JSON array.
 */
#include "collectors/storage.hpp"

#include "platform/mounts.hpp"

namespace vardek::collectors {

using platform::JsonWriter;

Result<std::vector<DiskStats>> collect_disk_info(const std::filesystem::path& table) {
  std::vector<DiskStats> disks;
  for (platform::MountEntry& entry : platform::list_mounts(table)) {
    // File systems reporting a total of zero are left out of the list.
    if (entry.total == 0) continue;
    // The mount point is moved out of the entry, which is not used again after this line.
    disks.push_back(DiskStats{std::move(entry.mount_point), entry.total, entry.available});
  }
  return disks;
}

void serialize(JsonWriter& writer, const DiskStats& disk) {
  platform::begin_object(writer);
  platform::write_string_field(writer, "mount_point", disk.mount_point);
  platform::write_u64_field(writer, "total", disk.total);
  platform::write_u64_field(writer, "available", disk.available);
  platform::end_object(writer);
}

void serialize(JsonWriter& writer, const std::vector<DiskStats>& disks) {
  platform::write_array(writer, disks, [](JsonWriter& w, const DiskStats& disk) { serialize(w, disk); });
}

}  // namespace vardek::collectors
