#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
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

// A non-blocking pipe, as a parent may leave standard output: a line it has no room for at all is dropped; one it
// takes in part is finished before any other line goes out, and lines that come meanwhile are dropped.
TEST(Output, ANonBlockingStreamGetsWholeLinesOrNone) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, 16384);
  ASSERT_GE(capacity, 16384);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);  // so the test can read it empty
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);

  std::string received;
  const auto take = [&](std::size_t most) {
    std::string some(most, '\0');
    const ssize_t got = ::read(ends[0], some.data(), most);
    if (got > 0) received.append(some, 0, static_cast<std::size_t>(got));
    return got;
  };
  const std::string filler(static_cast<std::size_t>(capacity) - 100, 'f');
  write_stdout_line(filler);  // 99 bytes left
  write_stdout_line(std::string(5000, 'x'));
  EXPECT_EQ(take(filler.size() + 1), static_cast<ssize_t>(filler.size() + 1));
  EXPECT_EQ(received, filler + "\n") << "a line with no room was written in part";

  write_stdout_line(filler);  // 99 bytes left again
  take(4096);                 // one page read: room for part of the next line
  const std::string long_line(10000, 'l');
  write_stdout_line(long_line);
  write_stdout_line("while unfinished");
  while (take(65536) > 0) {
  }
  write_stdout_line("next");
  while (take(65536) > 0) {
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(ends[0]);
  EXPECT_EQ(received, filler + "\n" + filler + "\n" + long_line + "\nnext\n");
}

}  // namespace
}  // namespace vardek::platform
