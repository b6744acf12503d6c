// The UTF-8 validator against a decoder written here, and the text helpers built on it, on arbitrary bytes.

#include <string>

#include "fuzz/checks.hpp"
#include "platform/text.hpp"

namespace vardek::fuzz {
namespace {

// Decodes by the bit patterns of the lead byte, then rules out overlong forms, surrogates and values past U+10FFFF.
bool reference_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    char32_t value;
    // Lead classes: 0xxxxxxx takes 1 byte, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4. A continuation
    // byte or F8–FF as a lead is rejected.
    if (lead < 0x80) {
      length = 1, value = lead;
    } else if ((lead >> 5) == 0x6) {
      length = 2, value = lead & 0x1Fu;
    } else if ((lead >> 4) == 0xE) {
      length = 3, value = lead & 0x0Fu;
    } else if ((lead >> 3) == 0x1E) {
      length = 4, value = lead & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the buffer is invalid.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      // Every byte after the lead must be of the form 10xxxxxx; its low six bits are shifted in.
      if ((next >> 6) != 0x2) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    // The least value for each length, indexed by length. C0 80 decodes to 0, which is below 0x80,
    // so it is an overlong form and rejected.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length]) return false;
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    // F4 90 80 80 decodes to 0x110000 and is rejected here.
    if (value > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

// Checks the validator against the reference decoder, then the lossy conversion, trim, and the
// field walk over the same bytes.
Finding check_utf8(std::string_view bytes) {
  const bool valid = platform::is_valid_utf8(bytes);
  if (valid != reference_valid_utf8(bytes)) return valid ? "accepts invalid UTF-8" : "rejects valid UTF-8";

  const std::string lossy = platform::to_text_lossy(bytes);
  // The lossy text must be valid in every case and must equal the input when the input is valid.
  if (!platform::is_valid_utf8(lossy)) return "the lossy text is not valid UTF-8";
  if (valid && lossy != bytes) return "the lossy text changes valid UTF-8";

  const std::string_view trimmed = platform::trim(bytes);
  if (!is_inside(trimmed, bytes)) return "trim leaves its text";
  // Trimming twice must give the same view as trimming once.
  if (platform::trim(trimmed) != trimmed) return "trim is not idempotent";
  if (!trimmed.empty() && (is_ascii_space(trimmed.front()) || is_ascii_space(trimmed.back()))) {
    return "trim leaves an ASCII blank at an end";
  }

  // Each field must start at or after the end of the one before, so fields come in order and never
  // overlap.
  const char* previous_end = bytes.data();
  std::string_view rest = bytes;
  // next_field advances rest and ends the walk when it yields nothing.
  while (const auto next = platform::next_field(rest)) {
    const std::string_view field = *next;
    if (field.empty()) return "an empty field";
    if (!is_inside(field, bytes) || field.data() < previous_end) return "fields out of place or overlapping";
    previous_end = field.data() + field.size();
    for (const char c : field) {
      if (is_ascii_space(c)) return "a field holds an ASCII blank";
    }
    // Fields already hold no ASCII blank, so on valid UTF-8 trim must remove nothing more from
    // one. On invalid bytes this check is skipped.
    if (valid && platform::trim(field) != field) return "a field has white space at an end";
  }
  return std::nullopt;
}

}  // namespace vardek::fuzz

VARDEK_FUZZ_TARGET(vardek::fuzz::check_utf8)
