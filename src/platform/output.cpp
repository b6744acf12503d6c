#include "platform/output.hpp"

#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vardek::platform {
namespace {

struct Stream {
  int fd;
  // The rest of a line the stream took only in part (it is non-blocking and was full). It goes out before any other
  // line, so the line is never left cut nor another glued to it; until it has gone, later lines are dropped.
  std::string unfinished;
};

// One lock for both streams: they may be one and the same file.
pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;
Stream standard_output{STDOUT_FILENO, {}};
Stream standard_error{STDERR_FILENO, {}};

bool would_block(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

// Writes what the stream takes now of its unfinished line; true when nothing of it is left. A stream that fails
// otherwise takes nothing more, so the rest is given up.
bool finish_unfinished(Stream& stream) {
  while (!stream.unfinished.empty()) {
    const ssize_t written = ::write(stream.fd, stream.unfinished.data(), stream.unfinished.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && would_block(errno)) return false;
    if (written <= 0) {
      stream.unfinished.clear();
      break;
    }
    stream.unfinished.erase(0, static_cast<std::size_t>(written));
  }
  return true;
}

bool same_file(int a, int b) {
  struct stat first = {};
  struct stat second = {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Writes the line and its line feed whole, or not at all, with as few system calls as the stream allows. A stream
// that takes nothing now (non-blocking and full) or fails drops the line; one that takes part of it keeps the rest
// for later (see Stream::unfinished).
void write_line(Stream& stream, Stream& other, std::string_view line) {
  pthread_mutex_lock(&output_lock);
  const bool clear = finish_unfinished(stream) &&
                     (other.unfinished.empty() || !same_file(stream.fd, other.fd) || finish_unfinished(other));
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  iovec* next = parts;
  int remaining = clear ? 2 : 0;
  bool begun = false;
  while (remaining > 0) {
    const ssize_t written = ::writev(stream.fd, next, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && would_block(errno) && begun) {
      for (; remaining > 0; ++next, --remaining)
        stream.unfinished.append(static_cast<char*>(next->iov_base), next->iov_len);
      break;
    }
    if (written <= 0) break;
    begun = true;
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
  pthread_mutex_unlock(&output_lock);
}

// Waits, until `deadline`, for the stream to take its unfinished line.
void finish_before(Stream& stream, std::chrono::steady_clock::time_point deadline) {
  while (!finish_unfinished(stream)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd writable{stream.fd, POLLOUT, 0};
    ::poll(&writable, 1, static_cast<int>(left.count()));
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

void write_stdout_line(std::string_view line) {
  write_line(standard_output, standard_error, line);
}

void write_stderr_line(std::string_view line) {
  write_line(standard_error, standard_output, line);
}

void finish_unfinished_lines(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  pthread_mutex_lock(&output_lock);
  finish_before(standard_output, deadline);
  finish_before(standard_error, deadline);
  pthread_mutex_unlock(&output_lock);
}

}  // namespace vardek::platform
