/*
 * Finds temperature sensors under a hwmon-style directory and reads their values. discover_sensors
 * lists each device directory, reads its name file, and appends one Sensor per temp*_input file.
 * Each sensor's label comes from the matching *_label file, and its value is left empty.
 * read_temperature reads one sensor's input file and converts millidegrees to degrees.
 */
#include "collectors/temps.hpp"
#include "collectors/temps_internal.hpp"

#include <cerrno>

#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/output.hpp"
#include "platform/text.hpp"

namespace vardek::collectors {

using platform::JsonWriter;

namespace {

constexpr std::string_view input_suffix = "_input";
constexpr std::string_view label_suffix = "_label";

std::string read_label(const std::filesystem::path& label_path) {
  const auto text = platform::read_text_file(label_path);
  // A missing or unreadable label does not fail discovery; the sensor gets unknown_sensor_label
  // instead.
  if (!text) return unknown_sensor_label;
  return std::string(platform::trim(*text));
}

// Appends a sensor for every temperature input in the device directory.
platform::Status discover_device_inputs(const std::filesystem::path& device_dir, const std::string& device,
                                        std::vector<Sensor>& sensors) {
  const auto entries = platform::list_directory(device_dir);
  if (!entries) return platform::fail(entries.error());
  for (const std::string& entry : *entries) {
    const std::string name = platform::to_text_lossy(entry);
    if (!is_temperature_input(name)) continue;
    // The path keeps the raw entry name; the value starts empty.
    sensors.push_back(Sensor{device, read_label(device_dir / label_name_for(name)), device_dir / entry, {}});
  }
  return {};
}

}  // namespace

bool is_temperature_input(std::string_view name) { return name.starts_with("temp") && name.ends_with(input_suffix); }

std::string label_name_for(std::string_view input_name) {
  // For example, "temp1_input" gives "temp1_label".
  return platform::replace_all(input_name, input_suffix, label_suffix);
}

Result<float> parse_temperature(std::string_view text) {
  const auto millidegrees = platform::parse_f32(platform::trim(text));
  if (!millidegrees) return platform::fail(millidegrees.error());
  // For example, "45000" becomes 45.0 degrees.
  return *millidegrees / 1000.0f;
}

Result<std::vector<Sensor>> discover_sensors(const std::filesystem::path& hwmon_path) {
  const auto devices = platform::list_directory(hwmon_path);
  if (!devices) {
    // A missing hwmon directory means no sensors, not an error; any other listing failure is
    // returned.
    if (devices.error().category == platform::ErrorCategory::os && devices.error().os_code == ENOENT) {
      return std::vector<Sensor>();
    }
    return platform::fail(devices.error());
  }
  std::vector<Sensor> sensors;
  for (const std::string& entry : *devices) {
    const std::filesystem::path device_dir = hwmon_path / entry;
    const auto name = platform::read_text_file(device_dir / "name");
    if (!name) {
      // A device without a readable name is reported on standard error and skipped, and the other
      // devices are still scanned.
      platform::write_stderr_line(sensor_name_error_prefix + platform::error_text(name.error()));
      continue;
    }
    const std::string device(platform::trim(*name));
    // A device directory that cannot be listed, however, fails the whole discovery.
    if (auto status = discover_device_inputs(device_dir, device, sensors); !status) {
      return platform::fail(std::move(status.error()));
    }
  }
  return sensors;
}

Result<float> read_temperature(const std::filesystem::path& path) {
  const auto text = platform::read_text_file(path);
  // Read and parse failures both pass through wrap_other before being returned.
  if (!text) return platform::fail(platform::wrap_other(text.error()));
  const auto degrees = parse_temperature(*text);
  if (!degrees) return platform::fail(platform::wrap_other(degrees.error()));
  return *degrees;
}

void serialize(JsonWriter& writer, const Sensor& sensor) {
  platform::begin_object(writer);
  platform::write_string_field(writer, "device", sensor.device);
  platform::write_string_field(writer, "label", sensor.label);
  platform::write_optional_f32_field(writer, "value", sensor.value);
  platform::end_object(writer);
}

void serialize(JsonWriter& writer, const std::vector<Sensor>& sensors) {
  platform::write_array(writer, sensors, [](JsonWriter& w, const Sensor& sensor) { serialize(w, sensor); });
}

}  // namespace vardek::collectors
