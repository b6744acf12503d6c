#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardek::platform {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property: the ASCII blanks (U+0009..U+000D, U+0020) and U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000; nothing else.
[[nodiscard]] bool is_white_space(char32_t c);

// Removes white space at both ends and nowhere else. Bytes that are not valid UTF-8 count as non-space.
[[nodiscard]] std::string_view trim(std::string_view text);

// Takes the next field of `rest` (cut at runs of white space, leading white space skipped) and advances `rest`
// past it; nullopt when no field is left.
[[nodiscard]] std::optional<std::string_view> next_field(std::string_view& rest);

// All fields of a text, cut at runs of white space; white space at either end makes no empty field.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

// The bytes as text, each maximal invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string to_text_lossy(std::string_view bytes);

}  // namespace vardek::platform
