#pragma once

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/fixture.hpp"

namespace vardek::testing {

// Sends standard error into a file for as long as it lives; `text()` gives what was written so far.
struct StderrCapture {
  TempDir dir;
  std::filesystem::path file = dir.path / "stderr";
  int saved = ::dup(STDERR_FILENO);

  StderrCapture() {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }

  std::string text() const { return read_all(file); }
};

// A /proc/stat line: the name and eight counters with the given idle (4th) and iowait (5th) and user (1st) figures.
inline std::string stat_line(const std::string& name, unsigned long user, unsigned long idle) {
  return name + " " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
}

}  // namespace vardek::testing
