/*
 * Runs the file helpers against files in a temporary directory and against the kernel's /proc and
 * /sys files. It covers reading line by line, reading whole files as text or bytes, reading
 * relative to an opened directory, and listing entries. Failures come back with the system's error
 * number, or as invalid_data when bytes are not UTF-8. open_lines makes a reader that read_line
 * then drains, and it yields an empty optional at end of file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/fixture.hpp"

namespace vardek::platform {
namespace {

using vardek::testing::TempDir;

// Drains a reader into a vector. read_line returns an expected holding an optional line, so either
// an error or an empty optional ends the loop, and an error also fails the test.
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
  // Two bare line feeds give two empty lines, not three: a trailing line feed ends the last line
  // rather than starting another.
  EXPECT_EQ(read_all_lines(dir.write("d", "\n\n")), (Lines{"", ""}));
  // Only a CR right before the LF belongs to the line ending.
  EXPECT_EQ(read_all_lines(dir.write("e", "a\rb\r\r\nlast\r")), (Lines{"a\rb\r", "last\r"}));
}

TEST(ReadLines, LongFileAcrossManyReads) {
  const TempDir dir;
  std::string content;
  // There are enough lines that the reader must fill its buffer many times. The first and last
  // lines show that none was lost or split at a refill.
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
  // Only the second line holds the bad byte, so the first read succeeds and the failure comes on
  // the second, before the third line is reached.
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
  // read_file_bytes makes no UTF-8 check and returns the very bytes that read_text_file rejected.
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
  // Files under /proc do not give their length in advance, so the content must be read up to end
  // of file; finding VmRSS shows it was.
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

// Each entry of /proc/self/fd is one open descriptor of this process, so comparing the count
// before and after shows whether a call left one open.
std::size_t open_descriptors() { return list_directory("/proc/self/fd").value().size(); }

// Nothing stays open after a call, whether it succeeded or failed, also for the kernel's own files.
TEST(Files, EveryCallClosesWhatItOpened) {
  const TempDir dir;
  const auto text = dir.write("sub/text", "one\ntwo\n");
  const std::size_t before = open_descriptors();
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(read_text_file("/proc/stat").has_value());
    EXPECT_TRUE(read_file_bytes(text).has_value());
    // A failing call on a directory is included, since the failure path must also close what it
    // opened.
    EXPECT_EQ(read_file_bytes("/proc/sys").error().os_code, EISDIR);
    {
      auto reader = open_lines("/proc/meminfo");
      ASSERT_TRUE(reader.has_value());
      // The reader goes out of scope mid-file at the closing brace, and that alone must close its
      // descriptor.
      EXPECT_TRUE(read_line(*reader).value().has_value());  // stopped early: the rest is never read
    }
    {
      const auto directory = open_directory("/sys/devices/system/cpu");
      ASSERT_TRUE(directory.has_value());
      EXPECT_TRUE(read_text_file_at(*directory, "online").has_value());
      // A missing file under the opened directory fails, while the directory itself stays open
      // until the block ends.
      EXPECT_FALSE(read_text_file_at(*directory, "missing").has_value());
    }
    EXPECT_TRUE(list_directory(dir.path / "sub").has_value());
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
}  // namespace vardek::platform
