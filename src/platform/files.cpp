#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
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

// ---- what a thread keeps open ----
//
// In the trees the kernel makes, /proc and /sys, nobody can rename or replace an entry: a path comes to name another
// file or directory only when something is mounted over it. So a thread keeping their descriptors watches its mount
// table, which the kernel flags through poll on /proc/thread-self/mounts, and drops them all when it changes.

constexpr std::string_view kept_files_tree = "/proc/";
constexpr std::string_view kept_directories_tree = "/sys/";
// A thread reads two or three of them; the bound only keeps a mistaken caller from hoarding descriptors.
constexpr std::size_t kept_per_thread = 4;

struct Kept {
  std::string path;
  FileDescriptor file;  // closed: the path names a file of another file system (mounted over it), read as usual
};

struct KeptDescriptors {
  FileDescriptor mount_watch;  // open: the thread keeps descriptors
  std::vector<Kept> kept;
  std::uint64_t drops = 0;  // how often kept descriptors were closed, so a line reader can tell its own went
};

thread_local KeptDescriptors kept_descriptors;

std::vector<Kept>::iterator find_kept(const char* path) {
  return std::ranges::find(kept_descriptors.kept, std::string_view(path), &Kept::path);
}

// Whether the calling thread opens `path`, of `tree`, through a kept descriptor: one it holds, or may still open.
bool opens_through_kept(const char* path, std::string_view tree) {
  if (kept_descriptors.mount_watch.fd < 0 || !std::string_view(path).starts_with(tree)) return false;
  return kept_descriptors.kept.size() < kept_per_thread || find_kept(path) != kept_descriptors.kept.end();
}

bool mounts_changed() {
  pollfd watch{kept_descriptors.mount_watch.fd, POLLPRI, 0};
  const int ready = ::poll(&watch, 1, 0);
  return ready != 0;  // flagged, or the watch itself failed: either way nothing kept can be trusted
}

// Only descriptors of the kernel's own file systems are kept: one of a file mounted over a path of theirs would
// keep that mount busy, so that it could not be unmounted.
bool on_kernel_file_system(int fd) {
  struct statfs figures {};
  if (::fstatfs(fd, &figures) != 0) return false;
  return figures.f_type == PROC_SUPER_MAGIC || figures.f_type == SYSFS_MAGIC;
}

// The kept descriptor for `path` (opens_through_kept holds), opened now with `flags` when the thread holds none, or
// none it can trust since the mount table changed; -1 when the path is to be opened as usual.
Result<int> kept_descriptor(const char* path, int flags) {
  if (mounts_changed()) {
    kept_descriptors.kept.clear();
    ++kept_descriptors.drops;
  }
  if (const auto held = find_kept(path); held != kept_descriptors.kept.end()) return held->file.fd;
  auto file = open_at(AT_FDCWD, path, flags);
  if (!file) return fail(std::move(file.error()));
  if (!on_kernel_file_system(file->fd)) file = FileDescriptor();
  const int fd = file->fd;
  kept_descriptors.kept.push_back(Kept{path, std::move(*file)});
  return fd;
}

void drop_kept(int fd) {
  std::erase_if(kept_descriptors.kept, [fd](const Kept& kept) { return kept.file.fd == fd; });
  ++kept_descriptors.drops;
}

// Reads through a kept descriptor, dropping it when the read fails.
Result<std::size_t> read_some_kept(int fd, std::uint64_t& offset, std::string& buffer) {
  auto count = read_some(fd, &offset, buffer);
  if (!count) drop_kept(fd);
  return count;
}

// The rest of the file, read as read_some reads (`offset` as there).
Result<std::string> read_to_end(int fd, std::uint64_t* offset) {
  std::string content;
  for (;;) {
    auto count = read_some(fd, offset, content);
    if (!count) return fail(std::move(count.error()));
    if (*count == 0) return content;
  }
}

// A kept descriptor's file whole, from its start; the descriptor is dropped when the read fails.
Result<std::string> read_kept_to_end(int fd) {
  std::uint64_t offset = 0;
  auto content = read_to_end(fd, &offset);
  if (!content) drop_kept(fd);
  return content;
}

// A descriptor for a path: one the thread keeps (`owned` closed), or one opened now for the caller alone.
struct Opened {
  FileDescriptor owned;
  int fd = -1;
  bool kept() const { return owned.fd < 0; }
};

// Opens `path` with `flags` through the thread's kept descriptors when it keeps those of `tree`, else as usual.
Result<Opened> open_kept_or_owned(const char* path, std::string_view tree, int flags) {
  Opened opened;
  if (opens_through_kept(path, tree)) {
    auto fd = kept_descriptor(path, flags);
    if (!fd) return fail(std::move(fd.error()));
    opened.fd = *fd;
    if (opened.fd >= 0) return opened;
  }
  auto file = open_at(AT_FDCWD, path, flags);
  if (!file) return fail(std::move(file.error()));
  opened.fd = file->fd;
  opened.owned = std::move(*file);
  return opened;
}

Result<std::string> checked_as_text(Result<std::string> content) {
  if (content && !is_valid_utf8(*content)) return fail(invalid_utf8());
  return content;
}

}  // namespace

void keep_kernel_files_open() {
  if (kept_descriptors.mount_watch.fd >= 0) return;
  // Without the watch nothing is kept: every file is opened afresh, as on any other thread.
  auto watch = open_at(AT_FDCWD, "/proc/thread-self/mounts", O_RDONLY);
  if (watch) kept_descriptors.mount_watch = std::move(*watch);
}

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
  auto file = open_kept_or_owned(path, kept_files_tree, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  return file->kept() ? read_kept_to_end(file->fd) : read_to_end(file->owned.fd, nullptr);
}

Result<std::string> read_text_file(const std::filesystem::path& path) { return read_text_file(path.c_str()); }

Result<std::string> read_text_file(const char* path) { return checked_as_text(read_file_bytes(path)); }

Result<Directory> open_directory(const std::filesystem::path& path) {
  auto opened = open_kept_or_owned(path.c_str(), kept_directories_tree, O_PATH | O_DIRECTORY);
  if (!opened) return fail(std::move(opened.error()));
  return Directory{std::move(opened->owned), opened->fd};
}

Result<std::string> read_text_file_at(const Directory& directory, const char* relative) {
  auto file = open_at(directory.fd, relative, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  return checked_as_text(read_to_end(file->fd, nullptr));
}

Result<LineReader> open_lines(const std::filesystem::path& path) {
  auto file = open_kept_or_owned(path.c_str(), kept_files_tree, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  LineReader reader;
  if (file->kept()) {
    reader.kept = file->fd;
    reader.kept_since = kept_descriptors.drops;
  } else {
    reader.file = std::move(file->owned);
  }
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
      // A kept descriptor closed since the reader was opened (by the thread's other reads) may already be the
      // number of another file.
      if (reader.kept >= 0 && reader.kept_since != kept_descriptors.drops) return fail(os_error(EBADF));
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
