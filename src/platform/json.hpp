#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardek::platform {

// The compact JSON writer: everything is appended to `text`, with no white space between the parts. It places the
// commas itself: a value or key that follows another value inside the same object or array gets one before it.
// Values written outside any object or array follow each other with nothing between them.
struct JsonWriter {
  std::string text;
  std::size_t depth = 0;     // objects and arrays begun and not yet ended
  bool after_value = false;  // what was written last ends a value
};

void begin_object(JsonWriter& writer);
void end_object(JsonWriter& writer);
void begin_array(JsonWriter& writer);
void end_array(JsonWriter& writer);

// A key and its colon: "\"name\":". Its value is written next.
void write_key(JsonWriter& writer, std::string_view name);
// A JSON string: '"' and '\\' escaped by a backslash, \b \t \n \f \r, \u00xx (lower-case hex) for the other bytes
// below 0x20; every other byte unchanged.
void write_string(JsonWriter& writer, std::string_view text);
void write_u64(JsonWriter& writer, std::uint64_t value);
// null when absent or not finite, otherwise the fewest digits that read back to the same 32-bit value: plain
// notation for decimal exponents -6..12 (with ".0" on integral values), otherwise "d.ddde+N" / "de-N".
void write_optional_f32(JsonWriter& writer, std::optional<float> value);

// A key and its value.
void write_string_field(JsonWriter& writer, std::string_view name, std::string_view text);
void write_u64_field(JsonWriter& writer, std::string_view name, std::uint64_t value);
void write_optional_f32_field(JsonWriter& writer, std::string_view name, std::optional<float> value);

// An array of the items, each written by `write_item`.
template <typename Items, typename WriteItem>
void write_array(JsonWriter& writer, const Items& items, WriteItem write_item) {
  begin_array(writer);
  for (const auto& item : items) write_item(writer, item);
  end_array(writer);
}

}  // namespace vardek::platform
