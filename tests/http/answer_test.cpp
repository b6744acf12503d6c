/*
 * Tests the writer that turns a Response into wire bytes. format_answer takes a response built
 * with text_response, set_status and add_header, a request context and a date string passed in by
 * the caller. The context holds the request version, a head-only flag and the coding the client
 * accepts. The tests pin the header order, the status line, when the body is chunked and when only
 * the head is sent. A local unchunk helper decodes chunked output to check that it reads back to
 * the original text.
 */
#include "platform/http/answer_internal.hpp"

#include <gtest/gtest.h>

namespace vardek::platform::http {
namespace {

// Covers the epoch, a leap day and the last second of a year; the Unix time argument is formatted
// in GMT with a weekday and a two-digit day.
TEST(HttpDate, IsImfFixdateInGmt) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(1709208000), "Thu, 29 Feb 2024 12:00:00 GMT");
  EXPECT_EQ(format_http_date(1767225599), "Wed, 31 Dec 2025 23:59:59 GMT");
}

// Server, Date and Content-Type come first. A caller's content-type in any letter case replaces
// the default, Connection is dropped, and Content-Length is computed from the body (2 for "{}")
// instead of the supplied 99.
TEST(Answer, HeadersComeInFixedOrderWithOneContentType) {
  Response response = text_response("{}");
  add_header(response, "X-First", "1");
  add_header(response, "content-type", "application/json");
  add_header(response, "Connection", "close");  // the library's own business: never sent
  add_header(response, "Content-Length", "99");
  EXPECT_EQ(format_answer(response, {{1, 1}, false, Coding::unspecified}, "DATE"),
            "HTTP/1.1 200 OK\r\nServer: vardek\r\nDate: DATE\r\nContent-Type: application/json\r\nX-First: 1\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

TEST(Answer, StatusLineCarriesTheRequestVersionAndReason) {
  Response response = text_response("Not Found");
  set_status(response, 404);
  EXPECT_EQ(format_answer(response, {{1, 0}, false, Coding::unspecified}, "D"),
            "HTTP/1.0 404 Not Found\r\nServer: vardek\r\nDate: D\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Length: 9\r\n\r\nNot Found");
  EXPECT_EQ(reason_phrase(400), "Bad Request");
  EXPECT_EQ(reason_phrase(417), "Expectation Failed");
  EXPECT_EQ(reason_phrase(505), "HTTP Version Not Supported");
}

// As the rows show: at 1.1 with no TE preference, a body of chunking_threshold bytes is chunked
// and one byte less is not. 1.0 never chunks, TE: chunked chunks even a 10-byte body, and TE:
// identity never does. 204 and 101 never chunk, while 304 and 404 are chunked like 200.
TEST(Answer, ChunkedUnderTheVersionStatusTeAndSizeRule) {
  struct Case {
    HttpVersion version;
    int status;
    Coding te;
    std::size_t size;
    bool chunked;
  };
  const Case cases[] = {
      {{1, 1}, 200, Coding::unspecified, chunking_threshold - 1, false},
      {{1, 1}, 200, Coding::unspecified, chunking_threshold, true},
      {{1, 0}, 200, Coding::unspecified, chunking_threshold, false},
      {{1, 0}, 200, Coding::chunked, 10, false},
      {{1, 1}, 200, Coding::chunked, 10, true},
      {{1, 1}, 200, Coding::identity, chunking_threshold * 3, false},
      {{1, 1}, 204, Coding::chunked, 10, false},
      {{1, 1}, 101, Coding::chunked, 10, false},
      {{1, 1}, 304, Coding::chunked, 10, true},
      {{1, 1}, 404, Coding::unspecified, chunking_threshold, true},
  };
  for (const Case& c : cases) {
    Response response = text_response(std::string(c.size, 'x'));
    set_status(response, c.status);
    EXPECT_EQ(uses_chunked_body(response, {c.version, false, c.te}), c.chunked)
        << c.status << " " << c.size << " " << static_cast<int>(c.te);
  }
}

// Reads a chunked body back; empty optional when the framing is broken.
std::optional<std::string> unchunk(std::string_view bytes) {
  std::string body;
  while (true) {
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    // The size line is read as hexadecimal, so "c350" gives a 50000-byte chunk.
    const std::size_t size = std::stoul(std::string(bytes.substr(0, end)), nullptr, 16);
    bytes.remove_prefix(end + 2);
    // The chunk's bytes must be followed at once by CRLF; a chunk of size 5 needs at least 7 bytes
    // left.
    if (bytes.size() < size + 2 || bytes.substr(size, 2) != "\r\n") return std::nullopt;
    body += bytes.substr(0, size);
    bytes.remove_prefix(size + 2);
    // The zero-size chunk ends the body, and any byte after its CRLF counts as broken framing, so
    // a trailer section is not accepted here.
    if (size == 0) return bytes.empty() ? std::optional(body) : std::nullopt;
  }
}

// The 50000-byte body is expected to be chunked, so the head must carry no Content-Length and the
// whole chunked body must decode back to the text.
TEST(Answer, ChunkedBodyReadsBackWhole) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  const std::string wire = format_answer(text_response(text), {{1, 1}, false, Coding::unspecified}, "D");
  const std::size_t head_end = wire.find("\r\n\r\n") + 4;
  // Searching with a CRLF before and the blank line after requires Transfer-Encoding to be a whole
  // header and the last one in the head.
  EXPECT_NE(wire.substr(0, head_end).find("\r\nTransfer-Encoding: chunked\r\n\r\n"), std::string::npos);
  EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
  EXPECT_EQ(unchunk(std::string_view(wire).substr(head_end)), text);
}

// A head-only request still announces the Content-Length of the body it omits (4 for "true"), and
// a large one still announces chunked. Statuses 100, 199, 204 and 304 end at the blank line with
// the body left out.
TEST(Answer, HeadAndBodilessStatusesSendHeadersOnly) {
  const std::string expected_head =
      "HTTP/1.1 200 OK\r\nServer: vardek\r\nDate: D\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "Content-Length: 4\r\n\r\n";
  EXPECT_EQ(format_answer(text_response("true"), {{1, 1}, true, Coding::unspecified}, "D"), expected_head);
  for (int status : {100, 199, 204, 304}) {
    Response response = text_response("body");
    set_status(response, status);
    const std::string wire = format_answer(response, {{1, 1}, false, Coding::unspecified}, "D");
    EXPECT_TRUE(wire.ends_with("\r\n\r\n")) << status;
    EXPECT_EQ(wire.find("body"), std::string::npos) << status;
  }
  const std::string big_head =
      format_answer(text_response(std::string(chunking_threshold, 'x')), {{1, 1}, true, Coding::unspecified}, "D");
  EXPECT_TRUE(big_head.ends_with("Transfer-Encoding: chunked\r\n\r\n"));
}

}  // namespace
}  // namespace vardek::platform::http
