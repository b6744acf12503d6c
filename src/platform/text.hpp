#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vardek::platform {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Blank, tab, line feed, vertical tab, form feed and carriage return: the white space among the ASCII characters.
[[nodiscard]] constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A to Z as a to z; every other byte unchanged.
[[nodiscard]] constexpr char to_ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two bytes are the same but for the case of an ASCII letter.
[[nodiscard]] constexpr bool same_ignoring_ascii_case(char a, char b) { return to_ascii_lower(a) == to_ascii_lower(b); }

// Whether two texts are the same but for the case of ASCII letters; other bytes must match exactly. Inline: the
// request parser compares every header name with several.
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, same_ignoring_ascii_case);
}
// Whether `needle` stands anywhere in `text`, the case of ASCII letters aside.
[[nodiscard]] constexpr bool contains_ignoring_ascii_case(std::string_view text, std::string_view needle) {
  return needle.empty() || !std::ranges::search(text, needle, same_ignoring_ascii_case).empty();
}

// The Unicode White_Space property: the ASCII blanks (U+0009..U+000D, U+0020) and U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000; nothing else.
[[nodiscard]] bool is_white_space(char32_t c);

// Removes white space at both ends and nowhere else. Bytes that are not valid UTF-8 count as non-space.
[[nodiscard]] std::string_view trim(std::string_view text);

// Takes the next field of `rest` (cut at runs of white space, leading white space skipped) and advances `rest`
// past it; nullopt when no field is left.
[[nodiscard]] std::optional<std::string_view> next_field(std::string_view& rest);

// Every `from` (not empty) replaced by `to`, left to right, in one pass: what a replacement writes is not looked
// at again.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The line at the start of `bytes`, the unread rest of a text. A line ends at LF; the LF and a CR right before it
// are not part of the line. Bytes without an LF are the text's last line when `at_end` (the text ends with them),
// else an unfinished one: nullopt, as for no bytes at all. The first `searched` bytes are known to hold no LF.
struct LineCut {
  std::string_view line;
  std::size_t used = 0;  // bytes of `bytes` the line took, its LF included
};
[[nodiscard]] std::optional<LineCut> cut_line(std::string_view bytes, bool at_end, std::size_t searched = 0);

// The bytes as text, each maximal invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string to_text_lossy(std::string_view bytes);

}  // namespace vardek::platform
