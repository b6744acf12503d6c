#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace vardek::collectors {

using platform::Result;

// One mounted file system.
struct DiskStats {
  std::string mount_point;
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // bytes available to unprivileged users
};

void serialize(platform::JsonWriter& writer, const DiskStats& disk);
void serialize(platform::JsonWriter& writer, const std::vector<DiskStats>& disks);

}  // namespace vardek::collectors
