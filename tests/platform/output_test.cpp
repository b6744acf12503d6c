#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/output.hpp"
#include "platform/output_internal.hpp"
#include "support/fixture.hpp"

namespace vardek::platform {
namespace {

// Points a standard stream at a file for the life of the value.
struct Redirect {
  int stream;
  int saved;
  Redirect(int which, const std::filesystem::path& file) : stream(which), saved(::dup(which)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, stream);
    ::close(fd);
  }
  ~Redirect() {
    ::dup2(saved, stream);
    ::close(saved);
  }
};

TEST(Output, LinesOfManyThreadsNeverMixAndArriveAtOnce) {
  const vardek::testing::TempDir dir;
  const auto file = dir.path / "out";
  {
    const Redirect redirect(STDERR_FILENO, file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        const std::string payload(500 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) write_stderr_line("thread " + std::to_string(t) + " " + payload);
      });
    }
    for (auto& thread : threads) thread.join();
    // Nothing is held back in a buffer: the lines are in the file before anything is flushed or closed.
    std::istringstream in(vardek::testing::read_all(file));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      const int t = line[7] - '0';
      EXPECT_EQ(line, "thread " + std::to_string(t) + " " + std::string(500 + t * 37, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(count, 8 * 200);
  }
}

TEST(Output, ALineThatCannotBeWrittenIsDroppedAndTheNextOneGoesOut) {
  const vardek::testing::TempDir dir;
  const auto file = dir.path / "out";
  const Redirect redirect(STDOUT_FILENO, file);
  const int saved = ::dup(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  write_stdout_line("dropped");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  write_stdout_line("kept");
  EXPECT_EQ(vardek::testing::read_all(file), "kept\n");
}

// Standard output on a non-blocking pipe of 16 KiB or a non-blocking terminal (raw, so bytes pass as written), as a
// parent may leave it, for the life of the value; the test reads the other end.
struct NonBlockingStdout {
  enum class Kind { pipe, terminal };
  int reader = -1;
  int saved = -1;
  int capacity = 0;  // of the pipe
  std::string received;

  explicit NonBlockingStdout(Kind kind = Kind::pipe) {
    const int writer = kind == Kind::pipe ? open_pipe() : open_terminal();
    if (writer < 0) return;
    ::fcntl(writer, F_SETFL, O_NONBLOCK);
    ::fcntl(reader, F_SETFL, O_NONBLOCK);  // so the test can read it empty
    saved = ::dup(STDOUT_FILENO);
    ::dup2(writer, STDOUT_FILENO);
    ::close(writer);
  }
  ~NonBlockingStdout() {
    if (saved >= 0) {
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
    }
    if (reader >= 0) ::close(reader);
  }
  int open_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    reader = ends[0];
    capacity = ::fcntl(ends[1], F_SETPIPE_SZ, 16384);
    return ends[1];
  }
  int open_terminal() {
    reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (reader < 0 || ::grantpt(reader) != 0 || ::unlockpt(reader) != 0 ||
        ::ptsname_r(reader, name, sizeof name) != 0) {
      return -1;
    }
    const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw = {};
    if (terminal >= 0 && ::tcgetattr(terminal, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(terminal, TCSANOW, &raw);
    }
    return terminal;
  }
  // Reads at most `most` bytes of what the other end holds now.
  ssize_t take(std::size_t most) {
    std::string some(most, '\0');
    const ssize_t got = ::read(reader, some.data(), most);
    if (got > 0) received.append(some, 0, static_cast<std::size_t>(got));
    return got;
  }
  // Reads until `received` is `expected` long, waiting for the writers; false after 10 s.
  bool take_until(std::size_t expected) {
    return take_until([&] { return received.size() >= expected; });
  }
  // Reads until `done` holds, waiting for the writers; false after 10 s.
  template <typename Done>
  bool take_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{reader, POLLIN, 0};
      if (::poll(&readable, 1, 100) > 0) take(1000);
    }
    return done();
  }
  // What the other end holds unread.
  int unread() const {
    int count = 0;
    ::ioctl(reader, FIONREAD, &count);
    return count;
  }
};

using Kind = NonBlockingStdout::Kind;
using namespace std::chrono_literals;

// Runs `write` on a thread of its own: whether it returned within `limit`. A writer still waiting then is let go by
// reading `out` until it returns, so that the test ends either way.
template <typename Write>
bool returns_within(std::chrono::milliseconds limit, NonBlockingStdout& out, Write write) {
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    write();
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool in_time = returned;
  while (!returned) {
    out.take(65536);
    std::this_thread::sleep_for(1ms);
  }
  writer.join();
  return in_time;
}

TEST(Output, ANonBlockingStreamWithNoRoomDropsTheLineWhole) {
  NonBlockingStdout pipe;
  ASSERT_GE(pipe.capacity, 16384);
  const std::string filler(static_cast<std::size_t>(pipe.capacity) - 100, 'f');
  write_stdout_line(filler);  // 99 bytes left, in the pipe's last page
  write_stdout_line(std::string(5000, 'x'));
  write_stdout_line(std::string(200, 'y'));
  EXPECT_EQ(pipe.take(65536), static_cast<ssize_t>(filler.size() + 1));
  EXPECT_EQ(pipe.received, filler + "\n") << "a line with no room was written in part";
  write_stdout_line("next");
  pipe.take(65536);
  EXPECT_EQ(pipe.received, filler + "\n" + "next\n");
}

// A line the full pipe took part of is finished as the reader drains it, with no further line written to push it
// out; a line another thread writes meanwhile waits for it and follows it whole.
TEST(Output, ALineBegunOnAFullNonBlockingStreamIsFinishedOnceTheReaderDrains) {
  NonBlockingStdout pipe;
  ASSERT_GE(pipe.capacity, 16384);
  const std::string filler(static_cast<std::size_t>(pipe.capacity) - 100, 'f');
  write_stdout_line(filler);  // 99 bytes left
  pipe.take(4096);            // one page read: room for part of the next line
  const int before = pipe.unread();
  const std::string long_line(10000, 'l');
  std::thread writer([&] { write_stdout_line(long_line); });
  for (int wait = 0; wait < 1000 && pipe.unread() == before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(pipe.unread(), before) << "the long line was not begun";
  std::thread other([] { write_stdout_line("from another thread"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for it to come while the pipe is full

  const std::string expected = filler + "\n" + long_line + "\nfrom another thread\n";
  const bool complete = pipe.take_until(expected.size());
  writer.join();
  other.join();
  EXPECT_TRUE(complete) << pipe.received.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(pipe.received, expected);
}

// A line the full pipe took part of, and then nothing more of for the bound, is given up and left cut. A line that
// comes while the pipe is still full is dropped, and the line feed stays owed; the first line the pipe takes once
// read writes it first, so the cut line is ended and nothing is glued to it.
TEST(Output, ALineTheStreamStopsTakingIsGivenUpCutAndTheNextLineEndsIt) {
  NonBlockingStdout pipe;
  ASSERT_GE(pipe.capacity, 16384);
  const std::string filler(static_cast<std::size_t>(pipe.capacity) - 100, 'f');
  write_stdout_line(filler);  // 99 bytes left
  pipe.take(4096);            // one page read: room for part of the next line
  const int before = pipe.unread();
  const std::string long_line(10000, 'l');
  ASSERT_TRUE(returns_within(10s, pipe, [&] { write_stdout_line(long_line, 100ms); }))
      << "the writer waited on with nothing taken";
  ASSERT_GT(pipe.unread(), before) << "the long line was not begun";
  write_stdout_line("dropped while full", 100ms);

  while (pipe.take(65536) > 0) {
  }
  const std::size_t cut_length = pipe.received.size() - filler.size() - 1;
  ASSERT_GT(cut_length, 0u);
  ASSERT_LT(cut_length, long_line.size());
  write_stdout_line("next", 100ms);
  write_stdout_line("and the one after", 100ms);
  pipe.take(65536);
  EXPECT_EQ(pipe.received, filler + "\n" + long_line.substr(0, cut_length) + "\n" + "next\n" + "and the one after\n");
}

// The bound runs from the last write the stream took bytes of: a reader that takes a little at a time, far more
// often than the bound, gets a line whole although it takes many times the bound to go out.
TEST(Output, ALineTheStreamKeepsTakingIsWaitedOnPastTheBound) {
  NonBlockingStdout pipe;
  ASSERT_GE(pipe.capacity, 16384);
  const std::string long_line(100000, 'l');
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    write_stdout_line(long_line, 500ms);
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(returned && pipe.unread() == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    pipe.take(1024);
  }
  writer.join();
  write_stdout_line("next", 500ms);
  pipe.take(65536);
  EXPECT_EQ(pipe.received, long_line + "\n" + "next\n");
}

// A terminal nobody reads takes part of even a short line once it is nearly full: that line is given up, and the
// lines after it cost the writer nothing. What the reader finds later is whole lines and cut ones, each ended.
TEST(Output, ATerminalNobodyReadsHoldsTheWriterNoLongerThanTheBound) {
  NonBlockingStdout terminal(Kind::terminal);
  ASSERT_GE(terminal.saved, 0) << "no terminal to be had";
  const std::string line = "short line " + std::string(89, 's');
  ASSERT_TRUE(returns_within(10s, terminal, [&] {
    for (int i = 0; i < 2000; ++i) write_stdout_line(line, 100ms);
  })) << "the writer waited on with nothing taken";
  terminal.take_until([&] { return terminal.take(65536) <= 0; });
  write_stdout_line("last", 100ms);
  ASSERT_TRUE(terminal.take_until([&] { return terminal.received.ends_with("last\n"); }));

  std::istringstream pieces(terminal.received);
  std::string piece;
  int whole = 0;
  int cut = 0;
  while (std::getline(pieces, piece) && piece != "last") {
    if (piece == line) {
      ++whole;
    } else {
      EXPECT_TRUE(line.starts_with(piece) && !piece.empty()) << "a glued line: " << piece.substr(0, 120);
      ++cut;
    }
  }
  EXPECT_GT(whole, 10);
  EXPECT_LT(whole, 2000) << "the terminal never filled, so the test shows nothing";
  EXPECT_GE(cut, 1) << "the terminal took no line in part, so the test shows nothing";
}

}  // namespace
}  // namespace vardek::platform
