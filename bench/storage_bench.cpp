#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "collectors/memory.hpp"
#include "collectors/storage.hpp"

namespace {

namespace fs = std::filesystem;
using vardek::collectors::collect_disk_info;
using vardek::collectors::get_memory;

// A mount table of `lines` lines in the mix a container host shows: pseudo and runtime mounts to drop, real
// directories to query (some with escaped blanks), repeated lines and a mount point that has gone.
std::string make_mount_table(const fs::path& root, int lines) {
  std::string table;
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: table += "cgroup /sys/fs/cgroup/c" + n + " cgroup rw,nosuid 0 0\n"; break;
      case 1: table += "tmpfs /run/user/" + n + " tmpfs rw,nosuid,nodev 0 0\n"; break;
      case 2:
        fs::create_directories(root / ("d" + n));
        table += "/dev/vd" + n + " " + (root / ("d" + n)).string() + " ext4 rw,relatime 0 0\n";
        break;
      case 3:
        fs::create_directories(root / ("with space " + n));
        table += "overlay " + root.string() + "/with\\040space\\040" + n + " overlay rw 0 0\n";
        break;
      default:
        // The line two above once more, or now and then a mount point that is gone.
        if (i % 20 == 4) {
          table += "/dev/gone " + (root / "gone").string() + " xfs rw 0 0\n";
        } else {
          table += "/dev/vd" + std::to_string(i - 2) + " " + (root / ("d" + std::to_string(i - 2))).string() +
                   "/ ext4 rw,relatime 0 0\n";
        }
    }
  }
  return table;
}

void BM_collect_disk_info_200_lines(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "vardek-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path root = pattern;
  const fs::path table = root / "mounts";
  std::ofstream(table) << make_mount_table(root, 200);
  std::size_t records = 0;
  for (auto _ : state) {
    auto disks = collect_disk_info(table);
    records = disks->size();
    benchmark::DoNotOptimize(disks);
  }
  state.counters["records"] = static_cast<double>(records);
  fs::remove_all(root);
}
BENCHMARK(BM_collect_disk_info_200_lines);

void BM_get_memory_proc_meminfo(benchmark::State& state) {
  for (auto _ : state) {
    auto memory = get_memory();
    if (!memory) {
      state.SkipWithError("cannot read /proc/meminfo");
      return;
    }
    benchmark::DoNotOptimize(memory);
  }
}
BENCHMARK(BM_get_memory_proc_meminfo);

}  // namespace

BENCHMARK_MAIN();
