#include "agent/host_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vardek::testing {

void rewrite(const std::filesystem::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, content.data(), content.size());
  ::close(fd);
}

std::string json_scalar(const std::string& document, const std::string& key, std::size_t from) {
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = document.find(marker, from);
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + marker.size();
  const std::size_t end = document.find_first_of(",}", start);
  return document.substr(start, end - start);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace vardek::testing
