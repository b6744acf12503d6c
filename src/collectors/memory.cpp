#include "collectors/memory.hpp"

namespace vardek::collectors {

void serialize(platform::JsonWriter& writer, const MemStats& memory) {
  platform::write_raw(writer, "{");
  platform::write_key(writer, "total");
  platform::write_u64(writer, memory.total);
  platform::write_raw(writer, ",");
  platform::write_key(writer, "availible");
  platform::write_u64(writer, memory.availible);
  platform::write_raw(writer, "}");
}

}  // namespace vardek::collectors
