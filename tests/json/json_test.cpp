/*
 * Checks the JSON writer's float text, string escaping, unsigned integers and comma placement by
 * comparing exact output text. Fixed float cases must come out the same from format_f32 and
 * write_optional_f32. Generated floats, namely powers of ten with their neighbours and random bit
 * patterns, go through an independent checker. The checker takes the text apart by notation rules
 * and requires the value's sign, an exact read-back through strtof, plain notation exactly for
 * exponents -6 to 12, and no shorter decimal that reads back. Writer tests build nested objects
 * and arrays with begin and end calls and compare the whole text.
 */
#include "platform/json_internal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vardek::platform {
namespace {

// Uses a fresh writer so the returned text holds only this one value, which can then be compared
// with format_f32's result.
std::string optional_f32_text(std::optional<float> value) {
  JsonWriter writer;
  write_optional_f32(writer, value);
  return writer.text;
}

// The returned text includes the surrounding quotes that write_string adds.
std::string string_text(std::string_view text) {
  JsonWriter writer;
  write_string(writer, text);
  return writer.text;
}

// Pairs a float with the exact text that both float writers must produce for it.
struct FloatCase {
  float value;
  const char* text;
};

TEST(FloatText, WrittenInShortestFormWithTheNotationOfItsExponent) {
  const FloatCase cases[] = {
      {41.0F, "41.0"},
      {41.125F, "41.125"},
      {0.5F, "0.5"},
      {-5.0F, "-5.0"},
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {800.0F, "800.0"},
      {100.0F, "100.0"},
      {0.1F, "0.1"},
      {0.3F, "0.3"},
      {1.0F / 3.0F, "0.33333334"},
      {16777216.0F, "16777216.0"},
      {16777218.0F, "16777218.0"},
      {1e8F, "100000000.0"},
      {1e10F, "10000000000.0"},
      // Plain notation reaches exponent 12 and -6 inclusive.
      {1e12F, "1000000000000.0"},
      {9.999999e12F, "9999999000000.0"},
      {1e13F, "1e+13"},
      {1e-6F, "0.000001"},
      {1.234e-6F, "0.000001234"},
      {1e-7F, "1e-7"},
      {9.99999e-7F, "9.99999e-7"},
      {1.5e-7F, "1.5e-7"},
      {2.5e-5F, "0.000025"},
      {1.25e20F, "1.25e+20"},
      {1e38F, "1e+38"},
      {3e38F, "3e+38"},
      // Halfway between two equally short decimals: the even last digit wins.
      {1234567.75F, "1234567.8"},
      {1234567.25F, "1234567.2"},
      {-1234567.75F, "-1234567.8"},
      // Extremes of the type.
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {2 * std::numeric_limits<float>::denorm_min(), "3e-45"},
      {FLT_MIN, "1.1754944e-38"},
      {FLT_MAX, "3.4028235e+38"},
      {-FLT_MAX, "-3.4028235e+38"},
      {-1e-7F, "-1e-7"},
      {-2.5e-5F, "-0.000025"},
      {-1.25e20F, "-1.25e+20"},
  };
  // Both writers are checked for every case, so a present finite value must give identical text
  // either way.
  for (const auto& c : cases) {
    // Traces the expected text because floats print ambiguously in failure output.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f32(c.value), c.text);
    EXPECT_EQ(optional_f32_text(c.value), c.text);
  }
}

// Absence, NaN of either sign and both infinities must all give the JSON literal null.
TEST(FloatText, AbsentAndNonFiniteValuesAreNull) {
  EXPECT_EQ(optional_f32_text(std::nullopt), "null");
  EXPECT_EQ(optional_f32_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(optional_f32_text(-std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(optional_f32_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(optional_f32_text(-std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(optional_f32_text(std::bit_cast<float>(std::uint32_t{0x7F800001})), "null");  // signalling NaN
}

// The text of a float taken apart again, following the notation rules rather than the writer's code.
struct FloatParts {
  std::string digits;  // significant digits, no leading or trailing zeros
  int exponent = 0;    // decimal exponent of the first digit
  // Set only by decompose_scientific, so check_float_text can compare the notation actually used
  // against the exponent range.
  bool scientific = false;
};

// Empty text is rejected, so decompose_plain refuses shapes such as "5." or ".5" that lack digits
// on one side of the point.
bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// Example: "0.000025" has whole "0" and fraction "000025", so the first non-zero is at index 4,
// giving digits "25" and exponent -4-1 = -5.
std::optional<FloatParts> decompose_plain(std::string_view text) {
  const auto point = text.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = text.substr(point + 1);
  if (!all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  if (whole.size() > 1 && whole[0] == '0') return std::nullopt;            // leading zero
  // A lone "0" after the point is allowed, so "41.0" passes but "41.50" is malformed.
  if (fraction.size() > 1 && fraction.back() == '0') return std::nullopt;  // trailing zero beyond ".0"
  FloatParts parts;
  // Example: "41.125" gives digits "41125" and exponent 2-1 = 1.
  if (whole != "0") {
    parts.digits = std::string(whole) + std::string(fraction);
    parts.exponent = static_cast<int>(whole.size()) - 1;
  } else {
    const auto first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return std::nullopt;  // zero is not decomposed
    parts.digits = std::string(fraction.substr(first));
    parts.exponent = -static_cast<int>(first) - 1;
  }
  while (parts.digits.size() > 1 && parts.digits.back() == '0') parts.digits.pop_back();
  return parts;
}

// Requires a first digit 1 to 9, an optional "." followed by digits that do not end in zero, then
// a signed exponent without leading zeros. Example: "9.99999e-7" gives digits "999999" and
// exponent -7.
std::optional<FloatParts> decompose_scientific(std::string_view text) {
  const auto e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  std::string_view exponent = text.substr(e + 1);
  if (mantissa.empty() || mantissa[0] < '1' || mantissa[0] > '9') return std::nullopt;
  FloatParts parts{std::string(1, mantissa[0]), 0, true};
  if (mantissa.size() > 1) {
    const std::string_view rest = mantissa.substr(1);
    // Rejects a bare "1." and mantissas such as "1.50e+3" or "1.0e+3" that carry a trailing zero.
    if (rest[0] != '.' || !all_digits(rest.substr(1)) || rest.back() == '0') return std::nullopt;
    parts.digits += rest.substr(1);
  }
  // The exponent needs an explicit sign and at least one digit, so "1e5" and "1e+" are malformed.
  if (exponent.size() < 2 || (exponent[0] != '+' && exponent[0] != '-')) return std::nullopt;
  const bool negative = exponent[0] == '-';
  exponent.remove_prefix(1);
  if (!all_digits(exponent) || (exponent.size() > 1 && exponent[0] == '0')) return std::nullopt;
  // stoi only sees digits already validated above.
  parts.exponent = std::stoi(std::string(exponent)) * (negative ? -1 : 1);
  return parts;
}

// Strips a single minus sign, which check_float_text compares against the sign bit on its own, and
// picks the notation by whether an 'e' is present.
std::optional<FloatParts> decompose(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.find('e') != std::string_view::npos) return decompose_scientific(text);
  return decompose_plain(text);
}

// The end pointer is ignored; decompose has already checked the text's shape before any read-back
// that matters.
float read_back(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// Checks one finite non-zero value; returns an empty text when the float text is right, else what is wrong.
std::string check_float_text(float value) {
  // Zero and non-finite values are excluded by the callers, since decompose rejects zero and the
  // checks below assume a finite value.
  const std::string text = format_f32(value);
  const auto parts = decompose(text);
  if (!parts) return "malformed: " + text;
  if ((text[0] == '-') != std::signbit(value)) return "wrong sign: " + text;
  // Comparing bit patterns demands the exact same float back, not merely an equal one.
  if (std::bit_cast<std::uint32_t>(read_back(text)) != std::bit_cast<std::uint32_t>(value))
    return "does not read back: " + text;
  // Example: 1e13 has exponent 13 and must be scientific, while 1e-6 has exponent -6 and must be
  // plain.
  const bool plain_range = parts->exponent >= -6 && parts->exponent <= 12;
  if (parts->scientific == plain_range) return "wrong notation: " + text;
  const auto n = static_cast<int>(parts->digits.size());
  // Nine significant digits always suffice to read a float back, so any more cannot be the
  // shortest text.
  if (n > 9) return "too many digits: " + text;
  if (n > 1) {
    // Every decimal with one digit fewer lies at or beyond one of these two neighbours of the value, so if neither
    // reads back, no shorter text does.
    const std::uint64_t shorter = std::stoull(parts->digits.substr(0, parts->digits.size() - 1));
    // The shortened number's last digit sits n-2 places below the first digit. For 1/3 that gives
    // scale "e-7", so the candidates read as 0.3333333 and 0.3333334.
    const std::string scale = "e" + std::to_string(parts->exponent - n + 2);
    for (const std::uint64_t candidate : {shorter, shorter + 1}) {
      // The scale stays fixed, so a candidate that gains a digit, such as 999+1, still denotes the
      // right magnitude.
      const std::string shorter_text = (text[0] == '-' ? "-" : "") + std::to_string(candidate) + scale;
      if (read_back(shorter_text) == value) return "not shortest: " + text + " (" + shorter_text + ")";
    }
  }
  // An empty result means every check passed.
  return {};
}

// Parses each "1eN" from -45 to 38 to its nearest float, skipping powers that underflow to zero or
// overflow to infinity. Each power is tested together with its neighbours on either side, and with
// both signs.
TEST(FloatText, PowersOfTenAndTheirNeighboursAreShortestAndReadBack) {
  std::vector<float> values;
  for (int exponent = -45; exponent <= 38; ++exponent) {
    const float power = read_back("1e" + std::to_string(exponent));
    if (power == 0.0F || std::isinf(power)) continue;
    values.push_back(power);
    // Stepping toward zero from the smallest subnormal gives zero, which the loop below skips.
    values.push_back(std::nextafter(power, 0.0F));
    values.push_back(std::nextafter(power, std::numeric_limits<float>::infinity()));
  }
  for (const float value : values) {
    if (value == 0.0F) continue;  // below the smallest subnormal; zero has its own case
    for (const float signed_value : {value, -value}) {
      const std::string fault = check_float_text(signed_value);
      EXPECT_TRUE(fault.empty()) << fault;
    }
  }
}

// Tests random bit patterns; the fixed seed makes each run draw the same four million patterns.
TEST(FloatText, RandomBitPatternsAreShortestAndReadBack) {
  std::mt19937 random(20261215);
  constexpr int samples = 4'000'000;
  int faults = 0;
  // Stops after ten faults so that one systematic error does not flood the output.
  for (int i = 0; i < samples && faults < 10; ++i) {
    // mt19937 yields 32-bit values, so every float bit pattern can occur, including NaNs and
    // infinities.
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // Non-finite patterns are checked for null instead, since the text checker accepts only finite
    // values.
    if (!std::isfinite(value)) {
      EXPECT_EQ(optional_f32_text(value), "null");
      continue;
    }
    // Both zeros are skipped because the checker cannot take zero apart; the fixed cases cover
    // "0.0" and "-0.0".
    if (value == 0.0F) continue;
    const std::string fault = check_float_text(value);
    if (!fault.empty()) {
      ++faults;
      ADD_FAILURE() << fault;
    }
  }
}

TEST(JsonString, ControlBytesAreEscaped) {
  const char* const expected[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int byte = 0; byte < 0x20; ++byte) {
    SCOPED_TRACE(byte);
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(string_text(one), "\"" + std::string(expected[byte]) + "\"");
  }
  // The quote and the backslash are the only bytes at or above 0x20 that are escaped.
  EXPECT_EQ(string_text("\""), "\"\\\"\"");
  EXPECT_EQ(string_text("\\"), "\"\\\\\"");
}

// Single bytes above 0x7F are written unchanged even though alone they are not valid UTF-8, and
// the slash is not escaped.
TEST(JsonString, EveryOtherByteIsWrittenUnchanged) {
  for (int byte = 0x20; byte <= 0xFF; ++byte) {
    if (byte == '"' || byte == '\\') continue;
    SCOPED_TRACE(byte);
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(string_text(one), "\"" + one + "\"");
  }
  EXPECT_EQ(string_text("/home/user"), "\"/home/user\"");
  EXPECT_EQ(string_text("\x7F"), "\"\x7F\"");
  EXPECT_EQ(string_text("Température 温度 😀"), "\"Température 温度 😀\"");
}

TEST(JsonString, EscapesAmongPlainTextKeepTheirPlaces) {
  // The string_view with explicit length 8 keeps the embedded NUL, which a C string would cut off.
  const struct {
    std::string_view text;
    const char* json;
  } cases[] = {
      {"", "\"\""},
      {"Core 0", "\"Core 0\""},
      {"a\"b\\c\td\001e", "\"a\\\"b\\\\c\\td\\u0001e\""},
      {"\"\"", "\"\\\"\\\"\""},
      {"line\r\nnext\n", "\"line\\r\\nnext\\n\""},
      {std::string_view("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"ß\037é", "\"ß\\u001fé\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(string_text(c.text), c.json);
  }
}

// Covers the full 64-bit range up to its maximum, written as plain decimal digits.
TEST(JsonWriter, UnsignedIntegersAreWrittenInFull) {
  const struct {
    std::uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {4294967296, "4294967296"},
      {1000000000000000000, "1000000000000000000"},
      {18446744073709551615ULL, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    JsonWriter writer;
    write_u64(writer, c.value);
    EXPECT_EQ(writer.text, c.text);
  }
}

// An empty vector gives "[]" without calling the callback, and the callback writes each element in
// turn with nothing added between keys and values beyond the colon and commas.
TEST(JsonWriter, PartsAreAppendedWithoutWhiteSpace) {
  JsonWriter writer;
  begin_object(writer);
  write_key(writer, "total");
  write_u64(writer, 1);
  write_key(writer, "cores");
  write_array(writer, std::vector<int>{}, [](JsonWriter&, int) {});
  write_key(writer, "values");
  write_array(writer, std::vector<std::optional<float>>{1.5F, std::nullopt, 2.0F},
              [](JsonWriter& w, std::optional<float> v) { write_optional_f32(w, v); });
  end_object(writer);
  EXPECT_EQ(writer.text, R"({"total":1,"cores":[],"values":[1.5,null,2.0]})");
}

// A comma goes before a value only when an earlier value sits in the same open object or array. No
// comma goes after a key, after an opening bracket, or before a closing bracket.
TEST(JsonWriter, PlacesACommaBetweenTheValuesOfOneObjectOrArrayAtEveryDepth) {
  JsonWriter writer;
  begin_object(writer);
  write_string_field(writer, "a", "x");
  write_key(writer, "list");
  begin_array(writer);
  begin_array(writer);
  end_array(writer);
  begin_object(writer);
  write_u64_field(writer, "n", 1);
  write_optional_f32_field(writer, "f", std::nullopt);
  end_object(writer);
  write_string(writer, "s");
  begin_array(writer);
  write_u64(writer, 2);
  end_array(writer);
  end_array(writer);
  write_key(writer, "empty");
  begin_object(writer);
  end_object(writer);
  end_object(writer);
  EXPECT_EQ(writer.text, R"({"a":"x","list":[[],{"n":1,"f":null},"s",[2]],"empty":{}})");
  // Whole values one after another outside any object or array: nothing between them.
  write_u64(writer, 3);
  begin_array(writer);
  end_array(writer);
  EXPECT_EQ(writer.text, R"({"a":"x","list":[[],{"n":1,"f":null},"s",[2]],"empty":{}}3[])");
}

}  // namespace
}  // namespace vardek::platform
