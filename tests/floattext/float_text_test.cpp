// The float text of 32-bit values, checked pattern by pattern: it reads back to the same value, no shorter decimal
// does, its digits are the nearest of that length, and its notation follows the rules. A sample runs by default;
// VARDEK_EXHAUSTIVE=1 checks every one of the 2^32 bit patterns.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_internal.hpp"

namespace vardek::platform {
namespace {

// A decimal d1.d2...dn x 10^exponent with d1 != 0; `digits` may end in zeros until normalized.
struct Decimal {
  std::string digits;
  int exponent = 0;

  bool operator==(const Decimal&) const = default;
};

Decimal normalized(Decimal d) {
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string scientific_text(const Decimal& d) {
  std::string text(1, d.digits[0]);
  if (d.digits.size() > 1) text += "." + d.digits.substr(1);
  return text + "e" + std::to_string(d.exponent);
}

float read_back(const Decimal& d) { return std::strtof(scientific_text(d).c_str(), nullptr); }

// The next decimal of the same number of digits, up or down (a carry or borrow moves the exponent).
Decimal step(Decimal d, bool up) {
  std::string& s = d.digits;
  std::size_t i = s.size();
  if (up) {
    while (i > 0 && s[i - 1] == '9') s[--i] = '0';
    if (i == 0) {
      s.insert(s.begin(), '1');
      s.pop_back();
      ++d.exponent;
    } else {
      ++s[i - 1];
    }
    return d;
  }
  while (i > 0 && s[i - 1] == '0') s[--i] = '9';
  --s[i - 1];
  if (s[0] == '0') {  // 1000 - 1 = 0999: the same count of digits one decade lower is 9999
    s.erase(s.begin());
    s.push_back('9');
    --d.exponent;
  }
  return d;
}

// The rendering the rules give for a normalized decimal, without the sign.
std::string rendered(const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e < -6 || e > 12) {
    std::string text(1, d.digits[0]);
    if (n > 1) text += "." + d.digits.substr(1);
    return text + (e < 0 ? "e-" : "e+") + std::to_string(std::abs(e));
  }
  if (e >= n - 1) return d.digits + std::string(static_cast<std::size_t>(e - n + 1), '0') + ".0";
  if (e >= 0)
    return d.digits.substr(0, static_cast<std::size_t>(e + 1)) + "." + d.digits.substr(static_cast<std::size_t>(e + 1));
  return "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + d.digits;
}

// The significant digits and exponent a text shows: in scientific form as written, in plain form from the position
// of the first non-zero digit against the point.
std::optional<Decimal> decimal_of(std::string_view text) {
  const std::size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  Decimal d;
  int point = -1;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    const char c = mantissa[i];
    if (c == '.' && point < 0) {
      point = static_cast<int>(d.digits.size());
    } else if (c >= '0' && c <= '9') {
      d.digits += c;
    } else {
      return std::nullopt;
    }
  }
  if (point < 0) point = static_cast<int>(d.digits.size());
  const std::size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) return std::nullopt;
  int exponent = point - static_cast<int>(first) - 1;
  d.digits.erase(0, first);
  if (e != std::string_view::npos) {
    const std::string_view power = text.substr(e + 1);
    if (power.size() < 2 || (power[0] != '+' && power[0] != '-')) return std::nullopt;
    int value = 0;
    for (const char c : power.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    exponent += power[0] == '-' ? -value : value;
  }
  d.exponent = exponent;
  return normalized(d);
}

// The nearest decimal of `count` digits to the value, ties to even: glibc's printf rounds the exact binary value.
Decimal nearest_decimal(float magnitude, int count) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*e", count - 1, static_cast<double>(magnitude));
  Decimal d;
  const char* p = buffer;
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits += *p;
  }
  d.exponent = std::atoi(p + 1);
  return d;
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// What is wrong with `text` as the float text of `value`, or nullopt.
std::optional<std::string> check_text(float value, const std::string& text) {
  if (!std::isfinite(value)) return text == "null" ? std::nullopt : std::optional<std::string>("not null: " + text);

  const bool negative = std::signbit(value);
  if (negative != text.starts_with('-')) return "the sign is wrong: " + text;
  const std::string_view unsigned_text = std::string_view(text).substr(negative ? 1 : 0);
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) return unsigned_text == "0.0" ? std::nullopt : std::optional<std::string>("zero as " + text);

  if (!same_bits(std::strtof(text.c_str(), nullptr), value)) return "does not read back: " + text;
  const auto shown = decimal_of(unsigned_text);
  if (!shown) return "not a decimal: " + text;
  if (rendered(*shown) != unsigned_text) return "notation: " + text + " should be " + rendered(*shown);

  // No shorter decimal reads back: the two of one digit fewer on either side of the shown digits are the only
  // candidates, since the values that read back form an interval around the value.
  const int n = static_cast<int>(shown->digits.size());
  if (n > 1) {
    const Decimal below{shown->digits.substr(0, static_cast<std::size_t>(n - 1)), shown->exponent};
    if (same_bits(read_back(below), magnitude) || same_bits(read_back(step(below, true)), magnitude)) {
      return "a shorter decimal reads back: " + text;
    }
  }
  // Of the n-digit decimals that read back, the nearest: printf's nearest when it reads back, else its neighbour
  // towards the value.
  Decimal nearest = nearest_decimal(magnitude, n);
  const float nearest_value = read_back(nearest);
  if (!same_bits(nearest_value, magnitude)) nearest = step(nearest, nearest_value < magnitude);
  if (normalized(nearest) != *shown) return "not the nearest digits: " + text + ", not " + scientific_text(nearest);
  return std::nullopt;
}

std::optional<std::string> check_pattern(std::uint32_t bits) {
  const float value = std::bit_cast<float>(bits);
  const std::string text = format_f32(value);
  JsonWriter writer;
  write_optional_f32(writer, value);
  if (writer.text != (std::isfinite(value) ? text : "null")) return "the writer and format_f32 differ: " + writer.text;
  return check_text(value, text);
}

struct Findings {
  std::mutex mutex;
  std::uint64_t count = 0;
  std::vector<std::string> first;

  void add(std::uint32_t bits, const std::string& what) {
    const std::scoped_lock lock(mutex);
    ++count;
    if (first.size() < 20) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", bits);
      first.push_back(std::string(hex) + ": " + what);
    }
  }
};

// Runs the check over patterns [0, count) mapped by `pattern`, on every hardware thread.
template <typename Pattern>
void check_patterns(std::uint64_t count, Pattern pattern, Findings& findings) {
  constexpr std::uint64_t block = 1 << 16;
  std::atomic<std::uint64_t> next{0};
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::uint64_t start = next.fetch_add(block); start < count; start = next.fetch_add(block)) {
        const std::uint64_t end = std::min(count, start + block);
        for (std::uint64_t i = start; i < end; ++i) {
          const std::uint32_t bits = pattern(i);
          if (auto problem = check_pattern(bits)) findings.add(bits, *problem);
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

void expect_no_findings(Findings& findings) {
  EXPECT_EQ(findings.count, 0u);
  for (const auto& line : findings.first) ADD_FAILURE() << line;
}

bool exhaustive() {
  const char* flag = std::getenv("VARDEK_EXHAUSTIVE");
  return flag != nullptr && std::string_view(flag) == "1";
}

TEST(FloatText, EveryPatternOrASampleReadsBackShortestNearestAndInItsNotation) {
  Findings findings;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t count;
  if (exhaustive()) {
    count = std::uint64_t{1} << 32;
    check_patterns(
        count, [](std::uint64_t i) { return static_cast<std::uint32_t>(i); }, findings);
  } else {
    // A stride that is odd reaches every exponent and mantissa shape of both signs.
    constexpr std::uint64_t stride = 4093;
    count = (std::uint64_t{1} << 32) / stride;
    check_patterns(
        count, [](std::uint64_t i) { return static_cast<std::uint32_t>(i * stride); }, findings);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::cout << "checked " << count << " float patterns in " << took.count() << " s\n";
  expect_no_findings(findings);
}

TEST(FloatText, TheEdgesOfEveryBinaryExponent) {
  // For each sign and exponent field: the smallest mantissas, the middle and the largest, where the rounding
  // interval is lopsided or the digits carry into the next decade.
  std::vector<std::uint32_t> patterns;
  for (std::uint32_t sign = 0; sign < 2; ++sign) {
    for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
      for (const std::uint32_t mantissa : {0u, 1u, 2u, 3u, 0x400000u, 0x7FFFFDu, 0x7FFFFEu, 0x7FFFFFu}) {
        patterns.push_back(sign << 31 | exponent << 23 | mantissa);
      }
    }
  }
  // Decimal boundaries of the notation and the halfway cases.
  for (const float v : {1e12f, 1e13f, 1e-6f, 1e-7f, 1.5e-7f, 2.5e-5f, 1.25e20f, 3e38f, 1234567.75f, 1234567.25f,
                        9.999999e12f, 9.9999999e-7f, 0.1f, 16777216.0f, 16777217.0f}) {
    patterns.push_back(std::bit_cast<std::uint32_t>(v));
  }
  Findings findings;
  check_patterns(
      patterns.size(), [&](std::uint64_t i) { return patterns[i]; }, findings);
  expect_no_findings(findings);
}

// The check must catch a wrong text: each of these breaks one rule.
TEST(FloatText, TheCheckRefusesTextsThatBreakARule) {
  const struct {
    float value;
    const char* text;
    const char* broken;
  } cases[] = {
      {0.5f, "0.6", "does not read back"},
      {0.1f, "0.10000000149", "a shorter decimal reads back"},
      {1234567.75f, "1234567.7", "not the nearest digits"},  // the halfway case goes to the even digit
      {1.5f, "1.50000001", "a shorter decimal reads back"},
      {41.0f, "41", "notation"},
      {41.0f, "4.1e+1", "notation"},
      {1e13f, "10000000000000.0", "notation"},
      {1e-7f, "0.0000001", "notation"},
      {-5.0f, "5.0", "the sign is wrong"},
      {0.0f, "0", "zero as"},
      {std::numeric_limits<float>::infinity(), "inf", "not null"},
  };
  for (const auto& c : cases) {
    const auto problem = check_text(c.value, c.text);
    ASSERT_TRUE(problem.has_value()) << c.text;
    EXPECT_EQ(problem->rfind(c.broken, 0), 0u) << c.text << ": " << *problem;
  }
  EXPECT_EQ(check_text(1234567.75f, "1234567.8"), std::nullopt);
  EXPECT_EQ(check_text(1e12f, "1000000000000.0"), std::nullopt);
  EXPECT_EQ(check_text(1e-45f, "1e-45"), std::nullopt);
}

}  // namespace
}  // namespace vardek::platform
