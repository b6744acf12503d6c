#pragma once

#include <string_view>

namespace vardek::platform {

// Opens /dev/null onto each of standard input, output and error that is closed, so that no descriptor opened later
// (a socket, a file) can take its number and be written to as a standard stream. To be called before anything else.
void open_closed_standard_streams();

// Write `line` and a line feed to standard output / standard error as one whole line, from any thread: lines of
// different threads never mix, and each reaches its stream at once (no buffering until exit), also into a file or
// pipe. A line goes out whole or not at all: one the stream takes none of now (non-blocking and full) or that fails
// is dropped. A line the stream has taken part of is finished before the call returns, waiting for the stream to
// take the rest as a blocking stream would; nothing is kept for later. The two streams have a lock each, so a stalled
// standard output does not hold up standard error, and share one when they are the same file.
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

}  // namespace vardek::platform
