/*
 * Checks how each category of error becomes text. error_text gives the short message a user sees,
 * and error_diagnostic gives one line naming the category, the number and the system's own text.
 * Errors come from os_error, invalid_data, invalid_utf8 and wrap_other, and from failed number
 * parses.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/error.hpp"
#include "platform/numbers.hpp"

namespace vardek::platform {
namespace {

TEST(ErrorText, EachCategory) {
  EXPECT_EQ(error_text(os_error(ENOENT)), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(error_text(invalid_data("Нет строки cpu в /proc/stat")), "Нет строки cpu в /proc/stat");
  EXPECT_EQ(error_text(invalid_utf8()), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_text(parse_u64("x").error()), "invalid digit found in string");
  // Wrapping in the other category leaves the user text exactly as the wrapped system error's,
  // with its number.
  EXPECT_EQ(error_text(wrap_other(os_error(EADDRINUSE))), std::string(std::strerror(EADDRINUSE)) + " (os error 98)");
}

TEST(ErrorDiagnostic, CarriesNumberCategoryAndSystemText) {
  const struct {
    Error error;
    std::vector<std::string> parts;
  } cases[] = {
      {os_error(ENOENT), {"2", "not found", std::strerror(ENOENT)}},
      {os_error(EACCES), {"13", "permission denied", std::strerror(EACCES)}},
      {os_error(EPERM), {"1", "permission denied"}},
      {wrap_other(os_error(EADDRINUSE)), {"other", "98", "address in use", std::strerror(EADDRINUSE)}},
      {invalid_data("Не найдены MemTotal или MemAvailable"), {"invalid data", "Не найдены MemTotal или MemAvailable"}},
      {invalid_data("Failed to discover CPU topology"), {"invalid data", "Failed to discover CPU topology"}},
      {parse_f32("").error(), {"other", "empty", "cannot parse float from empty string"}},
      {parse_u64("99999999999999999999").error(), {"other", "too large"}},
      {parse_json_u64("04").error(), {"other", "JSON"}},
  };
  for (const auto& c : cases) {
    const std::string line = error_diagnostic(c.error);
    // A diagnostic must stay on one line, so no case may hold a line feed anywhere in it.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    for (const auto& part : c.parts) EXPECT_NE(line.find(part), std::string::npos) << line << " lacks " << part;
  }
}

}  // namespace
}  // namespace vardek::platform
