/*
 * Tables of inputs check the number parsers: parse_u64 and read_decimal_digits for unsigned 64-bit
 * decimals, parse_f32 for floats, and parse_json_u64 for JSON integers. Each case gives either a
 * value or a failure in the other category, whose message is one of the named constants. Float
 * results are compared bit for bit, and NaN is checked with isnan because it never equals itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/numbers.hpp"

namespace vardek::platform {
namespace {

// One parse_u64 case: a null message marks an input that must be accepted with the given value.
struct IntCase {
  const char* name;
  std::string text;
  std::uint64_t value;
  const char* message;  // nullptr when accepted
};

TEST(ParseU64, AcceptsAndRejectsWithTheFirstProblemMet) {
  // The last three cases fix which fault wins when an input has two. Digits are read left to
  // right, so a bad character within the first nineteen digits is an invalid digit, while twenty
  // nines overflow before the x is reached.
  const IntCase cases[] = {
      {"zero", "0", 0, nullptr},
      {"plain", "12345", 12345, nullptr},
      {"plus sign", "+12", 12, nullptr},
      {"leading zeros", "0007", 7, nullptr},
      {"largest", "18446744073709551615", 18446744073709551615ull, nullptr},
      {"empty", "", 0, int_empty_message},
      {"only plus", "+", 0, int_invalid_digit_message},
      {"two plus", "++1", 0, int_invalid_digit_message},
      {"minus", "-3", 0, int_invalid_digit_message},
      {"minus zero", "-0", 0, int_invalid_digit_message},
      {"letter", "12x", 0, int_invalid_digit_message},
      {"blank", " 1", 0, int_invalid_digit_message},
      {"trailing blank", "1 ", 0, int_invalid_digit_message},
      {"point", "1.0", 0, int_invalid_digit_message},
      {"two to the 64", "18446744073709551616", 0, int_too_large_message},
      {"overflow before bad char", "99999999999999999999x", 0, int_too_large_message},
      {"bad char before overflow", "x99999999999999999999", 0, int_invalid_digit_message},
      {"bad char inside before overflow", "1844674407370955161x9", 0, int_invalid_digit_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_u64(c.text);
    if (c.message == nullptr) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().category, ErrorCategory::other);
      EXPECT_EQ(result.error().message, c.message);
      // error_text of these errors is the bare message, with nothing added for the category.
      EXPECT_EQ(error_text(result.error()), c.message);
    }
  }
}

// read_decimal_digits is stricter than parse_u64, since a plus sign counts as not a digit. It
// reports its fault as a DigitsFault value rather than as an Error.
TEST(ReadDecimalDigits, TakesDigitsOnlyAndNamesTheFirstFault) {
  const struct {
    std::string_view text;
    std::expected<std::uint64_t, DigitsFault> read;
  } cases[] = {
      {"0", 0},
      {"00042", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::unexpected(DigitsFault::empty)},
      {"+1", std::unexpected(DigitsFault::not_a_digit)},
      {"-0", std::unexpected(DigitsFault::not_a_digit)},
      {" 1", std::unexpected(DigitsFault::not_a_digit)},
      {"1 ", std::unexpected(DigitsFault::not_a_digit)},
      {"0x10", std::unexpected(DigitsFault::not_a_digit)},
      {"18446744073709551616", std::unexpected(DigitsFault::too_large)},
      {"99999999999999999999x", std::unexpected(DigitsFault::too_large)},
      {"1844674407370955161x9", std::unexpected(DigitsFault::not_a_digit)},
  };
  for (const auto& c : cases) EXPECT_EQ(read_decimal_digits(c.text), c.read) << c.text;
}

// memcpy reads the float's bits without breaking the aliasing rules, so 0 and -0 compare as
// different values.
std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct FloatCase {
  const char* name;
  std::string text;
  float value;
};

TEST(ParseF32, AcceptedTextsGiveTheNearestValue) {
  // Halfway case: 16777217 lies exactly between the floats 16777216 and 16777218, and the one with
  // the even mantissa, 16777216, is taken.
  const FloatCase cases[] = {
      {"integer", "4200000", 4200000.0f},
      {"negative", "-1500", -1500.0f},
      {"plus", "+2.5", 2.5f},
      {"fraction", "41.5", 41.5f},
      {"point only after", "7.", 7.0f},
      {"point only before", ".25", 0.25f},
      {"exponent", "1e3", 1000.0f},
      {"upper exponent with sign", "25E-1", 2.5f},
      {"exponent plus", "1e+2", 100.0f},
      {"nearest of many digits", "0.1", 0.1f},
      {"beyond range is infinity", "1e50", INFINITY},
      {"negative beyond range", "-1e50", -INFINITY},
      {"below range is zero", "1e-50", 0.0f},
      {"inf", "inf", INFINITY},
      {"infinity any case", "InFiNiTy", INFINITY},
      {"minus inf", "-INF", -INFINITY},
      {"leading zeros", "000123", 123.0f},
      {"halfway rounds to even", "16777217", 16777216.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_f32(c.text);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(bits_of(*result), bits_of(c.value)) << *result;
  }
  // NaN has no single bit pattern to match, so each spelling and sign of nan only needs to give
  // some NaN.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(text);
    const auto result = parse_f32(text);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::isnan(*result));
  }
}

TEST(ParseF32, RejectsEverythingElse) {
  // Empty input has a message of its own; every other rejected text gets the same invalid message.
  EXPECT_EQ(parse_f32("").error().message, float_empty_message);
  EXPECT_EQ(parse_f32("").error().category, ErrorCategory::other);
  // Rejected texts include trailing units, hex prefixes, comma and underscore separators, nan with
  // a payload, near spellings of infinity, and a leading non-ASCII pair. So nothing partial and no
  // surrounding blanks are accepted.
  for (const char* text : {" 1",
                           "1 ",
                           "0x10",
                           "0x3e8",
                           "4200000 kHz",
                           "2.4 GHz",
                           "abc",
                           ".",
                           "+",
                           "-",
                           "e5",
                           "1e",
                           "1e+",
                           "1.2.3",
                           "++1",
                           "+-1",
                           "nan(1)",
                           "infinit",
                           "infinityy",
                           "1,5",
                           "1_000",
                           "\xc2\xa0"
                           "1"}) {
    SCOPED_TRACE(text);
    const auto result = parse_f32(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().category, ErrorCategory::other);
    EXPECT_EQ(result.error().message, float_invalid_message);
  }
}

TEST(ParseJsonU64, AcceptsOnlyPlainJsonIntegers) {
  EXPECT_EQ(parse_json_u64("0").value(), 0u);
  EXPECT_EQ(parse_json_u64("4").value(), 4u);
  EXPECT_EQ(parse_json_u64("18446744073709551615").value(), 18446744073709551615ull);
  // JSON forbids leading zeros, signs, fractions, exponents, quotes and surrounding blanks. So
  // even 04, -0, 4.0 and 4e0 fail, as do values above the largest unsigned 64-bit number.
  for (const char* text : {"", "04", "00", "4.0", "4e0", "4E0", "-4", "-0", "+4", "4 x", "4 ", " 4",
                           "18446744073709551616", "99999999999999999999999", "\"4\"", "true", "null", "x"}) {
    SCOPED_TRACE(text);
    const auto result = parse_json_u64(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().category, ErrorCategory::other);
    // Only a non-empty message is required here, not any particular one.
    EXPECT_FALSE(result.error().message.empty());
  }
}

}  // namespace
}  // namespace vardek::platform
