#include "platform/text.hpp"

#include <cstdint>
#include <cstring>

namespace vardek::platform {
namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether the 8 bytes from `bytes` are all ASCII.
bool is_ascii_word(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

// The number of bytes of the longest prefix of `bytes` (at most 4) that is, or could still become, one valid UTF-8
// character, and whether that prefix is a whole character. Follows the table of well-formed byte sequences, so
// overlong forms, surrogates and values above U+10FFFF are invalid.
struct Sequence {
  std::size_t length;
  bool complete;
  char32_t code_point;
};

Sequence scan_sequence(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return {1, true, lead};

  std::size_t needed = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1, value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2, value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3, value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }

  std::size_t length = 1;
  for (std::size_t i = 1; i <= needed; ++i) {
    if (i >= bytes.size()) return {length, false, 0};
    const unsigned char byte = at(i);
    const bool in_range = (i == 1) ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!in_range) return {length, false, 0};
    value = (value << 6) | (byte & 0x3Fu);
    ++length;
  }
  return {length, true, value};
}

// The character that ends `text`, if the end is a whole valid character: its length and code point.
Sequence last_character(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  const Sequence sequence = scan_sequence(text.substr(start));
  if (sequence.complete && start + sequence.length == text.size()) return sequence;
  return {1, false, 0};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Kernel text is ASCII: eight bytes at a time while it lasts.
    if (bytes.size() - i >= 8 && is_ascii_word(bytes.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence sequence = scan_sequence(bytes.substr(i));
    if (!sequence.complete) return false;
    i += sequence.length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The length of the white-space character at the start of `text`, or 0 when it does not start with one.
std::size_t leading_space_length(std::string_view text) {
  if (static_cast<unsigned char>(text.front()) < 0x80) {
    return is_ascii_space(text.front()) ? 1 : 0;  // kernel text is ASCII: spare the decoder
  }
  const Sequence sequence = scan_sequence(text);
  return sequence.complete && is_white_space(sequence.code_point) ? sequence.length : 0;
}

std::size_t trailing_space_length(std::string_view text) {
  const Sequence sequence = last_character(text);
  return sequence.complete && is_white_space(sequence.code_point) ? sequence.length : 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = leading_space_length(text);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const std::size_t length = trailing_space_length(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

std::optional<std::string_view> next_field(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t length = leading_space_length(rest);
    if (length == 0) break;
    rest.remove_prefix(length);
  }
  if (rest.empty()) return std::nullopt;

  std::size_t end = 0;
  while (end < rest.size()) {
    if (static_cast<unsigned char>(rest[end]) < 0x80) {
      if (is_ascii_space(rest[end])) break;
      ++end;
      continue;
    }
    if (leading_space_length(rest.substr(end)) != 0) break;
    end += scan_sequence(rest.substr(end)).length;
  }
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
    result.append(text, start, found - start);
    result.append(to);
    start = found + from.size();
  }
  result.append(text, start);
  return result;
}

std::optional<LineCut> cut_line(std::string_view bytes, bool at_end, std::size_t searched) {
  const std::size_t feed = bytes.find('\n', searched);
  if (feed == std::string_view::npos) {
    if (!at_end || bytes.empty()) return std::nullopt;
    return LineCut{bytes, bytes.size()};
  }
  std::string_view line = bytes.substr(0, feed);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return LineCut{line, feed + 1};
}

std::string to_text_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence sequence = scan_sequence(bytes.substr(i));
    if (sequence.complete) {
      text.append(bytes.substr(i, sequence.length));
    } else {
      text.append(replacement);
    }
    i += sequence.length;
  }
  return text;
}

}  // namespace vardek::platform
