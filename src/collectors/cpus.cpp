#include "collectors/cpus.hpp"

namespace vardek::collectors {

using platform::JsonWriter;

void serialize(JsonWriter& writer, const CPUInfo& info) {
  platform::write_raw(writer, "{");
  platform::write_key(writer, "model");
  platform::write_string(writer, info.model);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "physical_cores");
  platform::write_u64(writer, info.physical_cores);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "logical_cores");
  platform::write_u64(writer, info.logical_cores);
  platform::write_raw(writer, "}");
}

void serialize(JsonWriter& writer, const CoreStats& core) {
  platform::write_raw(writer, "{");
  platform::write_key(writer, "id");
  platform::write_u64(writer, core.id);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "usage");
  platform::write_optional_f32(writer, core.usage);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "frequency_mhz");
  platform::write_optional_f32(writer, core.frequency_mhz);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "max_frequency_mhz");
  platform::write_optional_f32(writer, core.max_frequency_mhz);
  platform::write_raw(writer, "}");
}

void serialize(JsonWriter& writer, const CPUStats& stats) {
  platform::write_raw(writer, "{");
  platform::write_key(writer, "total_usage");
  platform::write_optional_f32(writer, stats.total_usage);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "cores");
  platform::write_array(writer, stats.cores,
                        [](JsonWriter& w, const CoreStats& core) { serialize(w, core); });
  platform::write_raw(writer, "}");
}

}  // namespace vardek::collectors
