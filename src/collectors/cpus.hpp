#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace vardek::collectors {

using platform::Result;

// The processor description, read once at start-up.
struct CPUInfo {
  std::string model;
  std::size_t physical_cores = 0;
  std::size_t logical_cores = 0;
};

// One logical processor.
struct CoreStats {
  std::size_t id = 0;
  std::optional<float> usage;              // percent busy since the previous refresh
  std::optional<float> frequency_mhz;      // current frequency
  std::optional<float> max_frequency_mhz;  // maximum frequency
};

// The processor load: the whole processor and every core in ascending id. Copying it copies the core list.
struct CPUStats {
  std::optional<float> total_usage;
  std::vector<CoreStats> cores;
};

void serialize(platform::JsonWriter& writer, const CPUInfo& info);
void serialize(platform::JsonWriter& writer, const CoreStats& core);
void serialize(platform::JsonWriter& writer, const CPUStats& stats);

}  // namespace vardek::collectors
