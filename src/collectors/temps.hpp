#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace vardek::collectors {

using platform::Result;

// One temperature input of a hardware-monitor device.
struct Sensor {
  std::string device;
  std::string label;
  std::filesystem::path path;  // the input file; never written to JSON
  std::optional<float> value;  // degrees Celsius
};

void serialize(platform::JsonWriter& writer, const Sensor& sensor);
void serialize(platform::JsonWriter& writer, const std::vector<Sensor>& sensors);

}  // namespace vardek::collectors
