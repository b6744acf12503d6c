/*
 * Reads files and directories through POSIX calls and returns each outcome as a Result that
 * carries the system's error number. Every open goes through open_at, which adds close-on-exec and
 * retries on EINTR, and each descriptor is owned by a FileDescriptor that closes it. Whole-file
 * reads call read_some until it returns zero, and the text variants then check UTF-8 over all the
 * content. LineReader instead keeps a buffer of unread bytes, reads more only when no complete
 * line is left, and checks each line as it hands it out.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/text.hpp"

namespace vardek::platform {
namespace {

// 16 KiB, placed on the stack of read_some on each call.
constexpr std::size_t read_chunk = 16 * 1024;

Result<FileDescriptor> open_at(int directory, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(directory, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // errno is read straight after the failing call, before anything else can change it.
  if (fd < 0) return fail(os_error(errno));
  return FileDescriptor(fd);
}

// Appends up to `read_chunk` bytes to `buffer`; the number read, 0 at the end of the file. Read on the stack and
// appended, so that a small file costs no zero-filled chunk and its string stays its own size.
Result<std::size_t> read_some(int fd, std::string& buffer) {
  char chunk[read_chunk];
  ssize_t count;
  do {
    count = ::read(fd, chunk, read_chunk);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return fail(os_error(errno));
  buffer.append(chunk, static_cast<std::size_t>(count));
  return static_cast<std::size_t>(count);
}

// Everything the file holds, read to its end.
Result<std::string> read_to_end(int fd) {
  std::string content;
  for (;;) {
    auto count = read_some(fd, content);
    if (!count) return fail(std::move(count.error()));
    // An empty file gives an empty string after a single read.
    if (*count == 0) return content;
  }
}

Result<std::string> checked_as_text(Result<std::string> content) {
  // A failed read passes through unchanged; only successful content is checked.
  if (content && !is_valid_utf8(*content)) return fail(invalid_utf8());
  return content;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, a self-move would close the descriptor and leave the owner holding -1.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) { return read_file_bytes(path.c_str()); }

Result<std::string> read_file_bytes(const char* path) {
  auto file = open_at(AT_FDCWD, path, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  return read_to_end(file->fd);
}

Result<std::string> read_text_file(const std::filesystem::path& path) { return read_text_file(path.c_str()); }

Result<std::string> read_text_file(const char* path) { return checked_as_text(read_file_bytes(path)); }

Result<Directory> open_directory(const std::filesystem::path& path) {
  // O_DIRECTORY makes the open fail for anything that is not a directory, so later relative opens
  // always start from a directory.
  auto opened = open_at(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY);
  if (!opened) return fail(std::move(opened.error()));
  return Directory{std::move(*opened)};
}

Result<std::string> read_text_file_at(const Directory& directory, const char* relative) {
  // The path is resolved against the directory's descriptor, not the current working directory.
  auto file = open_at(directory.file.fd, relative, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  return checked_as_text(read_to_end(file->fd));
}

Result<LineReader> open_lines(const std::filesystem::path& path) {
  auto file = open_at(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  LineReader reader;
  reader.file = std::move(*file);
  return reader;
}

Result<std::optional<std::string_view>> read_line(LineReader& reader) {
  std::size_t searched = 0;
  for (;;) {
    const std::string_view rest = std::string_view(reader.buffer).substr(reader.start);
    if (const auto cut = cut_line(rest, reader.end_of_file, searched)) {
      // start moves past the line before the check below, so a line that fails UTF-8 is skipped by
      // the next call instead of being reported again.
      reader.start += cut->used;
      if (!is_valid_utf8(cut->line)) return fail(invalid_utf8());
      return std::optional<std::string_view>(cut->line);
    }
    // Once the file is used up and no line is left, every later call also returns nullopt.
    if (reader.end_of_file) return std::optional<std::string_view>();
    // Keep only the unfinished line, then read more. What was searched holds no line feed, so a long line is
    // searched once, not once per read.
    searched = rest.size();
    // Erasing the handed-out prefix ends the views returned earlier, which is why a line is valid
    // only until the next call.
    reader.buffer.erase(0, reader.start);
    reader.start = 0;
    auto count = read_some(reader.file.fd, reader.buffer);
    if (!count) return fail(std::move(count.error()));
    // The loop runs once more, so a last line without LF is cut now that end_of_file is set.
    if (*count == 0) reader.end_of_file = true;
  }
}

Result<std::vector<std::string>> list_directory(const std::filesystem::path& path) {
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return fail(os_error(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      // Saved before closedir, which may set errno itself.
      const int code = errno;
      ::closedir(directory);
      if (code != 0) return fail(os_error(code));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

}  // namespace vardek::platform
