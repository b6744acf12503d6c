#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.hpp"

namespace vardek::platform {
namespace {

constexpr std::size_t read_chunk = 16 * 1024;

Result<FileDescriptor> open_at(int directory, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(directory, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  return FileDescriptor(fd);
}

Result<FileDescriptor> open_for_reading(const char* path) { return open_at(AT_FDCWD, path, O_RDONLY); }

// Appends up to `read_chunk` bytes to `buffer`; the number read, 0 at the end of the file. Read on the stack and
// appended, so that a small file costs no zero-filled chunk and its string stays its own size. With `offset` the
// read is a pread from there, which moves the offset on; without, a read from the descriptor's own position.
Result<std::size_t> read_some(int fd, std::uint64_t* offset, std::string& buffer) {
  char chunk[read_chunk];
  ssize_t count;
  do {
    count = offset != nullptr ? ::pread(fd, chunk, read_chunk, static_cast<off_t>(*offset))
                              : ::read(fd, chunk, read_chunk);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return fail(os_error(errno));
  buffer.append(chunk, static_cast<std::size_t>(count));
  if (offset != nullptr) *offset += static_cast<std::uint64_t>(count);
  return static_cast<std::size_t>(count);
}

// ---- the files a thread keeps open ----

// A thread reads two or three such files; the bound only keeps a mistaken caller from hoarding descriptors.
constexpr std::size_t kept_files_per_thread = 4;

struct KeptFile {
  std::string path;
  FileDescriptor file;
  dev_t device = 0;  // which file it is, to see whether the path still names it
  ino_t inode = 0;
};

struct KeptFiles {
  std::string directory;  // empty: the thread keeps nothing
  std::vector<KeptFile> files;
};

thread_local KeptFiles kept_files;

std::vector<KeptFile>::iterator find_kept(const char* path) {
  return std::ranges::find(kept_files.files, std::string_view(path), &KeptFile::path);
}

// Whether the calling thread reads `path` through a kept descriptor: one it holds, or one it may still open.
bool reads_through_kept(const char* path) {
  if (kept_files.directory.empty() || !std::string_view(path).starts_with(kept_files.directory)) return false;
  return kept_files.files.size() < kept_files_per_thread || find_kept(path) != kept_files.files.end();
}

// The kept descriptor for `path` (reads_through_kept holds), opened now when the thread holds none yet, or when the
// path names another file than the one held (something was mounted over it, say): what is read is always what
// opening the path would give. Looking the path up costs far less than opening and closing the file.
Result<int> kept_descriptor(const char* path) {
  if (const auto held = find_kept(path); held != kept_files.files.end()) {
    struct stat named {};
    const bool same = ::stat(path, &named) == 0 && named.st_dev == held->device && named.st_ino == held->inode;
    if (same) return held->file.fd;
    kept_files.files.erase(held);
  }
  auto file = open_for_reading(path);
  if (!file) return fail(std::move(file.error()));
  struct stat opened {};
  if (::fstat(file->fd, &opened) != 0) return fail(os_error(errno));
  const int fd = file->fd;
  kept_files.files.push_back(KeptFile{path, std::move(*file), opened.st_dev, opened.st_ino});
  return fd;
}

void drop_kept(int fd) {
  std::erase_if(kept_files.files, [fd](const KeptFile& kept) { return kept.file.fd == fd; });
}

// Reads through a kept descriptor, dropping it when the read fails.
Result<std::size_t> read_some_kept(int fd, std::uint64_t& offset, std::string& buffer) {
  auto count = read_some(fd, &offset, buffer);
  if (!count) drop_kept(fd);
  return count;
}

Result<std::string> read_to_end(const FileDescriptor& file) {
  std::string content;
  for (;;) {
    auto count = read_some(file.fd, nullptr, content);
    if (!count) return fail(std::move(count.error()));
    if (*count == 0) return content;
  }
}

}  // namespace

void keep_files_open_under(std::string_view directory) { kept_files.directory = directory; }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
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
  if (reads_through_kept(path)) {
    auto fd = kept_descriptor(path);
    if (!fd) return fail(std::move(fd.error()));
    std::string content;
    std::uint64_t offset = 0;
    for (;;) {
      auto count = read_some_kept(*fd, offset, content);
      if (!count) return fail(std::move(count.error()));
      if (*count == 0) return content;
    }
  }
  auto file = open_for_reading(path);
  if (!file) return fail(std::move(file.error()));
  return read_to_end(*file);
}

Result<std::string> read_text_file(const std::filesystem::path& path) { return read_text_file(path.c_str()); }

Result<std::string> read_text_file(const char* path) {
  auto content = read_file_bytes(path);
  if (content && !is_valid_utf8(*content)) return fail(invalid_utf8());
  return content;
}

Result<FileDescriptor> open_directory(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY);
}

Result<std::string> read_text_file_at(const FileDescriptor& directory, const char* relative) {
  auto file = open_at(directory.fd, relative, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  auto content = read_to_end(*file);
  if (content && !is_valid_utf8(*content)) return fail(invalid_utf8());
  return content;
}

Result<LineReader> open_lines(const std::filesystem::path& path) {
  LineReader reader;
  if (reads_through_kept(path.c_str())) {
    auto fd = kept_descriptor(path.c_str());
    if (!fd) return fail(std::move(fd.error()));
    reader.kept = *fd;
    return reader;
  }
  auto file = open_for_reading(path.c_str());
  if (!file) return fail(std::move(file.error()));
  reader.file = std::move(*file);
  return reader;
}

Result<std::optional<std::string_view>> read_line(LineReader& reader) {
  std::size_t search_from = reader.start;
  for (;;) {
    const std::size_t newline = reader.buffer.find('\n', search_from);
    std::string_view line;
    if (newline != std::string::npos) {
      line = std::string_view(reader.buffer).substr(reader.start, newline - reader.start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      reader.start = newline + 1;
    } else if (reader.end_of_file) {
      if (reader.start >= reader.buffer.size()) return std::optional<std::string_view>();
      line = std::string_view(reader.buffer).substr(reader.start);
      reader.start = reader.buffer.size();
    } else {
      // Keep only the unfinished line, then read more. What was searched holds no line feed, so a long line is
      // searched once, not once per read.
      search_from = reader.buffer.size() - reader.start;
      reader.buffer.erase(0, reader.start);
      reader.start = 0;
      auto count = reader.kept >= 0 ? read_some_kept(reader.kept, reader.offset, reader.buffer)
                                    : read_some(reader.file.fd, nullptr, reader.buffer);
      if (!count) {
        reader.kept = -1;  // dropped: its number may soon name another file
        return fail(std::move(count.error()));
      }
      if (*count == 0) reader.end_of_file = true;
      continue;
    }
    if (!is_valid_utf8(line)) return fail(invalid_utf8());
    return std::optional<std::string_view>(line);
  }
}

Result<std::vector<std::string>> list_directory(const std::filesystem::path& path) {
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return fail(os_error(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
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
