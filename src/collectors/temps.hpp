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

inline constexpr const char* sensor_name_error_prefix = "Не удалось прочитать имя устройства: ";
inline constexpr const char* unknown_sensor_label = "unknown sensor";

// Every temperature input of every device under `hwmon_path`, in listing order, values absent. The device is its
// "name" file trimmed, the label its "tempN_label" file trimmed, or unknown_sensor_label when that cannot be read.
// A device whose name cannot be read is skipped with a line on standard error: sensor_name_error_prefix and the
// error's text. A missing `hwmon_path` gives an empty list (hosts without hardware monitors); any other failure to
// list it or a device fails with the operating-system error.
[[nodiscard]] Result<std::vector<Sensor>> discover_sensors(
    const std::filesystem::path& hwmon_path = "/sys/class/hwmon");

// The reading of one input file in degrees Celsius. A failure wraps the read or number error (category other).
[[nodiscard]] Result<float> read_temperature(const std::filesystem::path& path);

void serialize(platform::JsonWriter& writer, const Sensor& sensor);
void serialize(platform::JsonWriter& writer, const std::vector<Sensor>& sensors);

}  // namespace vardek::collectors
