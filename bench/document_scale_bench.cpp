// The metrics document as the endpoint builds it, under the four locks, for 8 to 1024 cores (64 sensors and 200
// file systems throughout): time per document, its size, and the heap allocations each one makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api.hpp"
#include "collectors/mod.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// GCC takes the malloc inside the replaced operator new for a mismatch with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

using namespace vardek::collectors;
using vardek::api::SharedRecord;

struct Host {
  SharedRecord<std::vector<Sensor>> sensors;
  CPUInfo cpuinfo;
  SharedRecord<CPUStats> cores;
  SharedRecord<MemStats> memory;
  SharedRecord<std::vector<DiskStats>> storage;
};

void fill(Host& host, std::size_t core_count) {
  host.cpuinfo = CPUInfo{"AMD EPYC 9754 128-Core Processor", core_count / 2, core_count};
  host.cores.value.total_usage = 37.25F;
  for (std::size_t id = 0; id < core_count; ++id) {
    const float spread = static_cast<float>(id % 97);
    host.cores.value.cores.push_back({id, 0.5F + spread, 1400.125F + spread * 13.0F, 3700.0F});
  }
  for (int i = 0; i < 64; ++i) {
    const std::string index = std::to_string(i);
    host.sensors.value.push_back(
        {"k10temp", "Tccd" + index, "/sys/class/hwmon/hwmon" + index + "/temp1_input", 40.5F + static_cast<float>(i)});
  }
  host.memory.value = MemStats{1'622'378'909'696, 1'204'003'012'608};
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t total = (1ULL << 36) + static_cast<std::uint64_t>(i) * 977'123;
    host.storage.value.push_back({"/srv/volumes/data-" + std::to_string(i), total, total / 3});
  }
}

// What the endpoint does for one /v1/metrics: take the locks in their order, write the document, let them go.
std::string document_under_locks(Host& host) {
  const std::scoped_lock temps_data(host.sensors.mutex);
  const std::scoped_lock cores_data(host.cores.mutex);
  const std::scoped_lock mem_data(host.memory.mutex);
  const std::scoped_lock storage_data(host.storage.mutex);
  const MetricsSnapshot snapshot{host.sensors.value, host.cpuinfo, host.cores.value, host.memory.value,
                                 host.storage.value};
  return to_json(snapshot);
}

void BM_DocumentUnderLocks(benchmark::State& state) {
  Host host;
  fill(host, static_cast<std::size_t>(state.range(0)));
  std::size_t size = 0;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    std::string text = document_under_locks(host);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  const std::uint64_t made = allocations.load() - before;
  state.counters["cores"] = static_cast<double>(state.range(0));
  state.counters["document_bytes"] = static_cast<double>(size);
  state.counters["allocs_per_doc"] = static_cast<double>(made) / static_cast<double>(state.iterations());
  state.counters["time_per_core"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DocumentUnderLocks)->Arg(8)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
