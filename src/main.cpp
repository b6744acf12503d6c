// Start-up and the four refresh threads.

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api.hpp"
#include "collectors/mod.hpp"
#include "platform/error.hpp"
#include "platform/output.hpp"

namespace vardek {
namespace {

using namespace std::chrono_literals;
using api::SharedHandle;
using api::SharedRecord;
using collectors::CPUInfo;
using collectors::CPUStats;
using collectors::DiskStats;
using collectors::MemStats;
using collectors::Sensor;
using platform::Status;

template <typename T>
SharedHandle<T> make_shared_record(T value) {
  auto record = std::make_shared<SharedRecord<T>>();
  record->value = std::move(value);
  return record;
}

// Sleeps until `deadline` on the monotonic clock; a sleep cut short by a signal goes on for the time still left.
void sleep_until(std::chrono::steady_clock::time_point deadline) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  timespec wake{};
  wake.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
  wake.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

// Runs `work` for ever, one cycle per `interval`: the first at once, each later one `interval` after the start of
// the one before, or at once when the work overran (missed cycles are not made up).
template <typename Work>
[[noreturn]] void run_cycles(std::chrono::milliseconds interval, Work work) {
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    work();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed < interval) sleep_until(started + interval);
  }
}

[[noreturn]] void sensors_refresh_thread(SharedHandle<std::vector<Sensor>> sensors) {
  run_cycles(500ms, [&] {
    // Held for the whole pass, so a document always shows the values of one pass.
    const std::scoped_lock loop_sensors(sensors->mutex);
    for (Sensor& sensor : sensors->value) {
      const auto temperature = collectors::read_temperature(sensor.path);
      sensor.value = temperature ? std::optional<float>(*temperature) : std::nullopt;
    }
  });
}

[[noreturn]] void cores_refresh_thread(SharedHandle<CPUStats> cores) {
  std::optional<collectors::CPUTimeSnapshot> previous_times;
  run_cycles(500ms, [&] {
    CPUStats loop_cores;
    {
      const std::scoped_lock copying(cores->mutex);
      loop_cores = cores->value;
    }
    collectors::refresh_cores(loop_cores, previous_times);
    const std::scoped_lock shared(cores->mutex);
    cores->value = std::move(loop_cores);  // the record it replaces is freed here, under the lock
  });
}

[[noreturn]] void memory_refresh_thread(SharedHandle<MemStats> memory) {
  run_cycles(500ms, [&] {
    auto new_memory = collectors::get_memory();
    if (!new_memory) {
      platform::write_stderr_line("Ошибка чтения RAM: " + platform::error_text(new_memory.error()));
      return;
    }
    const std::scoped_lock shared(memory->mutex);
    memory->value = *new_memory;
  });
}

[[noreturn]] void storage_refresh_thread(SharedHandle<std::vector<DiskStats>> storage) {
  run_cycles(10'000ms, [&] {
    auto new_storage = collectors::collect_disk_info();
    if (!new_storage) return;  // the collector never fails; the last list stays should it ever
    const std::scoped_lock shared(storage->mutex);
    storage->value = std::move(*new_storage);
  });
}

// Starts `body` on a detached thread of the platform's default size; the system's error when it refuses.
template <typename Body>
Status start_detached_thread(Body body) {
  auto task = std::make_unique<Body>(std::move(body));
  pthread_t thread;
  const int code = pthread_create(
      &thread, nullptr,
      [](void* argument) -> void* {
        const std::unique_ptr<Body> owned(static_cast<Body*>(argument));
        (*owned)();
        return nullptr;
      },
      task.get());
  if (code != 0) return platform::fail(platform::os_error(code));
  task.release();  // the thread owns it now
  pthread_detach(thread);
  return {};
}

// Moves the refresh thread's handle into a detached thread running `body`.
template <typename T>
Status start_refresh_thread(void (*body)(SharedHandle<T>), SharedHandle<T> handle) {
  return start_detached_thread([body, owned = std::move(handle)]() mutable { body(std::move(owned)); });
}

Status main() {
  platform::open_closed_standard_streams();
  ::signal(SIGPIPE, SIG_IGN);

  auto cpuinfo = collectors::discover_cpu_info();
  if (!cpuinfo) return platform::fail(std::move(cpuinfo.error()));

  auto core_stats = collectors::prepare_core_stats();
  if (!core_stats) return platform::fail(std::move(core_stats.error()));
  auto cores = make_shared_record(std::move(*core_stats));

  auto sensor_list = collectors::discover_sensors();
  if (!sensor_list) return platform::fail(std::move(sensor_list.error()));
  auto sensors = make_shared_record(std::move(*sensor_list));

  auto memory_totals = collectors::get_memory();
  if (!memory_totals) return platform::fail(std::move(memory_totals.error()));
  auto memory = make_shared_record(*memory_totals);

  auto disk_list = collectors::collect_disk_info();
  if (!disk_list) return platform::fail(std::move(disk_list.error()));
  auto storage = make_shared_record(std::move(*disk_list));

  auto cores_for_service = cores;
  auto sensors_for_service = sensors;
  auto memory_for_service = memory;
  auto storage_for_service = storage;

  if (auto started = start_refresh_thread(sensors_refresh_thread, std::move(sensors)); !started) return started;
  if (auto started = start_refresh_thread(cores_refresh_thread, std::move(cores)); !started) return started;
  if (auto started = start_refresh_thread(memory_refresh_thread, std::move(memory)); !started) return started;
  if (auto started = start_refresh_thread(storage_refresh_thread, std::move(storage)); !started) return started;

  return api::run_http_server(std::move(sensors_for_service), std::move(*cpuinfo), std::move(cores_for_service),
                              std::move(memory_for_service), std::move(storage_for_service));
}

}  // namespace
}  // namespace vardek

int main() {
  const auto result = vardek::main();
  if (result) return 0;
  vardek::platform::write_stderr_line("Error: " + vardek::platform::error_diagnostic(result.error()));
  return 1;
}
