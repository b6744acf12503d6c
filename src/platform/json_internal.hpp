#pragma once

// The float text of the JSON writer on its own, for its tests.

#include <string>

#include "platform/json.hpp"

namespace vardek::platform {

// What write_optional_f32 writes for `value`: null when it is not finite.
[[nodiscard]] std::string format_f32(float value);

}  // namespace vardek::platform
