// Serialising the metrics document of a large host: the work done under the four locks on every request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "collectors/mod.hpp"
#include "platform/json.hpp"

namespace {

using namespace vardek::collectors;

struct LargeHost {
  std::vector<Sensor> sensors;
  CPUInfo cpuinfo{"AMD EPYC 9754 128-Core Processor", 128, 256};
  CPUStats cpustats;
  MemStats memstats{1'622'378'909'696, 1'204'003'012'608};
  std::vector<DiskStats> disks;
};

LargeHost make_large_host() {
  // The fixed seed gives the same host, and so the same document size, on every run.
  std::mt19937 random(42);
  std::uniform_real_distribution<float> percent(0.0F, 100.0F);
  std::uniform_real_distribution<float> mhz(400.0F, 3700.0F);
  std::uniform_real_distribution<float> celsius(25.0F, 95.0F);
  // Disk totals are drawn between 2^30 and 2^44 bytes, and each disk's second figure is a third of
  // its total.
  std::uniform_int_distribution<std::uint64_t> bytes(1ULL << 30, 1ULL << 44);

  LargeHost host;
  host.cpustats.total_usage = percent(random);
  for (std::size_t id = 0; id < 256; ++id) host.cpustats.cores.push_back({id, percent(random), mhz(random), 3700.0F});
  for (int i = 0; i < 64; ++i) {
    const std::string index = std::to_string(i);
    host.sensors.push_back(
        {"k10temp", "Tccd" + index, "/sys/class/hwmon/hwmon" + index + "/temp1_input", celsius(random)});
  }
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t total = bytes(random);
    host.disks.push_back({"/srv/volumes/data-" + std::to_string(i), total, total / 3});
  }
  return host;
}

void BM_MetricsDocument(benchmark::State& state) {
  const LargeHost host = make_large_host();
  // The snapshot is built once, before the loop, so the timed work is only to_json.
  const MetricsSnapshot snapshot{host.sensors, host.cpuinfo, host.cpustats, host.memstats, host.disks};
  std::size_t document_size = 0;
  for (auto _ : state) {
    std::string text = to_json(snapshot);
    document_size = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The size from the last iteration stands for every iteration, because the input never changes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
  state.counters["document_bytes"] = static_cast<double>(document_size);
}
BENCHMARK(BM_MetricsDocument)->Unit(benchmark::kMicrosecond);

// Formats one float per iteration. The text is cleared first, so each iteration writes one value
// rather than appending to a growing string.
void BM_FloatText(benchmark::State& state) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> mhz(400.0F, 3700.0F);
  std::vector<float> values(1024);
  for (auto& value : values) value = mhz(random);
  vardek::platform::JsonWriter writer;
  std::size_t next = 0;
  for (auto _ : state) {
    writer.text.clear();
    // Masking with 1023 cycles through the 1024 values because 1024 is a power of two; iteration
    // 1025 reads values[1].
    vardek::platform::write_optional_f32(writer, values[next++ & 1023]);
    benchmark::DoNotOptimize(writer.text.data());
  }
}
BENCHMARK(BM_FloatText);

}  // namespace

BENCHMARK_MAIN();
