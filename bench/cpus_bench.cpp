/*
 * Benchmarks the CPU collectors against a fake 256-core host built in a temporary directory
 * instead of the real /proc and sysfs. Host writes a stat file in /proc/stat format and one
 * cpufreq directory per core, and each benchmark passes those paths to read_cpu_times, or to
 * prepare_core_stats and then refresh_cores. BM_refresh_cores calls refresh_cores twice, rewriting
 * the stat file in between, and checks that figures came out before it starts timing. Each
 * benchmark builds its own Host, and Host removes its directory when the benchmark function
 * returns.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "collectors/cpus.hpp"

namespace {

using namespace vardek::collectors;

// The fixture writes this many cpuN lines and cpufreq directories, and BM_refresh_cores requires
// prepare_core_stats to find exactly this many cores.
constexpr std::size_t core_count = 256;

// Parent directories are created on every write, so each core's cpufreq path needs no separate
// mkdir; truncation makes a rewrite of the stat file replace its old text.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A 256-core host in a temp dir: /proc/stat as the kernel writes it, and each core's cpufreq files.
struct Host {
  std::filesystem::path root;
  std::filesystem::path stat;
  std::filesystem::path cpu_root;

  Host() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vardek-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside pattern's own buffer, so pattern holds the real
    // directory name afterwards; without a directory nothing can be built, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    stat = root / "stat";
    cpu_root = root / "cpu";
    write_stat(0);
    for (std::size_t id = 0; id < core_count; ++id) {
      const auto core = cpu_root / ("cpu" + std::to_string(id)) / "cpufreq";
      write_file(core / "cpuinfo_max_freq", "3800000\n");
      // Each core reports a different current value: core 0 gets 1200000 and core 255 gets 1200000
      // + 255 * 1000 = 1455000.
      write_file(core / "scaling_cur_freq", std::to_string(1200000 + id * 1000) + "\n");
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { std::filesystem::remove_all(root); }

  // Ten counters per line; the variable ones grow with tick times scale. The aggregate line uses
  // core_count as its scale, so at tick 50 its first counter is 40213 + 12800 = 53013, while each
  // core's is 40263.
  void write_stat(std::uint64_t tick) const {
    auto line = [tick](const std::string& name, std::uint64_t scale) {
      const std::uint64_t t = tick * scale;
      return name + " " + std::to_string(40213 + t) + " 112 " + std::to_string(20931 + t / 2) + " " +
             std::to_string(8120333 + t * 3) + " 2301 0 977 0 0 0\n";
    };
    std::string text = line("cpu", core_count);
    for (std::size_t id = 0; id < core_count; ++id) text += line("cpu" + std::to_string(id), 1);
    text += "intr 81234567";
    // The long intr line gives the reader a large non-processor line to get past.
    for (int i = 0; i < 300; ++i) text += " 0";
    text += "\nctxt 123456789\nbtime 1765000000\nprocesses 987654\nprocs_running 3\nprocs_blocked 0\n";
    text += "softirq 4567890 0 123 4 5678 9 0 12 3456 0 789\n";
    write_file(stat, text);
  }
};

void BM_read_cpu_times(benchmark::State& state) {
  const Host host;
  for (auto _ : state) {
    auto sample = read_cpu_times(host.stat);
    if (!sample) state.SkipWithError("read_cpu_times failed");
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_read_cpu_times);

// One cycle of the cores refresh thread: a new sample against the previous one, and 256 current frequencies.
void BM_refresh_cores(benchmark::State& state) {
  const Host host;
  auto stats = prepare_core_stats(host.cpu_root);
  if (!stats || stats->cores.size() != core_count) {
    state.SkipWithError("prepare_core_stats failed");
    return;
  }
  // The first call starts with no previous sample; the stat file is then rewritten at tick 50, so
  // the second call has a differing sample to compare against.
  std::optional<CPUTimeSnapshot> previous;
  refresh_cores(*stats, previous, host.stat, host.cpu_root);
  host.write_stat(50);
  refresh_cores(*stats, previous, host.stat, host.cpu_root);
  if (!stats->total_usage || !stats->cores.back().usage || !stats->cores.back().frequency_mhz) {
    state.SkipWithError("the fixture gave no figures");
    return;
  }
  // From here the samples compare equal, so the load comes out absent; the reading and lookups are the same.
  for (auto _ : state) {
    refresh_cores(*stats, previous, host.stat, host.cpu_root);
    benchmark::DoNotOptimize(stats->cores.data());
  }
}
BENCHMARK(BM_refresh_cores);

}  // namespace

BENCHMARK_MAIN();
