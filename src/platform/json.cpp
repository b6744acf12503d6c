#include "platform/json.hpp"
#include "platform/json_internal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <utility>

namespace vardek::platform {

namespace {

// Room for the longest float text: "-0.00000" and nine digits (17 bytes); scientific form needs at most 15.
constexpr std::size_t float_text_capacity = 32;
// A 32-bit float never needs more than nine significant digits to read back.
constexpr std::size_t max_float_digits = 9;

using FloatBuffer = std::array<char, float_text_capacity>;

// The shortest round-trip digits of a positive finite value and the decimal exponent of the first one.
struct DecimalDigits {
  std::array<char, max_float_digits> digits{};
  int count = 0;
  int exponent = 0;
};

// std::to_chars in scientific form with no precision gives the shortest digits that read back, the one nearest the
// value on a tie between equally short candidates going to the even digit: "d[.ddd]e±XX".
DecimalDigits shortest_digits(float magnitude) {
  FloatBuffer scientific;
  const auto converted =
      std::to_chars(scientific.data(), scientific.data() + scientific.size(), magnitude, std::chars_format::scientific);
  const char* cursor = scientific.data();
  const char* const end = converted.ptr;

  DecimalDigits result;
  result.digits[0] = *cursor++;
  result.count = 1;
  if (*cursor == '.') {
    ++cursor;
    while (*cursor != 'e') result.digits[static_cast<std::size_t>(result.count++)] = *cursor++;
  }
  ++cursor;  // 'e'
  const bool negative_exponent = *cursor++ == '-';
  int exponent = 0;
  for (; cursor != end; ++cursor) exponent = exponent * 10 + (*cursor - '0');
  result.exponent = negative_exponent ? -exponent : exponent;
  return result;
}

char* append_zeros(char* out, int count) {
  for (int i = 0; i < count; ++i) *out++ = '0';
  return out;
}

char* append_digits(char* out, const DecimalDigits& decimal, int from, int to) {
  for (int i = from; i < to; ++i) *out++ = decimal.digits[static_cast<std::size_t>(i)];
  return out;
}

char* write_plain(char* out, const DecimalDigits& decimal) {
  const int n = decimal.count;
  const int e = decimal.exponent;
  if (e >= n - 1) {
    out = append_digits(out, decimal, 0, n);
    out = append_zeros(out, e - n + 1);
    *out++ = '.';
    *out++ = '0';
  } else if (e >= 0) {
    out = append_digits(out, decimal, 0, e + 1);
    *out++ = '.';
    out = append_digits(out, decimal, e + 1, n);
  } else {
    *out++ = '0';
    *out++ = '.';
    out = append_zeros(out, -e - 1);
    out = append_digits(out, decimal, 0, n);
  }
  return out;
}

char* write_scientific(char* out, const DecimalDigits& decimal) {
  *out++ = decimal.digits[0];
  if (decimal.count > 1) {
    *out++ = '.';
    out = append_digits(out, decimal, 1, decimal.count);
  }
  *out++ = 'e';
  *out++ = decimal.exponent < 0 ? '-' : '+';
  const int magnitude = decimal.exponent < 0 ? -decimal.exponent : decimal.exponent;
  if (magnitude >= 10) *out++ = static_cast<char>('0' + magnitude / 10);
  *out++ = static_cast<char>('0' + magnitude % 10);
  return out;
}

// Writes the float text of a finite value into `out` and returns the end of what it wrote.
char* write_finite_f32(char* out, float value) {
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0F) {
    *out++ = '0';
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  const DecimalDigits decimal = shortest_digits(value);
  if (decimal.exponent >= -6 && decimal.exponent <= 12) return write_plain(out, decimal);
  return write_scientific(out, decimal);
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The letter of the two-character escape of a byte, or 0 for a byte that is written as \u00xx.
char short_escape(unsigned char byte) {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

void write_escaped_byte(std::string& text, unsigned char byte) {
  if (const char letter = short_escape(byte)) {
    const char escape[] = {'\\', letter};
    text.append(escape, sizeof escape);
    return;
  }
  constexpr const char* hex = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
  text.append(escape, sizeof escape);
}

}  // namespace

namespace {

// Opens the place of a value: a comma when it follows another value of the same object or array.
void start_value(JsonWriter& writer) {
  if (writer.depth > 0 && writer.after_value) writer.text.push_back(',');
}

void begin_container(JsonWriter& writer, char opening) {
  start_value(writer);
  writer.text.push_back(opening);
  ++writer.depth;
  writer.after_value = false;
}

void end_container(JsonWriter& writer, char closing) {
  writer.text.push_back(closing);
  --writer.depth;
  writer.after_value = true;
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Copy the runs between bytes that need an escape in one piece.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    out.append(text.data() + run_start, i - run_start);
    write_escaped_byte(out, byte);
    run_start = i + 1;
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

}  // namespace

void begin_object(JsonWriter& writer) { begin_container(writer, '{'); }
void end_object(JsonWriter& writer) { end_container(writer, '}'); }
void begin_array(JsonWriter& writer) { begin_container(writer, '['); }
void end_array(JsonWriter& writer) { end_container(writer, ']'); }

void write_key(JsonWriter& writer, std::string_view name) {
  start_value(writer);
  append_string(writer.text, name);
  writer.text.push_back(':');
  writer.after_value = false;
}

void write_string(JsonWriter& writer, std::string_view text) {
  start_value(writer);
  append_string(writer.text, text);
  writer.after_value = true;
}

void write_u64(JsonWriter& writer, std::uint64_t value) {
  start_value(writer);
  std::array<char, 20> digits;
  const auto converted = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  writer.text.append(digits.data(), converted.ptr);
  writer.after_value = true;
}

void write_optional_f32(JsonWriter& writer, std::optional<float> value) {
  start_value(writer);
  writer.after_value = true;
  if (!value || !std::isfinite(*value)) {
    writer.text.append("null");
    return;
  }
  FloatBuffer buffer;
  char* const end = write_finite_f32(buffer.data(), *value);
  writer.text.append(buffer.data(), end);
}

void write_string_field(JsonWriter& writer, std::string_view name, std::string_view text) {
  write_key(writer, name);
  write_string(writer, text);
}

void write_u64_field(JsonWriter& writer, std::string_view name, std::uint64_t value) {
  write_key(writer, name);
  write_u64(writer, value);
}

void write_optional_f32_field(JsonWriter& writer, std::string_view name, std::optional<float> value) {
  write_key(writer, name);
  write_optional_f32(writer, value);
}

std::string format_f32(float value) {
  JsonWriter writer;
  write_optional_f32(writer, value);
  return std::move(writer.text);
}

}  // namespace vardek::platform
