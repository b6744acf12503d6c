#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vardek::platform::http {

// A request head (request line and headers, with the empty line that ends it) may be at most this long.
inline constexpr std::size_t max_head_bytes = 64 * 1024;

struct HttpVersion {
  std::uint8_t major = 1;
  std::uint8_t minor = 1;
};

[[nodiscard]] constexpr bool operator==(HttpVersion a, HttpVersion b) {
  return a.major == b.major && a.minor == b.minor;
}
// Strictly later than 1.0: only such requests may get a chunked answer.
[[nodiscard]] constexpr bool is_above_1_0(HttpVersion v) { return v.major > 1 || (v.major == 1 && v.minor > 0); }

// The answer coding a request's "TE" header asks for.
enum class Coding { unspecified, chunked, identity };

enum class BodyKind { none, length, chunked };

struct BodyFraming {
  BodyKind kind = BodyKind::none;
  std::uint64_t length = 0;  // BodyKind::length only
};

// What the library needs of one request head. The views point into the bytes that were parsed.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  HttpVersion version;
  bool connection_close = false;       // "Connection" holds "close" or "upgrade"
  bool connection_keep_alive = false;  // "Connection" holds "keep-alive"
  bool expects_continue = false;       // "Expect: 100-continue": the client may hold its body back
  Coding accepted_coding = Coding::unspecified;
  BodyFraming body;
};

enum class HeadOutcome {
  need_more,              // no complete head yet, nothing wrong so far
  complete,               // `head` and `used` are set
  bad_request,            // answer 400 with `head.version` in the status line, then close
  expectation_failed,     // answer 417, then close
  version_not_supported,  // answer 505; `head` and `used` are set and the connection goes on
  close_silently,         // a byte outside ASCII: close without an answer
};

struct HeadParse {
  HeadOutcome outcome = HeadOutcome::need_more;
  RequestHead head;
  std::size_t used = 0;  // bytes of the head, through its closing empty line
};

// Reads the request head at the start of `bytes`, which hold what has arrived so far. Errors in a line are found as
// soon as that line is complete.
[[nodiscard]] HeadParse parse_request_head(std::string_view bytes, std::size_t max_head = max_head_bytes);

// Whether one header line (without its CR LF) passes the checks `parse_request_head` makes of it alone, so that a
// caller that has seen a line complete can tell whether parsing the head again would find something new.
[[nodiscard]] bool is_readable_header_line(std::string_view line);

// Whether the connection stays open after answering this request: not after "close" or "upgrade" in "Connection",
// and not after an HTTP/1.0 request without "keep-alive" there.
[[nodiscard]] bool keeps_connection_open(const RequestHead& head);

// Throws away a request body as its bytes arrive.
struct BodyDiscard {
  enum class Stage { length, chunk_size, chunk_data, chunk_data_end, trailer, done };
  Stage stage = Stage::done;
  std::uint64_t remaining = 0;  // bytes left of the body (length) or of the current chunk
  std::size_t trailer_bytes = 0;
};

enum class BodyProgress { need_more, done, invalid };

struct BodyStep {
  BodyProgress progress = BodyProgress::need_more;
  std::size_t used = 0;  // bytes of `bytes` that belonged to the body
};

[[nodiscard]] BodyDiscard start_body(const BodyFraming& framing);
// Consumes body bytes from the start of `bytes`; the rest, once done, belongs to the next request.
[[nodiscard]] BodyStep discard_body(BodyDiscard& body, std::string_view bytes);

}  // namespace vardek::platform::http
