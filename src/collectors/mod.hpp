#pragma once

#include <string>
#include <vector>

#include "collectors/cpus.hpp"
#include "collectors/memory.hpp"
#include "collectors/storage.hpp"
#include "collectors/temps.hpp"
#include "platform/json.hpp"

namespace vardek::collectors {

// The metrics document: read-only references to the records, valid only while their locks are held.
struct MetricsSnapshot {
  const std::vector<Sensor>& sensors;
  const CPUInfo& cpuinfo;
  const CPUStats& cpustats;
  const MemStats& memstats;
  const std::vector<DiskStats>& storagestats;
};

void serialize(platform::JsonWriter& writer, const MetricsSnapshot& snapshot);

// The compact JSON text of the document, the body of "/v1/metrics".
[[nodiscard]] std::string to_json(const MetricsSnapshot& snapshot);

}  // namespace vardek::collectors
