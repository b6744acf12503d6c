#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Every temperature input of every device under `hwmon_path`, in listing order, values absent. A device whose
// name cannot be read is skipped with a line on standard error. A missing `hwmon_path` gives an empty list (hosts
// without hardware monitors); any other failure to list it or a device fails with the operating-system error.
[[nodiscard]] Result<std::vector<Sensor>> discover_sensors(
    const std::filesystem::path& hwmon_path = "/sys/class/hwmon");

// The reading of one input file in degrees Celsius. A failure wraps the read or number error (category other).
[[nodiscard]] Result<float> read_temperature(const std::filesystem::path& path);

// The pure steps of discovery and reading.
inline constexpr const char* sensor_name_error_prefix = "Не удалось прочитать имя устройства: ";
inline constexpr const char* unknown_sensor_label = "unknown sensor";

// Whether a device entry's name (as text) is a temperature input: "temp" at the start, "_input" at the end.
[[nodiscard]] bool is_temperature_input(std::string_view name);
// The label file's name: every "_input" replaced by "_label", left to right.
[[nodiscard]] std::string label_name_for(std::string_view input_name);
// Millidegrees as text to degrees Celsius; the number reader's error as it stands on failure.
[[nodiscard]] Result<float> parse_temperature(std::string_view text);

void serialize(platform::JsonWriter& writer, const Sensor& sensor);
void serialize(platform::JsonWriter& writer, const std::vector<Sensor>& sensors);

}  // namespace vardek::collectors
