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

}  // namespace
}  // namespace vardek::platform
