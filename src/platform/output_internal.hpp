#pragma once

// The line writer of standard output with its bound on a stalled stream as a parameter, for its tests.

#include <chrono>
#include <string_view>

#include "platform/output.hpp"

namespace vardek::platform {

// write_stdout_line, giving a begun line up once standard output has taken none of it for `give_up_after`.
void write_stdout_line(std::string_view line, std::chrono::milliseconds give_up_after);

}  // namespace vardek::platform
