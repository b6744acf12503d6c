#pragma once

// The pure steps of sensor discovery and reading, for their tests.

#include <string>
#include <string_view>

#include "collectors/temps.hpp"

namespace vardek::collectors {

// Whether a device entry's name (as text) is a temperature input: "temp" at the start, "_input" at the end.
[[nodiscard]] bool is_temperature_input(std::string_view name);
// The label file's name: every "_input" replaced by "_label", left to right.
[[nodiscard]] std::string label_name_for(std::string_view input_name);
// Millidegrees as text to degrees Celsius; the number reader's error as it stands on failure.
[[nodiscard]] Result<float> parse_temperature(std::string_view text);

}  // namespace vardek::collectors
