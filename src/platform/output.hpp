#pragma once

#include <string_view>

namespace vardek::platform {

// Write `line` and a line feed to standard output / standard error as one whole line, from any thread: lines of
// different threads never mix, and each reaches its stream at once (no buffering until exit), also into a file or
// pipe. A line that cannot be written is dropped.
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

}  // namespace vardek::platform
