#include "platform/numbers.hpp"

#include <cstdlib>
#include <string>

#include "platform/text.hpp"

namespace vardek::platform {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i - from;
}

// Whether `text` (its sign already removed) is a decimal number: digits with an optional point and fraction, at
// least one digit in all, and an optional exponent of e/E, an optional sign and one or more digits.
bool is_decimal_literal(std::string_view text) {
  std::size_t i = 0;
  const std::size_t integral = count_digits(text, i);
  i += integral;
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = count_digits(text, i);
    i += fraction;
  }
  if (integral + fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent = count_digits(text, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == text.size();
}

Error float_error(std::string_view text) {
  if (text.empty()) return reader_error("empty text", float_empty_message);
  return reader_error("invalid character", float_invalid_message);
}

}  // namespace

std::expected<std::uint64_t, DigitsFault> read_decimal_digits(std::string_view text) {
  if (text.empty()) return std::unexpected(DigitsFault::empty);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::unexpected(DigitsFault::not_a_digit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) || __builtin_add_overflow(value, digit, &value)) {
      return std::unexpected(DigitsFault::too_large);
    }
  }
  return value;
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail(reader_error("empty text", int_empty_message));
  const auto value = read_decimal_digits(text.starts_with('+') ? text.substr(1) : text);
  if (value) return *value;
  if (value.error() == DigitsFault::too_large) return fail(reader_error("number too large", int_too_large_message));
  // A '+' alone counts as a bad digit, not as an empty text.
  return fail(reader_error("invalid digit", int_invalid_digit_message));
}

Result<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -__builtin_inff() : __builtin_inff();
  }
  if (equals_ignoring_ascii_case(body, "nan")) return negative ? -__builtin_nanf("") : __builtin_nanf("");
  if (!is_decimal_literal(body)) return fail(float_error(text));
  // The text is now plain decimal, which strtof rounds correctly to the nearest value; a value beyond the range
  // gives an infinity and one below it a zero (ERANGE is not an error here).
  const std::string terminated(text);
  return std::strtof(terminated.c_str(), nullptr);
}

Result<std::uint64_t> parse_json_u64(std::string_view text) {
  if (text.empty()) return fail(reader_error("JSON count", "EOF while parsing a value"));
  const char first = text.front();
  if (first == '-' || first == '+') return fail(reader_error("JSON count", "a count takes no sign"));
  if (!is_digit(first)) return fail(reader_error("JSON count", "expected a JSON number"));
  const std::size_t digits = count_digits(text, 0);
  if (first == '0' && digits > 1) return fail(reader_error("JSON count", "a JSON number takes no leading zero"));
  if (digits < text.size()) {
    const char next = text[digits];
    if (next == '.' || next == 'e' || next == 'E') {
      return fail(reader_error("JSON count", "a count is a whole number without fraction or exponent"));
    }
    return fail(reader_error("JSON count", "trailing characters after the JSON number"));
  }
  // Only digits are left: the one thing that can still go wrong is the size.
  const auto value = read_decimal_digits(text);
  if (!value) return fail(reader_error("JSON count", "number out of range for an unsigned 64-bit integer"));
  return *value;
}

}  // namespace vardek::platform
