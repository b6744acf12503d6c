#include "collectors/temps.hpp"

namespace vardek::collectors {

using platform::JsonWriter;

void serialize(JsonWriter& writer, const Sensor& sensor) {
  platform::write_raw(writer, "{");
  platform::write_key(writer, "device");
  platform::write_string(writer, sensor.device);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "label");
  platform::write_string(writer, sensor.label);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "value");
  platform::write_optional_f32(writer, sensor.value);
  platform::write_raw(writer, "}");
}

void serialize(JsonWriter& writer, const std::vector<Sensor>& sensors) {
  platform::write_array(writer, sensors, [](JsonWriter& w, const Sensor& sensor) { serialize(w, sensor); });
}

}  // namespace vardek::collectors
