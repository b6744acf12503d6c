#include "collectors/mod.hpp"

namespace vardek::collectors {

void serialize(platform::JsonWriter& writer, const MetricsSnapshot& snapshot) {
  platform::begin_object(writer);
  platform::write_key(writer, "sensors");
  serialize(writer, snapshot.sensors);
  platform::write_key(writer, "cpuinfo");
  serialize(writer, snapshot.cpuinfo);
  platform::write_key(writer, "cpustats");
  serialize(writer, snapshot.cpustats);
  platform::write_key(writer, "memstats");
  serialize(writer, snapshot.memstats);
  platform::write_key(writer, "storagestats");
  serialize(writer, snapshot.storagestats);
  platform::end_object(writer);
}

std::string to_json(const MetricsSnapshot& snapshot) {
  platform::JsonWriter writer;
  // Room for the usual entry sizes up front, so the answer buffer is allocated once rather than grown step by step.
  writer.text.reserve(512 + 112 * snapshot.cpustats.cores.size() + 96 * snapshot.sensors.size() +
                      112 * snapshot.storagestats.size());
  serialize(writer, snapshot);
  return std::move(writer.text);
}

}  // namespace vardek::collectors
