/*
 * Tests the pieces of the temperature collector. They cover which hwmon file names are temperature
 * inputs and which label file goes with each, how a reading in millidegrees becomes degrees, how
 * file and parse failures are wrapped, and how discover_sensors walks each device folder under an
 * hwmon directory. Discovery reports skipped devices on standard error, so those tests capture
 * stderr along with the result and compare it exactly. Most tests build hwmon-like trees in
 * temporary directories, and the last one reads the host's /sys/class/hwmon.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "collectors/temps_internal.hpp"
#include "platform/numbers.hpp"
#include "support/fixture.hpp"

namespace vardek::collectors {
namespace {

using platform::ErrorCategory;
using vardek::testing::TempDir;

// Each line discovery writes for a skipped device starts with this prefix, followed by the error
// text.
const std::string name_prefix = sensor_name_error_prefix;

// What discovery printed on standard error, with its result.
struct Discovery {
  Result<std::vector<Sensor>> sensors;
  std::string stderr_text;
};

Discovery discover_capturing_stderr(const std::filesystem::path& hwmon) {
  ::testing::internal::CaptureStderr();
  auto sensors = discover_sensors(hwmon);
  return {std::move(sensors), ::testing::internal::GetCapturedStderr()};
}

const Sensor* find_sensor(const std::vector<Sensor>& sensors, const std::filesystem::path& path) {
  const auto found = std::find_if(sensors.begin(), sensors.end(), [&](const Sensor& s) { return s.path == path; });
  return found == sensors.end() ? nullptr : &*found;
}

TEST(IsTemperatureInput, NeedsTheTempPrefixAndTheInputSuffix) {
  // A name counts when it starts with "temp" and ends with "_input", whatever lies between, even
  // nothing; the check is case-sensitive and exact at both ends, so a trailing blank fails it.
  for (const char* name : {"temp1_input", "temp_input", "temp1_input_input", "temp12_crit_input", "temp\uFFFD_input"}) {
    EXPECT_TRUE(is_temperature_input(name)) << name;
  }
  for (const char* name : {"temp1_max", "temp1_label", "temp1_crit_alarm", "in0_input", "fan1_input", "Temp1_input",
                           "temp1_INPUT", "temp1_input ", "tem_input", "temp", "_input", ""}) {
    EXPECT_FALSE(is_temperature_input(name)) << name;
  }
}

TEST(LabelNameFor, ReplacesEveryInputFromTheLeft) {
  EXPECT_EQ(label_name_for("temp1_input"), "temp1_label");
  EXPECT_EQ(label_name_for("temp_input"), "temp_label");
  EXPECT_EQ(label_name_for("temp1_input_input"), "temp1_label_label");
  // Each "_input" becomes "_label", scanning from the left, while a bare "input" stays:
  // temp_inputinput_input becomes temp_labelinput_label.
  EXPECT_EQ(label_name_for("temp_inputinput_input"), "temp_labelinput_label");
}

TEST(ParseTemperature, TurnsMillidegreesIntoDegrees) {
  // The text is trimmed, read as a float and divided by 1000, so " +2e3" reads as 2000 and gives 2
  // degrees, and "41.5" gives 0.0415.
  const std::vector<std::pair<std::string, float>> cases = {
      {"45000\n", 45.0f}, {"-1500", -1.5f}, {"41.5", 41.5f / 1000.0f}, {" \t+2e3\r\n", 2.0f}, {"0", 0.0f},
  };
  for (const auto& [text, degrees] : cases) {
    const auto value = parse_temperature(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(*value, degrees) << text;
  }
  EXPECT_EQ(*parse_temperature("41.5"), 0.0415f);
  // NaN and infinities parse like any other float and are not rejected.
  EXPECT_TRUE(std::isnan(*parse_temperature("nan\n")));
  EXPECT_EQ(*parse_temperature("-Infinity"), -INFINITY);
}

TEST(ParseTemperature, RejectsWhatIsNotANumber) {
  // Empty or blank text gets the empty message; any other text that is not a plain decimal float,
  // hex and trailing units included, gets the invalid message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", platform::float_empty_message},       {" \n", platform::float_empty_message},
      {"abc", platform::float_invalid_message},  {"45 000", platform::float_invalid_message},
      {"0x10", platform::float_invalid_message}, {"45000mC", platform::float_invalid_message},
  };
  for (const auto& [text, message] : cases) {
    const auto value = parse_temperature(text);
    ASSERT_FALSE(value.has_value()) << text;
    // Parse errors come back with category other and no wrapping.
    EXPECT_EQ(value.error().category, ErrorCategory::other) << text;
    EXPECT_EQ(platform::error_text(value.error()), message) << text;
  }
}

TEST(ReadTemperature, ReadsTheInputFile) {
  const TempDir dir;
  EXPECT_EQ(*read_temperature(dir.write("temp1_input", "45000\n")), 45.0f);
  EXPECT_EQ(*read_temperature(dir.write("temp2_input", "-1500\n")), -1.5f);
}

TEST(ReadTemperature, WrapsTheUnderlyingError) {
  const TempDir dir;
  struct Case {
    std::filesystem::path path;
    ErrorCategory inner;
    std::string text;
  };
  // A missing file, bad UTF-8, empty text and text that is not a number each fail at a different
  // step. The outer error is always other, and the inner category tells which step failed.
  const std::vector<Case> cases = {
      {dir.path / "missing", ErrorCategory::os, "No such file or directory (os error 2)"},
      {dir.write("bad", "45\xff"), ErrorCategory::invalid_data, platform::utf8_error_message},
      {dir.write("empty", ""), ErrorCategory::other, platform::float_empty_message},
      {dir.write("text", "abc\n"), ErrorCategory::other, platform::float_invalid_message},
  };
  for (const Case& c : cases) {
    const auto value = read_temperature(c.path);
    ASSERT_FALSE(value.has_value()) << c.path;
    EXPECT_EQ(value.error().category, ErrorCategory::other) << c.path;
    ASSERT_NE(value.error().cause, nullptr) << c.path;
    EXPECT_EQ(value.error().cause->category, c.inner) << c.path;
    // The text of the whole error is the inner error's text, so the underlying reason is what gets
    // shown.
    EXPECT_EQ(platform::error_text(value.error()), c.text) << c.path;
  }
}

TEST(DiscoverSensors, FindsEveryInputWithItsLabel) {
  const TempDir dir;
  const auto device = dir.path / "hwmon0";
  dir.write("hwmon0/name", "my  chip\n");
  dir.write("hwmon0/temp1_input", "45000\n");
  dir.write("hwmon0/temp1_label", "  Package id 0\n");
  dir.write("hwmon0/temp2_input", "1000\n");  // no label file
  dir.write("hwmon0/temp3_input", "1000\n");
  dir.write("hwmon0/temp3_label", "");  // empty label
  dir.write("hwmon0/temp4_input", "1000\n");
  dir.write("hwmon0/temp4_label", " \t\n");  // only white space
  dir.write("hwmon0/temp5_input", "1000\n");
  dir.write("hwmon0/temp5_label", "\xff\n");  // unreadable as text
  dir.write("hwmon0/temp_input", "1000\n");
  dir.write("hwmon0/temp_label", "bare\n");
  dir.write("hwmon0/temp1_input_input", "1000\n");
  dir.write("hwmon0/temp1_label_label", "double\n");
  dir.make_dir("hwmon0/temp6_input");  // the kind of entry is not tested
  for (const char* other : {"temp1_max", "temp1_crit_alarm", "in0_input", "fan1_input", "Temp1_input"}) {
    dir.write(std::filesystem::path("hwmon0") / other, "1\n");
  }

  const auto [sensors, stderr_text] = discover_capturing_stderr(dir.path);
  ASSERT_TRUE(sensors.has_value()) << platform::error_text(sensors.error());
  EXPECT_EQ(stderr_text, "");
  // Labels are trimmed. A missing label, or one that is not valid text, becomes "unknown sensor",
  // while an empty or blank label stays empty.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"temp1_input", "Package id 0"},
      {"temp2_input", "unknown sensor"},
      {"temp3_input", ""},
      {"temp4_input", ""},
      {"temp5_input", "unknown sensor"},
      {"temp_input", "bare"},
      {"temp1_input_input", "double"},
      {"temp6_input", "unknown sensor"},
  };
  ASSERT_EQ(sensors->size(), expected.size());
  for (const auto& [input, label] : expected) {
    const Sensor* sensor = find_sensor(*sensors, device / input);
    ASSERT_NE(sensor, nullptr) << input;
    // The device name loses its newline but keeps the double space inside it.
    EXPECT_EQ(sensor->device, "my  chip") << input;
    EXPECT_EQ(sensor->label, label) << input;
    // Discovery only finds sensors; no value is read yet.
    EXPECT_FALSE(sensor->value.has_value()) << input;
  }

  // The device's entries in the order the file system lists them, not sorted.
  std::vector<std::filesystem::path> listed;
  // Discovery must keep the directory_iterator order, so the expected order is built the same way
  // instead of being written out.
  for (const auto& entry : std::filesystem::directory_iterator(device)) {
    if (is_temperature_input(entry.path().filename().string())) listed.push_back(entry.path());
  }
  std::vector<std::filesystem::path> found;
  for (const Sensor& sensor : *sensors) found.push_back(sensor.path);
  EXPECT_EQ(found, listed);
}

TEST(DiscoverSensors, KeepsTheListedPathAndNamesThatAreNotUtf8) {
  const TempDir dir;
  dir.make_dir("devices/chip");
  dir.write("devices/chip/name", "coretemp\n");
  dir.write("devices/chip/temp\xff_input", "1000\n");
  // The input's file name holds a byte that is not valid UTF-8, and its label is looked up under
  // the name converted to text, so the label file is written under that converted name.
  dir.write("devices/chip/temp\uFFFD_label", "lossy\n");  // found through the name made text
  dir.make_dir("hwmon");
  // hwmon3 is a symlink to the real device folder, and discovery follows it.
  std::filesystem::create_directory_symlink("../devices/chip", dir.path / "hwmon" / "hwmon3");

  const auto [sensors, stderr_text] = discover_capturing_stderr(dir.path / "hwmon");
  ASSERT_TRUE(sensors.has_value());
  ASSERT_EQ(sensors->size(), 1u);
  // The reported path goes through the symlink and keeps the raw byte, so reading it opens the
  // same file.
  EXPECT_EQ((*sensors)[0].path, dir.path / "hwmon" / "hwmon3" / "temp\xff_input");
  EXPECT_EQ((*sensors)[0].device, "coretemp");
  EXPECT_EQ((*sensors)[0].label, "lossy");
  EXPECT_EQ(*read_temperature((*sensors)[0].path), 1.0f);
}

TEST(DiscoverSensors, SkipsDevicesWhoseNameCannotBeReadWithALineEach) {
  const TempDir dir;
  dir.write("a/temp1_input", "1\n");  // no name file
  dir.write("b/name", "bad\xc3\n");
  dir.write("b/temp1_input", "1\n");
  // Reading c/name fails with Not a directory, which counts as a name that cannot be read.
  dir.write("c", "a file, not a device directory\n");
  dir.write("d/name", "quiet\n");  // a name but no inputs
  // e and f share a device name; both are kept and not merged.
  dir.write("e/name", "twin\n");
  dir.write("e/temp1_input", "1\n");
  dir.write("f/name", "twin\n");
  dir.write("f/temp1_input", "1\n");

  const auto [sensors, stderr_text] = discover_capturing_stderr(dir.path);
  ASSERT_TRUE(sensors.has_value()) << platform::error_text(sensors.error());
  ASSERT_EQ(sensors->size(), 2u);
  EXPECT_NE(find_sensor(*sensors, dir.path / "e" / "temp1_input"), nullptr);
  EXPECT_NE(find_sensor(*sensors, dir.path / "f" / "temp1_input"), nullptr);
  for (const Sensor& sensor : *sensors) EXPECT_EQ(sensor.device, "twin");

  // One line per skipped device, in listing order.
  std::vector<std::string> expected_lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    if (name == "a") expected_lines.push_back(name_prefix + "No such file or directory (os error 2)\n");
    if (name == "b") expected_lines.push_back(name_prefix + "stream did not contain valid UTF-8\n");
    if (name == "c") expected_lines.push_back(name_prefix + "Not a directory (os error 20)\n");
  }
  std::string expected;
  for (const std::string& line : expected_lines) expected += line;
  EXPECT_EQ(stderr_text, expected);
}

TEST(DiscoverSensors, MissingOrEmptyHwmonGivesNoSensors) {
  const TempDir dir;
  // A missing hwmon folder is treated like an empty one: success, no sensors, and nothing on
  // stderr.
  for (const auto& hwmon : {dir.path / "missing", dir.make_dir("empty")}) {
    const auto [sensors, stderr_text] = discover_capturing_stderr(hwmon);
    ASSERT_TRUE(sensors.has_value()) << hwmon;
    EXPECT_TRUE(sensors->empty()) << hwmon;
    EXPECT_EQ(stderr_text, "");
  }
}

TEST(DiscoverSensors, FailsWhenHwmonCannotBeListed) {
  const TempDir dir;
  // Only an hwmon path that exists but cannot be listed fails the whole call, and the OS error
  // code is kept.
  const auto [sensors, stderr_text] = discover_capturing_stderr(dir.write("hwmon", "not a directory\n"));
  ASSERT_FALSE(sensors.has_value());
  EXPECT_EQ(sensors.error().category, ErrorCategory::os);
  EXPECT_EQ(sensors.error().os_code, ENOTDIR);
  EXPECT_EQ(stderr_text, "");
}

TEST(DiscoverSensorsOnThisHost, SucceedsAndFindsNoSensorsWithoutHardwareMonitors) {
  const auto [sensors, stderr_text] = discover_capturing_stderr("/sys/class/hwmon");
  ASSERT_TRUE(sensors.has_value()) << platform::error_text(sensors.error());
  // On a host with hardware monitors the sensors depend on the hardware, so only their shape is
  // checked; without the folder the list must be empty.
  if (!std::filesystem::exists("/sys/class/hwmon")) {
    EXPECT_TRUE(sensors->empty());
    EXPECT_EQ(stderr_text, "");
  }
  for (const Sensor& sensor : *sensors) EXPECT_EQ(sensor.path.parent_path().parent_path(), "/sys/class/hwmon");
}

}  // namespace
}  // namespace vardek::collectors
