#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vardek::testing {

// A fresh directory under the system's temp dir, removed with everything in it when the value goes.
struct TempDir {
  std::filesystem::path path;

  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Writes `content` to `relative` below the directory, creating the folders on the way; returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
  // Creates the folder `relative` (and its parents); returns the full path.
  std::filesystem::path make_dir(const std::filesystem::path& relative) const;
};

// Reads a whole file as bytes (for checking what a test wrote or the program produced).
std::string read_all(const std::filesystem::path& path);

// A file system's total and unprivileged-available bytes, as statvfs gives them.
struct Figures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  bool operator==(const Figures&) const = default;
};

// The figures of the file system holding `path`; nullopt when statvfs fails.
std::optional<Figures> statvfs_figures(const std::string& path);

}  // namespace vardek::testing
