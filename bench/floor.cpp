// The floor for the agent's idle cost: the same file reads at the same periods, done by the plainest loop in one
// thread. Sensor temperatures, /proc/stat, every core's current frequency and /proc/meminfo every 500 ms; the mount
// table and a statvfs of every mount point every 10 s. Nothing is parsed beyond finding the paths.
// `floor two-threads` reads /proc/meminfo on a second thread with a 500 ms loop of its own, so it wakes as often as
// the agent does.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

char buffer[64 * 1024];

// Reads the whole file into `buffer`; the byte count, or 0 when it cannot be read.
std::size_t slurp(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + total, sizeof buffer - total);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    if (total == sizeof buffer) total = 0;  // only the reading matters, not the bytes
  }
  ::close(fd);
  return total;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

std::vector<std::string> temperature_inputs() {
  std::vector<std::string> paths;
  for (const auto& device : entries("/sys/class/hwmon")) {
    const std::string dir = "/sys/class/hwmon/" + device;
    for (const auto& name : entries(dir)) {
      if (name.starts_with("temp") && name.ends_with("_input")) paths.push_back(dir + "/" + name);
    }
  }
  return paths;
}

std::vector<std::string> frequency_files() {
  std::vector<std::string> paths;
  for (const auto& name : entries("/sys/devices/system/cpu")) {
    if (name.size() > 3 && name.starts_with("cpu") && name[3] >= '0' && name[3] <= '9') {
      paths.push_back("/sys/devices/system/cpu/" + name + "/cpufreq/scaling_cur_freq");
    }
  }
  return paths;
}

void check_mounts() {
  const std::size_t size = slurp("/proc/mounts");
  std::string table(buffer, size);
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::size_t first = table.find(' ', start);
    if (first < end) {
      const std::size_t second = table.find(' ', first + 1);
      const std::string point = table.substr(first + 1, second - first - 1);
      struct statvfs figures {};
      ::statvfs(point.c_str(), &figures);
    }
    start = end + 1;
  }
}

// Runs `pass(tick)` every 500 ms for ever, tick counting the passes from 0.
template <typename Pass>
[[noreturn]] void every_500ms(Pass pass) {
  timespec wake{};
  ::clock_gettime(CLOCK_MONOTONIC, &wake);
  for (unsigned tick = 0;; ++tick) {
    pass(tick);
    wake.tv_nsec += 500'000'000;
    if (wake.tv_nsec >= 1'000'000'000) {
      wake.tv_nsec -= 1'000'000'000;
      ++wake.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool two_threads = argc > 1 && std::string_view(argv[1]) == "two-threads";
  const auto sensors = temperature_inputs();
  const auto frequencies = frequency_files();
  if (two_threads) {
    std::thread([] { every_500ms([](unsigned) { slurp("/proc/meminfo"); }); }).detach();
  }
  every_500ms([&](unsigned tick) {
    for (const auto& path : sensors) slurp(path.c_str());
    slurp("/proc/stat");
    for (const auto& path : frequencies) slurp(path.c_str());
    if (!two_threads) slurp("/proc/meminfo");
    if (tick % 20 == 0) check_mounts();
  });
}
