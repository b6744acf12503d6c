/*
 * Helpers for tests that change what the agent reads or check what it answers: rewrite replaces a
 * file's content by renaming over it, replace_bound_file mounts a new fixture file over a path
 * inside the agent's mount namespace, and json_scalar and count_of read values out of answer text
 * without a JSON parser.
 */
#include "agent/host_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace vardek::testing {

void rewrite(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path beside = path;
  beside += ".next";
  // The temporary stream is flushed and closed at the end of this statement, before the rename,
  // and the rename within one folder lets a reader see old or new content, never a part.
  std::ofstream(beside, std::ios::binary) << content;
  std::filesystem::rename(beside, path);
}

bool replace_bound_file(const Agent& agent, const TempDir& dir, const std::string& target, const std::string& content) {
  // The counter gives each replacement a file name of its own, also across threads.
  static std::atomic<int> replacements{0};
  const auto source = dir.write("host/replacement-" + std::to_string(++replacements), content);
  const pid_t child = ::fork();
  if (child == 0) {
    // nsenter joins only the agent's mount namespace, so the bind shows where the agent looks and
    // not on the host.
    exec_command({"nsenter", "-t", std::to_string(agent.pid), "-m", "mount", "--bind", source.string(), target});
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string json_scalar(const std::string& document, const std::string& key, std::size_t from) {
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = document.find(marker, from);
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + marker.size();
  const std::size_t end = document.find_first_of(",}", start);
  // The raw text up to the next comma or closing brace: {"a":12,"b":3} with key "a" gives 12; a
  // string keeps its quotes.
  return document.substr(start, end - start);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search resumes past each match, so overlaps do not count: "aaa" holds "aa" once.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace vardek::testing
