#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardek::platform {

// The compact JSON writer: everything is appended to `text`, with no white space between the parts.
struct JsonWriter {
  std::string text;
};

// Punctuation and other fixed text, written as it stands: "{", "}", "[", "]", ",".
void write_raw(JsonWriter& writer, std::string_view raw);
// A key and its colon: "\"name\":".
void write_key(JsonWriter& writer, std::string_view name);
// A JSON string: '"' and '\\' escaped by a backslash, \b \t \n \f \r, \u00xx (lower-case hex) for the other bytes
// below 0x20; every other byte unchanged.
void write_string(JsonWriter& writer, std::string_view text);
void write_u64(JsonWriter& writer, std::uint64_t value);
// null when absent or not finite, otherwise the shortest float text.
void write_optional_f32(JsonWriter& writer, std::optional<float> value);

// The float text of a finite value: the fewest digits that read back to the same 32-bit value, plain notation for
// decimal exponents -6..12 (with ".0" on integral values), otherwise "d.ddde+N" / "de-N".
[[nodiscard]] std::string format_f32(float value);

}  // namespace vardek::platform

namespace vardek::platform {

// "[", each item written by `write_item`, separated by ",", then "]".
template <typename Items, typename WriteItem>
void write_array(JsonWriter& writer, const Items& items, WriteItem write_item) {
  write_raw(writer, "[");
  bool first = true;
  for (const auto& item : items) {
    if (!first) write_raw(writer, ",");
    first = false;
    write_item(writer, item);
  }
  write_raw(writer, "]");
}

}  // namespace vardek::platform
