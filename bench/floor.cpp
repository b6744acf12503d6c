// The floor for the agent's idle cost: the plainest program of the agent's own design. Four threads, each with its
// period counted from the start of its cycle on the monotonic clock, doing the agent's reads:
//   sensors, every 500 ms: takes its lock, reads every temperature input, releases the lock (with no sensors it
//                          still wakes and takes the lock);
//   cores,   every 500 ms: /proc/stat, then each core's cpufreq/scaling_cur_freq;
//   memory,  every 500 ms: /proc/meminfo;
//   storage, every 10 s:   /proc/mounts, then a statvfs of each mount point in it.
// Each file is opened, read to its end and closed on every pass, and each thread takes its own lock where the agent
// stores its record. Nothing is parsed beyond finding the paths, nothing is allocated once the paths are found.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long millisecond = 1'000'000;  // in nanoseconds

// Reads the whole file into `buffer`, over and over when it is larger; only the reading matters, not the bytes.
void read_through(const char* path, std::vector<char>& buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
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

// Reads the mount table into `table` and queries each mount point (the second field of a line) in it.
void check_mounts(std::vector<char>& table) {
  const int fd = ::open("/proc/mounts", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t size = 0;
  for (;;) {
    if (size == table.size()) table.resize(2 * size);
    const ssize_t got = ::read(fd, table.data() + size, table.size() - size);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  char* const end = table.data() + size;
  for (char* line = table.data(); line < end;) {
    char* const line_end = std::find(line, end, '\n');
    char* point = std::find(line, line_end, ' ');
    if (point != line_end) {
      char* const stop = std::find(++point, line_end, ' ');
      if (stop != line_end) {
        *stop = '\0';  // the table is read again on the next pass
        struct statvfs figures {};
        ::statvfs(point, &figures);
      }
    }
    line = line_end + 1;
  }
}

timespec now() {
  timespec time{};
  ::clock_gettime(CLOCK_MONOTONIC, &time);
  return time;
}

long nanoseconds_between(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1'000'000'000L + (to.tv_nsec - from.tv_nsec);
}

// Runs `work` for ever: each cycle notes its start, works, and sleeps for what is left of `period_ms`; a cycle that
// overran is followed at once by the next.
template <typename Work>
[[noreturn]] void every(long period_ms, Work work) {
  const long period = period_ms * millisecond;
  for (;;) {
    const timespec started = now();
    work();
    if (nanoseconds_between(started, now()) >= period) continue;
    timespec wake = started;
    wake.tv_sec += period / 1'000'000'000L;
    wake.tv_nsec += period % 1'000'000'000L;
    if (wake.tv_nsec >= 1'000'000'000L) {
      wake.tv_nsec -= 1'000'000'000L;
      ++wake.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
    }
  }
}

std::mutex sensors_lock, cores_lock, memory_lock, storage_lock;

}  // namespace

int main() {
  const auto sensors = temperature_inputs();
  const auto frequencies = frequency_files();
  std::thread([&] {
    std::vector<char> buffer(4096);
    every(500, [&] {
      const std::scoped_lock held(sensors_lock);
      for (const auto& path : sensors) read_through(path.c_str(), buffer);
    });
  }).detach();
  std::thread([&] {
    std::vector<char> buffer(16 * 1024);
    every(500, [&] {
      { const std::scoped_lock copying(cores_lock); }
      read_through("/proc/stat", buffer);
      for (const auto& path : frequencies) read_through(path.c_str(), buffer);
      const std::scoped_lock storing(cores_lock);
    });
  }).detach();
  std::thread([] {
    std::vector<char> buffer(16 * 1024);
    every(500, [&] {
      read_through("/proc/meminfo", buffer);
      const std::scoped_lock storing(memory_lock);
    });
  }).detach();
  std::thread([] {
    std::vector<char> table(64 * 1024);
    every(10'000, [&] {
      check_mounts(table);
      const std::scoped_lock storing(storage_lock);
    });
  }).detach();
  for (;;) ::pause();
}
