#include "platform/output.hpp"
#include "platform/output_internal.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vardek::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a non-blocking stream that has taken part of a line may take none of the rest before the line is given
// up: a reader that stops for good costs the writing thread no more than this.
constexpr std::chrono::milliseconds stalled_line_bound = std::chrono::seconds(1);

// A stream's lock, and whether the last line written under it was left cut, so that the line feed ending it is
// still owed.
struct Stream {
  std::mutex lock;
  bool line_left_cut = false;
};

Stream standard_output;
Stream standard_error;

bool same_file(int a, int b) {
  struct stat first = {};
  struct stat second = {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Two streams that are one file (one open file, or the same pipe, terminal or file opened twice) share the lock of
// standard output, and with it the line feed owed to a cut line, so that a line of one never goes out between the
// parts of a line of the other nor glued to it. Decided once, at the first line written to standard error: the
// streams are set up before the process starts (closed ones are opened on /dev/null before anything else) and never
// change after.
Stream& standard_error_in_use() {
  static Stream& stream = same_file(STDOUT_FILENO, STDERR_FILENO) ? standard_output : standard_error;
  return stream;
}

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// Waits until a non-blocking stream that is full can take more, or has failed (the next write then says so); false
// once `deadline` has passed first.
bool wait_until_writable(int fd, Clock::time_point deadline) {
  pollfd writable{fd, POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(&writable, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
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

// Writes the line and its line feed, after the line feed owed to a cut line if there is one, with as few system
// calls as the stream allows. A stream that takes nothing now (non-blocking and full) or fails drops the line, and
// an owed line feed stays owed. Once the stream has taken part of the line, the rest goes out before the lock is
// released, however long a blocking stream makes us wait; a non-blocking one that takes none of it for
// `give_up_after`, or a stream that fails part-way, leaves the line cut and its line feed owed.
void write_line(int fd, Stream& stream, std::string_view line, std::chrono::milliseconds give_up_after) {
  const std::scoped_lock one_line_at_a_time(stream.lock);
  char newline = '\n';
  iovec parts[3] = {{&newline, 1}, {const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  const std::size_t owed = stream.line_left_cut ? 1 : 0;
  iovec* next = parts + (1 - owed);
  int remaining = static_cast<int>(2 + owed);
  std::size_t taken = 0;
  Clock::time_point last_taken;  // read only once the line is begun
  while (remaining > 0) {
    const ssize_t written = ::writev(fd, next, remaining);
    if (written < 0 && errno == EINTR) continue;
    const bool begun = taken > owed;
    if (written < 0 && would_block(errno) && begun && wait_until_writable(fd, last_taken + give_up_after)) continue;
    if (written <= 0) break;
    taken += static_cast<std::size_t>(written);
    last_taken = Clock::now();
    advance(next, remaining, static_cast<std::size_t>(written));
  }
  if (taken > 0) stream.line_left_cut = taken > owed && remaining > 0;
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

void write_stdout_line(std::string_view line) { write_stdout_line(line, stalled_line_bound); }

void write_stdout_line(std::string_view line, std::chrono::milliseconds give_up_after) {
  write_line(STDOUT_FILENO, standard_output, line, give_up_after);
}

void write_stderr_line(std::string_view line) {
  write_line(STDERR_FILENO, standard_error_in_use(), line, stalled_line_bound);
}

}  // namespace vardek::platform
