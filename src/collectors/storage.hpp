#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/mounts.hpp"

namespace vardek::collectors {

using platform::Result;

// One mounted file system.
struct DiskStats {
  std::string mount_point;
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // bytes available to unprivileged users
};

// One record per mounted file system that reports a size, in mount-table order. Never fails: a table that cannot
// be read gives an empty list, a file system whose size query gets no answer is left out.
[[nodiscard]] Result<std::vector<DiskStats>> collect_disk_info(
    const std::filesystem::path& table = platform::proc_mounts_path());

void serialize(platform::JsonWriter& writer, const DiskStats& disk);
void serialize(platform::JsonWriter& writer, const std::vector<DiskStats>& disks);

}  // namespace vardek::collectors
