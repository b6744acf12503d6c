#include "platform/output.hpp"

#include <cerrno>
#include <mutex>

#include <sys/uio.h>
#include <unistd.h>

namespace vardek::platform {
namespace {

// Writes the line and its line feed with as few system calls as the stream allows, while holding the stream's lock
// so that lines of different threads never mix. A failure drops the rest of the line.
void write_line(int fd, std::mutex& lock, std::string_view line) {
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  iovec* next = parts;
  int remaining = 2;
  const std::scoped_lock hold(lock);
  while (remaining > 0) {
    const ssize_t written = ::writev(fd, next, remaining);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;
    auto left = static_cast<std::size_t>(written);
    while (remaining > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --remaining;
    }
    if (remaining > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

std::mutex stdout_lock;
std::mutex stderr_lock;

}  // namespace

void write_stdout_line(std::string_view line) { write_line(STDOUT_FILENO, stdout_lock, line); }

void write_stderr_line(std::string_view line) { write_line(STDERR_FILENO, stderr_lock, line); }

}  // namespace vardek::platform
