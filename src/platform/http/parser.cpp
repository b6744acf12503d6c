/*
 * Parses an HTTP/1.x request head and throws away request bodies as their bytes arrive.
 * `parse_request_head` walks CR LF-ended lines inside a window cut at the head bound: it reads the
 * first as the request line and hands each later one to `note_header`, which fills both the
 * `RequestHead` and a `HeaderFacts` scratch record. `finish_head` then turns those facts into one
 * outcome. `start_body` turns the framing found into a `BodyDiscard`, and `discard_body` advances
 * that state across calls, so a body may arrive split at any byte.
 */
#include "platform/http/parser.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace vardek::platform::http {
namespace {

constexpr std::string_view crlf = "\r\n";
// A chunk-size line or a trailer line longer than this is not a body we are willing to read.
constexpr std::size_t max_body_line = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool has_non_ascii(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string_view trim_if(std::string_view text, bool (*is_space)(char)) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_blanks(std::string_view text) { return trim_if(text, is_blank); }

// Head lines, and the parts of header values, are trimmed of all ASCII white space: the only white space a head line
// can hold, since a byte outside ASCII closes the connection.
std::string_view trim_space(std::string_view text) { return trim_if(text, is_ascii_space); }

std::optional<HttpVersion> parse_version(std::string_view word) {
  // HTTP/2.0 and 3.0 are recognised so that `finish_head` can answer 505 rather than 400; any
  // other version word fails the request line.
  constexpr std::array<std::pair<std::string_view, HttpVersion>, 5> known = {{
      {"HTTP/0.9", {0, 9}},
      {"HTTP/1.0", {1, 0}},
      {"HTTP/1.1", {1, 1}},
      {"HTTP/2.0", {2, 0}},
      {"HTTP/3.0", {3, 0}},
  }};
  for (const auto& [text, version] : known) {
    if (word == text) return version;
  }
  return std::nullopt;
}

// The request line, already trimmed: parts cut at single blanks, the third one the version.
bool parse_request_line(std::string_view line, RequestHead& head) {
  if (std::ranges::any_of(line, is_control)) return false;
  std::array<std::string_view, 3> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // With fewer than three parts, `start` runs past the end: for "GET /", part 1 ends at 5 and
    // `start` becomes 6, which is more than 5, so the line fails. Two blanks in a row give an
    // empty part, and anything after the version's blank is not looked at.
    if (start > line.size()) return false;
    const std::size_t blank = line.find(' ', start);
    const std::size_t end = blank == std::string_view::npos ? line.size() : blank;
    parts[i] = line.substr(start, end - start);
    start = end + 1;
  }
  const auto version = parse_version(parts[2]);
  if (!version) return false;
  head.method = parts[0];
  head.target = parts[1];
  head.version = *version;
  return true;
}

// A "q" weight, read as a float reader reads a number (sign, fraction, exponent); one that cannot be read at all
// counts as 0, so its entry does not count.
float parse_weight(std::string_view text) {
  const auto weight = parse_f32(text);
  return weight ? *weight : 0.0f;
}

// State gathered over the header lines of one head.
struct HeaderFacts {
  float best_weight = 0;
  bool expect_failed = false;
  bool framing_bad = false;
  bool has_content_length = false;
  bool has_transfer_encoding = false;
};

// Each "TE" entry is "coding;q=weight"; the first entry of the highest weight above 0 wins.
void note_te(std::string_view value, RequestHead& head, HeaderFacts& facts) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    // With no comma left, this entry is the last; an empty entry between commas is read as an
    // unspecified coding and changes nothing.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);

    const std::size_t semicolon = entry.find(';');
    const std::string_view coding = trim_space(entry.substr(0, semicolon));
    float weight = 1.0f;
    std::string_view params = semicolon == std::string_view::npos ? std::string_view{} : entry.substr(semicolon + 1);
    while (!params.empty()) {
      const std::size_t next = params.find(';');
      const std::string_view param = trim_space(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      if (param.size() >= 2 && to_ascii_lower(param[0]) == 'q' && param[1] == '=') {
        weight = parse_weight(trim_space(param.substr(2)));
        // Only the first "q=" parameter of an entry is read.
        break;
      }
    }
    Coding kind = Coding::unspecified;
    if (equals_ignoring_ascii_case(coding, "chunked")) kind = Coding::chunked;
    if (equals_ignoring_ascii_case(coding, "identity")) kind = Coding::identity;
    // The strict comparison keeps the earlier entry on a tie: "identity;q=0.5, chunked;q=0.5"
    // picks identity. A weight of 0 never wins, since `best_weight` starts at 0.
    if (kind != Coding::unspecified && weight > 0 && weight > facts.best_weight) {
      facts.best_weight = weight;
      head.accepted_coding = kind;
    }
  }
}

void note_transfer_encoding(std::string_view value, RequestHead& head, HeaderFacts& facts) {
  facts.has_transfer_encoding = true;
  // Only the last listed coding decides the framing: "gzip, chunked" is chunked, while "chunked,
  // gzip" marks the framing bad.
  const std::size_t comma = value.rfind(',');
  const std::string_view last = trim_space(comma == std::string_view::npos ? value : value.substr(comma + 1));
  if (equals_ignoring_ascii_case(last, "chunked")) {
    head.body.kind = BodyKind::chunked;
  } else {
    facts.framing_bad = true;
  }
}

void note_content_length(std::string_view value, RequestHead& head, HeaderFacts& facts) {
  // Digits only: no sign, and the value is already trimmed.
  const auto length = read_decimal_digits(value);
  // A repeated Content-Length with the same value is accepted; 5 followed by 6 marks the framing
  // bad.
  if (!length || (facts.has_content_length && head.body.length != *length)) {
    facts.framing_bad = true;
    return;
  }
  facts.has_content_length = true;
  head.body.length = *length;
}

void note_header(std::string_view name, std::string_view value, RequestHead& head, HeaderFacts& facts) {
  if (equals_ignoring_ascii_case(name, "connection")) {
    // These are substring checks, so a token that merely contains "close" also counts.
    if (contains_ignoring_ascii_case(value, "close") || contains_ignoring_ascii_case(value, "upgrade")) {
      head.connection_close = true;
    }
    if (contains_ignoring_ascii_case(value, "keep-alive")) head.connection_keep_alive = true;
  } else if (equals_ignoring_ascii_case(name, "te")) {
    note_te(value, head, facts);
  } else if (equals_ignoring_ascii_case(name, "expect")) {
    if (equals_ignoring_ascii_case(value, "100-continue")) {
      head.expects_continue = true;
    } else {
      // Any other Expect value leads to a 417, unless framing or version problems are answered
      // first.
      facts.expect_failed = true;
    }
  } else if (equals_ignoring_ascii_case(name, "content-length")) {
    note_content_length(value, head, facts);
  } else if (equals_ignoring_ascii_case(name, "transfer-encoding")) {
    note_transfer_encoding(value, head, facts);
  }
}

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A header line, already trimmed: the name before its first ':', holding no white space, and the value after it,
// trimmed. nullopt when the line cannot be read.
std::optional<HeaderField> split_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  // Leading blanks are already trimmed, so this refuses a blank before the colon, as in "Host :
  // x".
  if (std::ranges::any_of(name, is_ascii_space)) return std::nullopt;
  return HeaderField{name, trim_space(line.substr(colon + 1))};
}

HeadParse finish_head(RequestHead head, const HeaderFacts& facts, std::size_t used) {
  // Content-Length together with Transfer-Encoding is refused even when both parsed. The checks
  // below run in a fixed priority: framing, then version, then Expect.
  bool framing_bad = facts.framing_bad || (facts.has_content_length && facts.has_transfer_encoding);
  if (facts.has_content_length && !framing_bad) head.body.kind = BodyKind::length;
  if (framing_bad) return {HeadOutcome::bad_request, head, used};
  if (head.version.major >= 2) return {HeadOutcome::version_not_supported, head, used};
  if (facts.expect_failed) return {HeadOutcome::expectation_failed, head, used};
  return {HeadOutcome::complete, head, used};
}

}  // namespace

HeadParse parse_request_head(std::string_view bytes, std::size_t max_head) {
  RequestHead head;
  HeaderFacts facts;
  // Bytes past `max_head` are never searched, so a head can never be taken longer than the bound.
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), max_head));
  std::size_t pos = 0;
  bool first_line = true;
  while (true) {
    const std::size_t end = window.find(crlf, pos);
    // A line whose CR LF would end past the bound counts as not found.
    if (end == std::string_view::npos || end + crlf.size() > max_head) {
      // Once the buffer reaches the bound without a usable line end, waiting cannot help, so the
      // request is refused. Error outcomes leave `used` at 0.
      if (bytes.size() >= max_head) return {HeadOutcome::bad_request, head, 0};
      return {HeadOutcome::need_more, head, 0};
    }
    const std::string_view line = window.substr(pos, end - pos);
    pos = end + crlf.size();
    // The ASCII check comes before any other check of a line, so a non-ASCII byte always closes
    // silently.
    if (has_non_ascii(line)) return {HeadOutcome::close_silently, head, 0};
    if (first_line) {
      first_line = false;
      // A failed request line returns a default head, so the 400 goes out with version 1.1.
      if (!parse_request_line(trim_space(line), head)) return {HeadOutcome::bad_request, RequestHead{}, 0};
      continue;
    }
    // `pos` is already past the empty line, so `used` covers the whole head.
    if (line.empty()) return finish_head(head, facts, pos);
    const auto field = split_header_line(trim_space(line));
    if (!field) return {HeadOutcome::bad_request, head, 0};
    note_header(field->name, field->value, head, facts);
  }
}

bool is_readable_header_line(std::string_view line) {
  return !has_non_ascii(line) && split_header_line(trim_space(line)).has_value();
}

bool keeps_connection_open(const RequestHead& head) {
  if (head.connection_close) return false;
  // Any version other than 1.0, including 0.9, stays open unless "close" or "upgrade" was seen.
  return head.version != HttpVersion{1, 0} || head.connection_keep_alive;
}

BodyDiscard start_body(const BodyFraming& framing) {
  switch (framing.kind) {
    case BodyKind::length:
      // A zero length starts at `done`, so nothing is consumed.
      return {framing.length == 0 ? BodyDiscard::Stage::done : BodyDiscard::Stage::length, framing.length, 0};
    case BodyKind::chunked: return {BodyDiscard::Stage::chunk_size, 0, 0};
    case BodyKind::none: break;
  }
  // No body gives a default `BodyDiscard`, whose stage is `done`.
  return {};
}

namespace {

// "1a3f" or "1a3f;name=value", with optional blanks before the extension.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  // With no ';', `find` yields npos and the minimum falls back to the line's length.
  const std::size_t end = std::min(line.find(';'), line.size());
  const std::string_view digits = trim_blanks(line.substr(0, end));
  // Sixteen hex digits fit in 64 bits, so the sum below cannot overflow; seventeen are refused
  // even if they are leading zeros.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const char lower = to_ascii_lower(c);
    std::uint64_t digit = 0;
    if (lower >= '0' && lower <= '9') {
      digit = static_cast<std::uint64_t>(lower - '0');
    } else if (lower >= 'a' && lower <= 'f') {
      digit = static_cast<std::uint64_t>(lower - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

BodyStep discard_body(BodyDiscard& body, std::string_view bytes) {
  using Stage = BodyDiscard::Stage;
  std::size_t pos = 0;
  while (true) {
    const std::string_view rest = bytes.substr(pos);
    switch (body.stage) {
      // `pos` tells the caller where the next request's bytes begin.
      case Stage::done: return {BodyProgress::done, pos};
      case Stage::length:
      case Stage::chunk_data: {
        // Takes whatever is here up to what the body or chunk still needs; `remaining` keeps the
        // rest for the next call.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(body.remaining, rest.size()));
        pos += take;
        body.remaining -= take;
        if (body.remaining > 0) return {BodyProgress::need_more, pos};
        // A finished chunk must be followed by its own CR LF, while a length-framed body is simply
        // over.
        body.stage = body.stage == Stage::length ? Stage::done : Stage::chunk_data_end;
        break;
      }
      case Stage::chunk_data_end:
        if (rest.size() < crlf.size()) {
          // A lone '\r' may still become CR LF, so it waits; any other single byte cannot.
          if (!rest.empty() && rest[0] != '\r') return {BodyProgress::invalid, pos};
          return {BodyProgress::need_more, pos};
        }
        if (!rest.starts_with(crlf)) return {BodyProgress::invalid, pos};
        pos += crlf.size();
        body.stage = Stage::chunk_size;
        break;
      case Stage::chunk_size:
      case Stage::trailer: {
        // A line past the bound is refused whether or not its end has arrived, so the verdict does not depend on
        // how the bytes were split: a CR at the end of what came may start the line's CR LF.
        const std::size_t end = rest.find(crlf);
        if (end == std::string_view::npos) {
          // Example: 4096 bytes followed by a '\r' still wait, because that '\r' may start the CR
          // LF and is not counted as part of the line.
          const std::size_t line_so_far = rest.size() - (rest.ends_with('\r') ? 1 : 0);
          if (line_so_far > max_body_line) return {BodyProgress::invalid, pos};
          return {BodyProgress::need_more, pos};
        }
        if (end > max_body_line) return {BodyProgress::invalid, pos};
        const std::string_view line = rest.substr(0, end);
        pos += end + crlf.size();
        if (body.stage == Stage::trailer) {
          body.trailer_bytes += end + crlf.size();
          // The trailer's lines, including its closing empty line, are bounded in total like a
          // head.
          if (body.trailer_bytes > max_head_bytes) return {BodyProgress::invalid, pos};
          if (line.empty()) body.stage = Stage::done;
          break;
        }
        const auto size = parse_chunk_size(line);
        if (!size) return {BodyProgress::invalid, pos};
        body.remaining = *size;
        // A zero size ends the data and moves to the trailer, which ends at its first empty line.
        body.stage = *size == 0 ? Stage::trailer : Stage::chunk_data;
        break;
      }
    }
  }
}

}  // namespace vardek::platform::http
