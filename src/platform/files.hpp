#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vardek::platform {

// A string literal as a template argument, so that each literal names its own instance.
template <std::size_t size>
struct PathLiteral {
  char text[size];
  consteval PathLiteral(const char (&literal)[size]) { std::copy_n(literal, size, text); }
};

// The path `literal`, built once (a default argument is built anew at every call) and leaked on purpose: never
// destroyed, it stays valid for the detached refresh threads that go on reading it while the process exits.
template <PathLiteral literal>
[[nodiscard]] const std::filesystem::path& never_destroyed_path() {
  static const auto* const path = new std::filesystem::path(literal.text);
  return *path;
}

// An open file descriptor, closed when the owner goes. Move-only.
struct FileDescriptor {
  int fd = -1;

  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
};

// Reads a file whole; it must be valid UTF-8 (else invalid data, "stream did not contain valid UTF-8").
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);
[[nodiscard]] Result<std::string> read_text_file(const char* path);
// Reads a file whole as raw bytes.
[[nodiscard]] Result<std::string> read_file_bytes(const std::filesystem::path& path);
[[nodiscard]] Result<std::string> read_file_bytes(const char* path);

// A directory opened only to name the files in it (O_PATH): opening files relative to it spares walking the
// directory's own path again for each of them. Closed with the record.
struct Directory {
  FileDescriptor file;
};

[[nodiscard]] Result<Directory> open_directory(const std::filesystem::path& path);
// read_text_file of the file at `relative` below `directory`.
[[nodiscard]] Result<std::string> read_text_file_at(const Directory& directory, const char* relative);

// Reads a text file line by line. Each line is checked for UTF-8 only when it is read, so a reader that stops
// early never looks at the rest. A line ends at LF; the LF and a CR right before it are not part of the line;
// a last line without LF counts.
struct LineReader {
  FileDescriptor file;    // the file, closed with the reader
  std::string buffer;     // bytes read but not yet handed out as lines
  std::size_t start = 0;  // where the next line begins in `buffer`
  bool end_of_file = false;
};

[[nodiscard]] Result<LineReader> open_lines(const std::filesystem::path& path);
// The next line, valid only until the next call; nullopt at the end of the file.
[[nodiscard]] Result<std::optional<std::string_view>> read_line(LineReader& reader);

// The entries of a directory in the file system's own order, without "." and "..", as raw names.
[[nodiscard]] Result<std::vector<std::string>> list_directory(const std::filesystem::path& path);

}  // namespace vardek::platform
