#include "collectors/storage.hpp"

#include "platform/mounts.hpp"

namespace vardek::collectors {

using platform::JsonWriter;

Result<std::vector<DiskStats>> collect_disk_info(const std::filesystem::path& table) {
  std::vector<DiskStats> disks;
  for (platform::MountEntry& entry : platform::list_mounts(table)) {
    if (entry.total == 0) continue;
    disks.push_back(DiskStats{std::move(entry.mount_point), entry.total, entry.available});
  }
  return disks;
}

void serialize(JsonWriter& writer, const DiskStats& disk) {
  platform::write_raw(writer, "{");
  platform::write_key(writer, "mount_point");
  platform::write_string(writer, disk.mount_point);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "total");
  platform::write_u64(writer, disk.total);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "available");
  platform::write_u64(writer, disk.available);
  platform::write_raw(writer, "}");
}

void serialize(JsonWriter& writer, const std::vector<DiskStats>& disks) {
  platform::write_array(writer, disks, [](JsonWriter& w, const DiskStats& disk) { serialize(w, disk); });
}

}  // namespace vardek::collectors
