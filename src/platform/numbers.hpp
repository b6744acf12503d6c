#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/error.hpp"

namespace vardek::platform {

inline constexpr const char* int_empty_message = "cannot parse integer from empty string";
inline constexpr const char* int_invalid_digit_message = "invalid digit found in string";
inline constexpr const char* int_too_large_message = "number too large to fit in target type";
inline constexpr const char* float_empty_message = "cannot parse float from empty string";
inline constexpr const char* float_invalid_message = "invalid float literal";

// Why a text is not a run of decimal digits.
enum class DigitsFault { empty, not_a_digit, too_large };

// The whole text as one or more ASCII digits 0-9 (no sign, no white space, leading zeros allowed) whose value fits
// 64 bits; otherwise the fault met first from left to right. The number readers below are built on it.
[[nodiscard]] std::expected<std::uint64_t, DigitsFault> read_decimal_digits(std::string_view text);

// The whole text: at most one '+', then one or more ASCII digits, leading zeros allowed, the value fitting 64 bits.
// Problems are reported in the order met from left to right. Failures are category other with the messages above.
[[nodiscard]] Result<std::uint64_t> parse_u64(std::string_view text);

// The whole text as the nearest 32-bit float: an optional sign, then a decimal number (digits, optional point and
// fraction, at least one digit, optional exponent e/E with optional sign and digits) or inf/infinity/nan in any
// letter case. Out of range reads as an infinity or a zero, never as an error.
[[nodiscard]] Result<float> parse_f32(std::string_view text);

// A JSON number that is a non-negative integer: "0", or 1-9 followed by digits; no sign, fraction or exponent;
// at most 18446744073709551615.
[[nodiscard]] Result<std::uint64_t> parse_json_u64(std::string_view text);

}  // namespace vardek::platform
