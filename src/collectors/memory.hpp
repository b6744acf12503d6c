#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace vardek::collectors {

using platform::Result;

// The memory totals in bytes. The second field is spelled "availible", as its JSON key is.
struct MemStats {
  std::uint64_t total = 0;
  std::uint64_t availible = 0;
};

// "/proc/meminfo", built once and never destroyed (platform::never_destroyed_path).
[[nodiscard]] const std::filesystem::path& proc_meminfo_path();

inline constexpr const char* memory_missing_message = "Не найдены MemTotal или MemAvailable";
// The prefix of the message for a figure that cannot be read; the number reader's message follows.
inline constexpr const char* memory_malformed_prefix = "Некорректное значение ";

// MemTotal and MemAvailable of `meminfo` in bytes. Reading stops on the line where the second becomes known; a
// figure of 0 counts as not known yet. A malformed figure of a line that begins with its key fails with invalid
// data: memory_malformed_prefix, the key, ": " and the number reader's message; a file without both figures fails
// with memory_missing_message.
[[nodiscard]] Result<MemStats> get_memory(const std::filesystem::path& meminfo = proc_meminfo_path());

void serialize(platform::JsonWriter& writer, const MemStats& memory);

}  // namespace vardek::collectors
