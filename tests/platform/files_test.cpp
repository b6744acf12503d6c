#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "platform/files.hpp"
#include "support/fixture.hpp"

namespace vardek::platform {
namespace {

using vardek::testing::TempDir;

std::vector<std::string> read_all_lines(const std::filesystem::path& path) {
  auto reader = open_lines(path);
  EXPECT_TRUE(reader.has_value());
  std::vector<std::string> lines;
  for (;;) {
    auto line = read_line(*reader);
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) return lines;
    lines.emplace_back(**line);
  }
}

TEST(ReadLines, HandlesLfCrLfAndALastLineWithoutLf) {
  const TempDir dir;
  using Lines = std::vector<std::string>;
  EXPECT_EQ(read_all_lines(dir.write("a", "")), Lines{});
  EXPECT_EQ(read_all_lines(dir.write("b", "one\ntwo\n")), (Lines{"one", "two"}));
  EXPECT_EQ(read_all_lines(dir.write("c", "one\r\ntwo")), (Lines{"one", "two"}));
  EXPECT_EQ(read_all_lines(dir.write("d", "\n\n")), (Lines{"", ""}));
  // Only a CR right before the LF belongs to the line ending.
  EXPECT_EQ(read_all_lines(dir.write("e", "a\rb\r\r\nlast\r")), (Lines{"a\rb\r", "last\r"}));
}

TEST(ReadLines, LongFileAcrossManyReads) {
  const TempDir dir;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  const auto lines = read_all_lines(dir.write("long", content));
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 19999");
  const std::string very_long(100000, 'x');
  EXPECT_EQ(read_all_lines(dir.write("wide", "a\n" + very_long + "\nb")),
            (std::vector<std::string>{"a", very_long, "b"}));
}

TEST(ReadLines, ChecksUtf8OnlyOnTheLineRead) {
  const TempDir dir;
  auto reader = open_lines(dir.write("f", "good\nbad \xff\nnever"));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read_line(*reader).value(), "good");
  const auto bad = read_line(*reader);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().category, ErrorCategory::invalid_data);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
}

TEST(ReadLines, MissingFileIsTheSystemError) {
  const TempDir dir;
  const auto reader = open_lines(dir.path / "missing");
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().category, ErrorCategory::os);
  EXPECT_EQ(reader.error().os_code, ENOENT);
}

TEST(ReadTextFile, WholeFileMustBeUtf8) {
  const TempDir dir;
  EXPECT_EQ(read_text_file(dir.write("ok", "4200000\n")).value(), "4200000\n");
  const auto bad = read_text_file(dir.write("bad", "x\n\xc3"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_bytes(dir.path / "bad").value(), "x\n\xc3");

  const auto directory = read_text_file(dir.path);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().os_code, EISDIR);
  const auto not_directory = read_text_file(dir.path / "ok" / "name");
  ASSERT_FALSE(not_directory.has_value());
  EXPECT_EQ(not_directory.error().os_code, ENOTDIR);
}

TEST(ReadTextFile, RelativeToAnOpenedDirectory) {
  const TempDir dir;
  dir.write("sub/deeper/ok", "4200000\n");
  dir.write("sub/bad", "\xc3");
  const auto directory = open_directory(dir.path / "sub");
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(read_text_file_at(*directory, "deeper/ok").value(), "4200000\n");
  EXPECT_EQ(read_text_file_at(*directory, "bad").error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file_at(*directory, "missing").error().os_code, ENOENT);
  EXPECT_EQ(read_text_file_at(*directory, "deeper").error().os_code, EISDIR);

  EXPECT_EQ(open_directory(dir.path / "missing").error().os_code, ENOENT);
  EXPECT_EQ(open_directory(dir.path / "sub/bad").error().os_code, ENOTDIR);
}

TEST(ReadTextFile, ReadsProcFilesWhoseSizeIsUnknown) {
  const auto content = read_text_file("/proc/self/status");
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("VmRSS"), std::string::npos);
}

TEST(ListDirectory, GivesEveryEntryButDotAndDotDot) {
  const TempDir dir;
  dir.write("b", "");
  dir.make_dir("a");
  dir.write(std::string("name\xff"), "");
  auto names = list_directory(dir.path).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", std::string("name\xff")}));

  EXPECT_EQ(list_directory(dir.path / "missing").error().os_code, ENOENT);
  EXPECT_EQ(list_directory(dir.path / "b").error().os_code, ENOTDIR);
}

// ---- what a thread keeps open ----

std::size_t open_descriptors() { return list_directory("/proc/self/fd").value().size(); }

// Runs `body` on a thread of its own, so what it keeps open ends with it.
template <typename Body>
void on_own_thread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(KeptFiles, ProcFilesAreReadAgainFromTheStartThroughOneDescriptor) {
  // Longer than one read, so later reads go on from where the one before ended; it does not change.
  const std::string crypto = read_file_bytes("/proc/crypto").value();
  on_own_thread([&] {
    const std::size_t before = open_descriptors();
    keep_kernel_files_open();
    EXPECT_EQ(open_descriptors(), before + 1);  // the watch on the mount table
    const auto first = read_text_file("/proc/uptime").value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the file counts in hundredths of a second
    const auto second = read_text_file("/proc/uptime").value();
    EXPECT_NE(first, second);
    EXPECT_EQ(open_descriptors(), before + 2);

    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(read_file_bytes("/proc/crypto").value(), crypto);
      std::string lines;
      auto reader = open_lines("/proc/crypto");
      ASSERT_TRUE(reader.has_value());
      while (const auto line = read_line(*reader).value()) lines += std::string(*line) + "\n";
      EXPECT_EQ(lines, crypto);
    }
    EXPECT_EQ(open_descriptors(), before + 3);

    const TempDir dir;
    EXPECT_EQ(read_text_file(dir.write("plain", "not kept\n")).value(), "not kept\n");
    EXPECT_EQ(open_descriptors(), before + 3);
  });
}

TEST(KeptFiles, AFailedReadDropsTheDescriptorAndFewAreKept) {
  on_own_thread([] {
    keep_kernel_files_open();
    const std::size_t before = open_descriptors();
    // A directory opens but cannot be read: the descriptor goes with the failure, each time.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(read_file_bytes("/proc/sys").error().os_code, EISDIR);
      auto lines = open_lines("/proc/sys");
      ASSERT_TRUE(lines.has_value());
      EXPECT_EQ(read_line(*lines).error().os_code, EISDIR);
      EXPECT_EQ(open_descriptors(), before);
    }
    // A line reader whose descriptor another read has dropped since does not read through its old number.
    auto reader = open_lines("/proc/uptime");
    ASSERT_TRUE(reader.has_value());
    EXPECT_FALSE(read_file_bytes("/proc/sys").has_value());
    EXPECT_EQ(read_line(*reader).error().os_code, EBADF);

    const char* files[] = {"/proc/uptime", "/proc/loadavg", "/proc/version", "/proc/stat", "/proc/meminfo",
                           "/proc/filesystems"};
    for (int pass = 0; pass < 2; ++pass) {
      for (const char* file : files) EXPECT_TRUE(read_text_file(file).has_value()) << file;
      EXPECT_EQ(open_descriptors(), before + 4);
    }
  });
}

TEST(KeptFiles, SysDirectoriesAreKeptOnlyOnAThreadThatKeeps) {
  const std::string online = read_text_file("/sys/devices/system/cpu/online").value();
  const std::size_t before = open_descriptors();
  {
    const auto directory = open_directory("/sys/devices/system/cpu");
    ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(read_text_file_at(*directory, "online").value(), online);
  }
  EXPECT_EQ(open_descriptors(), before);
  on_own_thread([&] {
    keep_kernel_files_open();
    int first = -1;
    for (int pass = 0; pass < 2; ++pass) {
      const auto directory = open_directory("/sys/devices/system/cpu");
      ASSERT_TRUE(directory.has_value());
      if (pass == 0) first = directory->fd;
      EXPECT_EQ(directory->fd, first);
      EXPECT_EQ(read_text_file_at(*directory, "online").value(), online);
    }
    EXPECT_EQ(open_descriptors(), before + 2);  // the watch and the directory
  });
}

// A file mounted over a kept path is what the next read gives, and the kernel's file again once it is unmounted.
TEST(KeptFiles, AMountOverAKeptPathIsSeenAtTheNextRead) {
  const TempDir dir;
  const auto replacement = dir.write("uptime", "12.00 34.00\n");
  int refused = 0;  // the errno of making a mount table of its own, when that is refused
  on_own_thread([&] {
    // A mount table of this thread's own, so the mounts below touch nothing else.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = errno;
      return;
    }
    keep_kernel_files_open();
    EXPECT_NE(read_text_file("/proc/uptime").value(), "12.00 34.00\n");
    const std::size_t kept = open_descriptors();
    ASSERT_EQ(::mount(replacement.c_str(), "/proc/uptime", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(read_text_file("/proc/uptime").value(), "12.00 34.00\n");
    // A file of another file system is not kept: its mount is never held busy.
    EXPECT_EQ(open_descriptors(), kept - 1);
    ASSERT_EQ(::umount("/proc/uptime"), 0) << std::strerror(errno);
    EXPECT_NE(read_text_file("/proc/uptime").value(), "12.00 34.00\n");
  });
  if (refused != 0) GTEST_SKIP() << "no mount namespace of its own here (needs root): " << std::strerror(refused);
}

}  // namespace
}  // namespace vardek::platform
