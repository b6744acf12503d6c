#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/output.hpp"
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

// A non-blocking pipe, as a parent may leave standard output, made standard output for the life of the value.
struct NonBlockingStdoutPipe {
  int reader = -1;
  int saved = -1;
  int capacity = 0;
  std::string received;

  NonBlockingStdoutPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    capacity = ::fcntl(ends[1], F_SETPIPE_SZ, 16384);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);  // so the test can read it empty
    reader = ends[0];
    saved = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
  }
  ~NonBlockingStdoutPipe() {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(reader);
  }
  // Reads at most `most` bytes of what the pipe holds now.
  ssize_t take(std::size_t most) {
    std::string some(most, '\0');
    const ssize_t got = ::read(reader, some.data(), most);
    if (got > 0) received.append(some, 0, static_cast<std::size_t>(got));
    return got;
  }
  // Reads until `received` is `expected` long, waiting for the writers; false after 10 s.
  bool take_until(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < expected && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{reader, POLLIN, 0};
      if (::poll(&readable, 1, 100) > 0) take(1000);
    }
    return received.size() >= expected;
  }
  // What the pipe holds unread.
  int unread() const {
    int count = 0;
    ::ioctl(reader, FIONREAD, &count);
    return count;
  }
};

TEST(Output, ANonBlockingStreamWithNoRoomDropsTheLineWhole) {
  NonBlockingStdoutPipe pipe;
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
  NonBlockingStdoutPipe pipe;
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

}  // namespace
}  // namespace vardek::platform
