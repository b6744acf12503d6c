#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// "/proc/mounts", built once and never destroyed (never_destroyed_path).
[[nodiscard]] const std::filesystem::path& proc_mounts_path();

// The mounted file systems of `table`, in table order, without pseudo, network and runtime file systems, repeated
// lines merged, every entry's sizes queried. A table that cannot be read, or is not valid UTF-8 as a whole, gives an
// empty list.
[[nodiscard]] std::vector<MountEntry> list_mounts(const std::filesystem::path& table = proc_mounts_path());

}  // namespace vardek::platform
