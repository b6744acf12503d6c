// The unsigned-integer, float and JSON-count readers against plain references written here, on arbitrary text.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/checks.hpp"
#include "platform/numbers.hpp"

namespace vardek::fuzz {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The largest unsigned 64-bit value, 2^64−1, in decimal.
constexpr std::string_view largest_u64 = "18446744073709551615";

// Whether a run of digits, read as a number, passes the largest unsigned 64-bit value.
bool exceeds_u64(std::string_view digits) {
  // Leading zeros are stripped first, so "000…01" of any length is not too large, and all zeros
  // never is.
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return false;
  digits.remove_prefix(first);
  // A shorter run is smaller and a longer one larger. Runs of equal length compare as strings the
  // same way they compare as numbers, e.g. "18446744073709551616" is above the limit.
  if (digits.size() != largest_u64.size()) return digits.size() > largest_u64.size();
  return digits > largest_u64;
}

// Callers use this only after exceeds_u64 is false, so the sum never wraps.
std::uint64_t value_of(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// The reader's message for a text, or nullptr when it must accept it, with the value in `value`. The reader goes
// from left to right, so a value already too large before the first stray character is reported as too large.
const char* reference_u64(std::string_view text, std::uint64_t& value) {
  // The order of checks sets the message. Empty gives the empty message. A single leading '+' is
  // allowed, but '-' is not. "99999999999999999999x" is too large, while "12x", "+" and "++1" have
  // an invalid digit.
  if (text.empty()) return platform::int_empty_message;
  const std::string_view body = text[0] == '+' ? text.substr(1) : text;
  std::size_t stray = 0;
  while (stray < body.size() && is_digit(body[stray])) ++stray;
  const std::string_view digits = body.substr(0, stray);
  if (exceeds_u64(digits)) return platform::int_too_large_message;
  if (body.empty() || stray < body.size()) return platform::int_invalid_digit_message;
  value = value_of(digits);
  return nullptr;
}

bool reference_json_u64(std::string_view text, std::uint64_t& value) {
  // JSON allows no sign and no leading zero: "0" passes, but "01", "+1" and "" fail.
  if (text.empty() || !is_digit(text[0]) || (text[0] == '0' && text.size() > 1)) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  if (exceeds_u64(text)) return false;
  value = value_of(text);
  return true;
}

// Folds only the ASCII capitals of text, so lower must already be lowercase.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] + 32) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// The float grammar walked as a state machine: sign? (digits [. digits?] | . digits) ([eE] sign? digits)?, or a
// word.
bool reference_float_form(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // One optional sign, then a word in any case: "-NaN" and "+Infinity" pass, while "infin" falls
  // through to the grammar and fails.
  if (equals_lower(body, "inf") || equals_lower(body, "infinity") || equals_lower(body, "nan")) return true;
  enum class State { start, integral, point_first, fraction, exponent_mark, exponent_sign, exponent };
  State state = State::start;
  for (const char c : body) {
    const bool digit = is_digit(c);
    switch (state) {
      case State::start:
        if (digit) state = State::integral;
        else if (c == '.') state = State::point_first;
        else return false;
        break;
      case State::integral:
        if (digit) break;
        if (c == '.') state = State::fraction;
        else if (c == 'e' || c == 'E') state = State::exponent_mark;
        else return false;
        break;
      case State::point_first:
        if (!digit) return false;
        state = State::fraction;
        break;
      case State::fraction:
        if (digit) break;
        if (c == 'e' || c == 'E') state = State::exponent_mark;
        else return false;
        break;
      case State::exponent_mark:
        if (c == '+' || c == '-') state = State::exponent_sign;
        else if (digit) state = State::exponent;
        else return false;
        break;
      case State::exponent_sign:
      case State::exponent:
        if (!digit) return false;
        state = State::exponent;
        break;
    }
  }
  // "1." passes (integral, then fraction) and ".5e-3" passes. "." stops in point_first and "1e" in
  // exponent_mark, so both fail.
  return state == State::integral || state == State::fraction || state == State::exponent;
}

// Compares bit patterns, so 0.0 and -0.0 differ. Two NaNs match on sign alone, whatever their
// payloads.
bool same_float(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  std::uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// Compares the verdict, the value on success, and on rejection both the exact message and the
// category other.
Finding check_u64(std::string_view text) {
  std::uint64_t expected = 0;
  const char* const message = reference_u64(text, expected);
  const auto got = platform::parse_u64(text);
  if (message == nullptr) {
    if (!got) return "parse_u64 rejects an unsigned number: " + got.error().message;
    if (*got != expected) return "parse_u64 reads " + std::to_string(*got) + ", not " + std::to_string(expected);
    return std::nullopt;
  }
  if (got) return "parse_u64 accepts a text it must reject with: " + std::string(message);
  if (got.error().message != message || got.error().category != platform::ErrorCategory::other) {
    return "parse_u64 says '" + got.error().message + "' where it must say '" + message + "'";
  }
  return std::nullopt;
}

Finding check_json_u64(std::string_view text) {
  std::uint64_t expected = 0;
  const bool accepted = reference_json_u64(text, expected);
  const auto got = platform::parse_json_u64(text);
  if (accepted != got.has_value()) return accepted ? "parse_json_u64 rejects a count" : "parse_json_u64 accepts";
  if (accepted && *got != expected) return "parse_json_u64 reads the wrong value";
  return std::nullopt;
}

Finding check_f32(std::string_view text) {
  const bool accepted = reference_float_form(text);
  const auto got = platform::parse_f32(text);
  if (!accepted) {
    if (got) return "parse_f32 accepts a text outside the float form";
    // Empty text expects the empty message; any other text outside the form expects the invalid
    // message.
    const char* message = text.empty() ? platform::float_empty_message : platform::float_invalid_message;
    if (got.error().message != message) return "parse_f32 says '" + got.error().message + "'";
    return std::nullopt;
  }
  if (!got) return "parse_f32 rejects a float text: " + got.error().message;
  // strtof needs a NUL-terminated string, so the view is copied. Callers pass no NUL here, so
  // strtof sees the whole text.
  const std::string terminated(text);
  const float expected = std::strtof(terminated.c_str(), nullptr);
  if (!same_float(*got, expected)) return "parse_f32 and strtof read different values";
  return std::nullopt;
}

}  // namespace

// Runs the same bytes through all three readers and returns the first finding.
Finding check_numbers(std::string_view bytes) {
  // strtof stops at a NUL, so a text that holds one is checked only for its verdict and message.
  if (auto f = check_u64(bytes)) return f;
  if (auto f = check_json_u64(bytes)) return f;
  // With a NUL inside, neither the grammar nor parse_f32 may accept the text.
  if (bytes.find('\0') != std::string_view::npos) {
    if (reference_float_form(bytes) || platform::parse_f32(bytes)) return "a text with a NUL byte is a float";
    return std::nullopt;
  }
  return check_f32(bytes);
}

}  // namespace vardek::fuzz

VARDEK_FUZZ_TARGET(vardek::fuzz::check_numbers)
