#pragma once

#include <chrono>
#include <string_view>

namespace vardek::platform {

// Opens /dev/null onto each of standard input, output and error that is closed, so that no descriptor opened later
// (a socket, a file) can take its number and be written to as a standard stream. To be called before anything else.
void open_closed_standard_streams();

// Write `line` and a line feed to standard output / standard error as one whole line, from any thread: lines of
// different threads never mix, and each reaches its stream at once (no buffering until exit), also into a file or
// pipe. A line goes out whole or not at all: one that cannot be written now is dropped. A non-blocking stream that
// takes only part of a line gets the rest before any later line, which is dropped until then.
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

// Waits at most `bound` for the streams to take the rest of a line they took only in part; for the end of the process.
void finish_unfinished_lines(std::chrono::milliseconds bound);

}  // namespace vardek::platform
