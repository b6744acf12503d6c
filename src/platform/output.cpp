#include "platform/output.hpp"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vardek::platform {
namespace {

std::mutex standard_output_lock;
std::mutex standard_error_lock;

bool same_file(int a, int b) {
  struct stat first = {};
  struct stat second = {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Two streams that are one file (one open file, or the same pipe, terminal or file opened twice) share the lock of
// standard output, so that a line of one never goes out between the parts of a line of the other. Decided once, at
// the first line written to standard error: the streams are set up before the process starts (closed ones are opened
// on /dev/null before anything else) and never change after.
std::mutex& standard_error_lock_in_use() {
  static std::mutex& lock = same_file(STDOUT_FILENO, STDERR_FILENO) ? standard_output_lock : standard_error_lock;
  return lock;
}

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// Waits until a non-blocking stream that is full can take more, or has failed (the next write then says so).
void wait_until_writable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
  }
}

// Drops the first `count` bytes of the parts still to be written.
void advance(iovec*& next, int& remaining, std::size_t count) {
  while (remaining > 0 && count >= next->iov_len) {
    count -= next->iov_len;
    ++next;
    --remaining;
  }
  if (remaining > 0) {
    next->iov_base = static_cast<char*>(next->iov_base) + count;
    next->iov_len -= count;
  }
}

// Writes the line and its line feed whole, or not at all, with as few system calls as the stream allows. A stream
// that takes nothing now (non-blocking and full) or fails drops the line; once it has taken part of it, the rest
// goes out before the lock is released, however long the stream makes us wait. A stream that fails part-way takes
// nothing more, so the rest is given up.
void write_line(int fd, std::mutex& lock, std::string_view line) {
  const std::scoped_lock one_line_at_a_time(lock);
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  iovec* next = parts;
  int remaining = 2;
  bool begun = false;
  while (remaining > 0) {
    const ssize_t written = ::writev(fd, next, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && would_block(errno) && begun) {
      wait_until_writable(fd);
      continue;
    }
    if (written <= 0) return;
    begun = true;
    advance(next, remaining, static_cast<std::size_t>(written));
  }
}

void open_on_null_if_closed(int fd) {
  if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || null == fd) return;
  ::dup2(null, fd);
  ::close(null);
}

}  // namespace

void open_closed_standard_streams() {
  // In this order, so each /dev/null opened takes the lowest number free: the one being filled.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) open_on_null_if_closed(fd);
}

void write_stdout_line(std::string_view line) { write_line(STDOUT_FILENO, standard_output_lock, line); }

void write_stderr_line(std::string_view line) { write_line(STDERR_FILENO, standard_error_lock_in_use(), line); }

}  // namespace vardek::platform
