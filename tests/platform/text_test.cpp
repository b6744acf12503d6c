/*
 * Checks the text helpers: UTF-8 validation and lossy repair, the Unicode White_Space test,
 * trimming and field splitting built on it, and ASCII-only case-insensitive comparison. Inputs are
 * raw byte strings. Literals are split where a hex escape would otherwise swallow the next
 * character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.hpp"

namespace vardek::platform {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "hello\x7f", true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong two", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "ab\xe2\x82", false},
      {"bad lead", "\xff", false},
      {"nul is valid", std::string("a\0b", 3), true},
  };
  // Behind every length of ASCII up to two words, so that each case falls at each place of an 8-byte word.
  for (const auto& c : cases) {
    for (std::size_t ascii = 0; ascii <= 16; ++ascii) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(ascii) + " ASCII bytes");
      EXPECT_EQ(is_valid_utf8(std::string(ascii, 'x') + c.bytes), c.valid);
      // Trailing digits check that a fault in the case's last bytes is still found when more bytes
      // follow, and that valid sequences stay valid.
      EXPECT_EQ(is_valid_utf8(std::string(ascii, 'x') + c.bytes + "0123456789"), c.valid);
    }
  }
}

TEST(WhiteSpace, IsExactlyTheUnicodeProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Every code point in the first list must count as white space and none in the second. The
  // second holds values near or resembling white space, so a check wider than the property fails.
  for (const char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x7F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001};
  for (const char32_t c : others) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" a b ", "a b"},
      {"\xc2\xa0model\xc2\xa0", "model"},  // no-break space
      {"\xe3\x80\x80x\xe2\x80\xa8", "x"},  // ideographic space, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"Intel(R)  Xeon : 2", "Intel(R)  Xeon : 2"},
      {"\x1f"
       "a",
       "\x1f"
       "a"},               // unit separator is not white space
      {" \xff ", "\xff"},  // invalid bytes are kept
  };
  // Invalid bytes between the spaces stay as they are, so trim does not require valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

// Every field `next_field` takes from the text, in order.
std::vector<std::string_view> all_fields(std::string_view text) {
  // Relies on next_field taking the view by reference and moving it past each field it returns,
  // until it yields nullopt.
  std::vector<std::string_view> fields;
  while (const auto field = next_field(text)) fields.push_back(*field);
  return fields;
}

TEST(NextField, CutsAtRunsOfWhiteSpace) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(all_fields(""), Fields{});
  EXPECT_EQ(all_fields("   "), Fields{});
  EXPECT_EQ(all_fields("cpu  1 2\t3 "), (Fields{"cpu", "1", "2", "3"}));
  // Multi-byte white space separates fields just as ASCII blanks do, and a run mixing both counts
  // as one separator.
  EXPECT_EQ(all_fields(" MemTotal:\xc2\xa0 42 kB"), (Fields{"MemTotal:", "42", "kB"}));
  EXPECT_EQ(all_fields("a\xe2\x80\x83"
                       "b\xc2\x85"
                       "c"),
            (Fields{"a", "b", "c"}));
  EXPECT_EQ(all_fields("a\xe2\x80\x8b"
                       "b"),
            (Fields{"a\xe2\x80\x8b"
                    "b"}));
  // Vertical tab, form feed, carriage return and line feed cut fields. Control bytes that are not
  // White_Space stay inside the field.
  EXPECT_EQ(all_fields("\va\fb\rc\nd\x1c"
                       "e\x7f"),
            (Fields{"a", "b", "c",
                    "d\x1c"
                    "e\x7f"}));

  std::string_view rest = "  one two";
  // Each call consumes the leading white space and the field from rest, so the same view yields
  // one field at a time.
  EXPECT_EQ(next_field(rest), "one");
  EXPECT_EQ(next_field(rest), "two");
  EXPECT_EQ(next_field(rest), std::nullopt);
}

TEST(AsciiCase, FoldsOnlyTheAsciiLetters) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"KEEP-alive", "keep-ALIVE", true},
      {"", "", true},
      {"chunked", "chunke", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xc9", "\xe9", false},  // bytes outside ASCII are compared as they stand
  };
  for (const auto& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  EXPECT_TRUE(contains_ignoring_ascii_case("TE, Keep-Alive", "keep-alive"));
  EXPECT_TRUE(contains_ignoring_ascii_case("close", "CLOSE"));
  // An empty needle is found in any text.
  EXPECT_TRUE(contains_ignoring_ascii_case("any", ""));
  // A needle longer than the text is never found.
  EXPECT_FALSE(contains_ignoring_ascii_case("clos", "close"));
  EXPECT_FALSE(contains_ignoring_ascii_case("x[y", "{"));
}

TEST(Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(to_text_lossy("temp1_input"), "temp1_input");
  EXPECT_EQ(to_text_lossy("a\xff"
                          "b"),
            "a\xef\xbf\xbd"
            "b");
  // A truncated sequence is one replacement; the byte that broke it starts anew.
  EXPECT_EQ(to_text_lossy("\xe2\x82"
                          "A"),
            "\xef\xbf\xbd"
            "A");
  // The overlong pair gives two replacements, one per byte, since neither byte starts a valid
  // sequence.
  EXPECT_EQ(to_text_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  // Valid multi-byte text passes through unchanged.
  EXPECT_EQ(to_text_lossy("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace vardek::platform
