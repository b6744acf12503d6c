/*
 * Implements the test helpers: a temporary directory that removes itself, with writers for files
 * and folders, a reader for a whole file, and a statvfs wrapper that turns block counts into byte
 * counts.
 */
#include "support/fixture.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>
#include <sys/statvfs.h>

namespace vardek::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vardek-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed and then becomes
  // the path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  // Every filesystem call in the destructor takes an error_code, so it never throws; a failure
  // just leaves files behind.
  std::error_code ignored;
  // Fixtures may drop permissions on purpose; give them back so everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::remove_all(path, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view content) const {
  const auto full = path / relative;
  std::filesystem::create_directories(full.parent_path());
  // trunc makes a second write to the same name replace the content instead of adding to it, and
  // binary keeps the bytes exactly as given.
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Only open and write failures are caught here; create_directories throws on its own.
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

std::filesystem::path TempDir::make_dir(const std::filesystem::path& relative) const {
  const auto full = path / relative;
  std::filesystem::create_directories(full);
  return full;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<Figures> statvfs_figures(const std::string& path) {
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0) return std::nullopt;
  // f_frsize is widened to 64 bits before the multiply. For example, 4096-byte fragments times
  // 1000 blocks gives a total of 4096000.
  return Figures{static_cast<std::uint64_t>(figures.f_frsize) * figures.f_blocks,
                 static_cast<std::uint64_t>(figures.f_frsize) * figures.f_bavail};
}

}  // namespace vardek::testing
