#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "platform/error.hpp"
#include "platform/locks.hpp"

namespace vardek::api {

// A record shared between its refresh thread and the endpoint: the value behind its own lock. The lock is fair, so
// a refresh thread that releases it and at once takes it again (a sensor pass that overran) cannot keep a waiting
// metrics request out.
template <typename T>
struct SharedRecord {
  platform::FairMutex mutex;
  T value;
};

template <typename T>
using SharedHandle = std::shared_ptr<SharedRecord<T>>;

inline constexpr std::string_view listen_address = "127.0.0.1:8989";

// Binds 127.0.0.1:8989, writes the start-up line and answers requests one at a time until the stream of requests
// ends (success) or an answer fails (that error). A bind failure is an error of category other wrapping the system's.
[[nodiscard]] platform::Status run_http_server(SharedHandle<std::vector<collectors::Sensor>> sensors_for_service,
                                               collectors::CPUInfo cpuinfo,
                                               SharedHandle<collectors::CPUStats> cores_for_service,
                                               SharedHandle<collectors::MemStats> memory_for_service,
                                               SharedHandle<std::vector<collectors::DiskStats>> storage_for_service);

// The same on another address ("host:port"), so tests can use a port of their own.
[[nodiscard]] platform::Status run_http_server(std::string_view address,
                                               SharedHandle<std::vector<collectors::Sensor>> sensors_for_service,
                                               collectors::CPUInfo cpuinfo,
                                               SharedHandle<collectors::CPUStats> cores_for_service,
                                               SharedHandle<collectors::MemStats> memory_for_service,
                                               SharedHandle<std::vector<collectors::DiskStats>> storage_for_service);

}  // namespace vardek::api
