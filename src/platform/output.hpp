#pragma once

#include <string_view>

namespace vardek::platform {

// Opens /dev/null onto each of standard input, output and error that is closed, so that no descriptor opened later
// (a socket, a file) can take its number and be written to as a standard stream. To be called before anything else.
void open_closed_standard_streams();

// Write `line` and a line feed to standard output / standard error as one whole line, from any thread: lines of
// different threads never mix, and each reaches its stream at once (no buffering until exit), also into a file or
// pipe. A line the stream takes none of now (non-blocking and full), or whose write fails, is dropped whole at once.
// A line the stream has taken part of is waited on for the rest as long as the stream keeps taking bytes: a blocking
// stream makes the writer wait as long as it blocks, while on a non-blocking one the line is given up, left cut,
// once the stream has taken none of it for 1 s (a write failing part-way leaves it cut as well). The next line
// written to that stream first writes the line feed that ends the cut one, so no line is ever glued to another.
// The two streams have a lock each, so a stalled standard output does not hold up standard error, and share one when
// they are the same file.
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

}  // namespace vardek::platform
