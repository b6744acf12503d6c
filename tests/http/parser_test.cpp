/*
 * Tests parse_request_head, which reads a request head from a byte buffer. It reports an outcome
 * together with the parts it read and the count of bytes it used. Bytes after the head are left
 * unused, so a buffer may already hold a body or the next request. Other tests cover the
 * connection rule applied to a parsed head, the check of a single header line against the whole
 * parse, and the body discarder. start_body sets that discarder up and discard_body advances it
 * over successive buffers.
 */
#include "platform/http/parser.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vardek::platform::http {
namespace {

using enum HeadOutcome;

// Every proper prefix of a complete head must ask for more, and the whole must give `expected`.
HeadParse parse_every_prefix(std::string_view bytes) {
  // length runs from 0 to size-1, so the empty buffer is tried too and the full head is tried only
  // after the loop.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const HeadParse partial = parse_request_head(bytes.substr(0, length));
    EXPECT_EQ(partial.outcome, need_more) << "prefix of " << length << " bytes";
  }
  return parse_request_head(bytes);
}

// Parsing the head with the start of a second request after it must report the same used count, so
// pipelined bytes are never taken into the head.
TEST(RequestHead, CompleteHeadGivesItsPartsAndLengthThroughEveryPrefix) {
  const std::string head =
      "GET /v1/metrics?x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: Keep-Alive\r\nTE: chunked\r\n\r\n";
  const std::string bytes = head + "GET /next HTTP/1.1\r\n";
  const HeadParse whole = parse_every_prefix(head);
  ASSERT_EQ(whole.outcome, complete);
  EXPECT_EQ(whole.used, head.size());
  const HeadParse parse = parse_request_head(bytes);
  ASSERT_EQ(parse.outcome, complete);
  EXPECT_EQ(parse.used, head.size());
  EXPECT_EQ(parse.head.method, "GET");
  EXPECT_EQ(parse.head.target, "/v1/metrics?x=1");
  EXPECT_EQ(parse.head.version, (HttpVersion{1, 1}));
  EXPECT_TRUE(parse.head.connection_keep_alive);
  EXPECT_FALSE(parse.head.connection_close);
  EXPECT_EQ(parse.head.accepted_coding, Coding::chunked);
  EXPECT_EQ(parse.head.body.kind, BodyKind::none);
}

// Blanks, tabs, vertical tabs, form feeds, CR and LF around the request line are trimmed, and
// words after the version are ignored. Method case is kept. Inside the line only a single space
// separates words: a double space, tab or form feed is bad_request. 2.0 and 3.0 give
// version_not_supported, while 1.2 or a lower-case "http" are bad requests. A non-ASCII byte in
// the target gives close_silently.
TEST(RequestHead, RequestLineIsTrimmedSplitAtSingleBlanksAndKeepsTokensAsSent) {
  struct Case {
    std::string_view line;
    HeadOutcome outcome;
    std::string_view method;
    std::string_view target;
    HttpVersion version;
  };
  const Case cases[] = {
      {" \tget /x HTTP/1.0 \t", complete, "get", "/x", {1, 0}},
      {"\v\f\rGET /x HTTP/1.1\n\v\f", complete, "GET", "/x", {1, 1}},
      {"GET / HTTP/1.1 and more words", complete, "GET", "/", {1, 1}},
      {"BREW /pot HTTP/0.9", complete, "BREW", "/pot", {0, 9}},
      {"GET / HTTP/2.0", version_not_supported, "GET", "/", {2, 0}},
      {"GET / HTTP/3.0", version_not_supported, "GET", "/", {3, 0}},
      {"GET  / HTTP/1.1", bad_request, "", "", {1, 1}},
      {"GET / HTTP/1.2", bad_request, "", "", {1, 1}},
      {"GET / http/1.1", bad_request, "", "", {1, 1}},
      {"GET /", bad_request, "", "", {1, 1}},
      {"", bad_request, "", "", {1, 1}},
      {"GET\t/ HTTP/1.1", bad_request, "", "", {1, 1}},
      {"GET /a\x01z HTTP/1.1", bad_request, "", "", {1, 1}},
      {"GET /a\x7fz HTTP/1.1", bad_request, "", "", {1, 1}},
      {"GET /a\nForged: line HTTP/1.1", bad_request, "", "", {1, 1}},
      {"GET /a\vz HTTP/1.1", bad_request, "", "", {1, 1}},
      {"GET\f/ HTTP/1.1", bad_request, "", "", {1, 1}},
      {"GET /caf\xc3\xa9 HTTP/1.1", close_silently, "", "", {1, 1}},
  };
  for (const Case& c : cases) {
    const std::string bytes = std::string(c.line) + "\r\nHost: h\r\n\r\n";
    const HeadParse parse = parse_request_head(bytes);
    EXPECT_EQ(parse.outcome, c.outcome) << c.line;
    // A line that could not be read leaves the version at {1,1} in this table, while
    // version_not_supported carries the version that was sent.
    EXPECT_EQ(parse.head.version, c.version) << c.line;
    if (c.outcome == complete) {
      EXPECT_EQ(parse.head.method, c.method) << c.line;
      EXPECT_EQ(parse.head.target, c.target) << c.line;
    }
  }
}

// The request line is judged as soon as its CRLF arrives, before the header block ends. Without
// that CRLF the parser keeps waiting, even when the line already holds a byte that will close the
// connection.
TEST(RequestHead, BadRequestLineIsFoundBeforeTheHeadIsComplete) {
  EXPECT_EQ(parse_request_head("NONSENSE\r\n").outcome, bad_request);
  EXPECT_EQ(parse_request_head("GET /\xff").outcome, need_more);
  EXPECT_EQ(parse_request_head("GET /\xff HTTP/1.1\r\n").outcome, close_silently);
}

// A header that cannot be read still reports the version from the request line, here 1.0. Expect
// must be 100-continue in any case once surrounding blanks are trimmed; any other value, including
// a list, gives expectation_failed. Content-Length must be plain digits that fit. A
// Transfer-Encoding of gzip alone is bad_request.
TEST(RequestHead, HeaderLinesThatCannotBeReadKeepTheRequestVersion) {
  struct Case {
    std::string_view header;
    HeadOutcome outcome;
    bool expects_continue = false;
  };
  const Case cases[] = {
      {"NoColon", bad_request},
      {"Bad Name: x", bad_request},
      {"Bad\tName: x", bad_request},
      {"Bad\vName: x", bad_request},
      {"Name : x", bad_request},
      {"  Padded: value  ", complete},
      {"\v\fHost: x\r\v", complete},
      {"Empty:", complete},
      {"X-Long: a:b:c", complete},
      {"X-Utf8: caf\xc3\xa9", close_silently},
      {"Expect: 100-Continue", complete, true},
      {"Expect:\f100-continue\v", complete, true},
      {"Expect: 100-continue, x", expectation_failed},
      {"Expect: something-else", expectation_failed},
      {"Content-Length: 12a", bad_request},
      {"Content-Length: -1", bad_request},
      {"Content-Length: 99999999999999999999999", bad_request},
      {"Transfer-Encoding: gzip", bad_request},
  };
  for (const Case& c : cases) {
    const std::string bytes = "GET / HTTP/1.0\r\n" + std::string(c.header) + "\r\n\r\n";
    const HeadParse parse = parse_request_head(bytes);
    EXPECT_EQ(parse.outcome, c.outcome) << c.header;
    // expects_continue is set only by the two accepted Expect rows and stays false on every
    // failing one.
    EXPECT_EQ(parse.head.expects_continue, c.expects_continue) << c.header;
    if (c.outcome == bad_request || c.outcome == expectation_failed) {
      EXPECT_EQ(parse.head.version, (HttpVersion{1, 0})) << c.header;
    }
  }
}

// The single-line check must accept exactly the lines that let a whole head with that header
// complete, including the padded, empty-valued and non-ASCII cases.
TEST(RequestHead, SingleHeaderLineCheckAgreesWithTheWholeParse) {
  for (std::string_view line : {"Host: x", "  Padded: v  ", "\vHost: x\f", "Empty:", "NoColon", "Bad Name: x",
                                "Name : x", "Name\v: x", "X: caf\xc3\xa9", "\xff: x"}) {
    const std::string bytes = "GET / HTTP/1.1\r\n" + std::string(line) + "\r\n\r\n";
    EXPECT_EQ(is_readable_header_line(line), parse_request_head(bytes).outcome == complete) << line;
  }
}

TEST(RequestHead, LinesEndOnlyAtCrLf) {
  // A bare line feed does not end the request line: at its end it is white space, inside it a control character.
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\n\n").outcome, need_more);
  // The bare LF here is trailing white space of the request line, so the first CRLF ends the line
  // and the second ends the head.
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\n\r\n\r\n").outcome, complete);
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\nHost: x\r\n\r\n").outcome, bad_request);
  // In a header line the line feed is part of the value, so the head is not over yet.
  const HeadParse parse = parse_request_head("GET / HTTP/1.1\r\nA: b\nc\r\n\r\n");
  EXPECT_EQ(parse.outcome, complete);
}

// No header means no body, while Content-Length: 0 is a zero-length body. The header name is
// matched in any case. Repeated equal lengths are accepted but differing ones are not. A
// Transfer-Encoding list ending in chunked is chunked, and Transfer-Encoding together with
// Content-Length is bad_request.
TEST(RequestHead, BodyFraming) {
  struct Case {
    std::string_view headers;
    HeadOutcome outcome;
    BodyKind kind;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"", complete, BodyKind::none, 0},
      {"Content-Length: 0\r\n", complete, BodyKind::length, 0},
      {"content-length: 42\r\n", complete, BodyKind::length, 42},
      {"Content-Length: 7\r\nContent-Length: 7\r\n", complete, BodyKind::length, 7},
      {"Content-Length: 7\r\nContent-Length: 8\r\n", bad_request, BodyKind::none, 0},
      {"Transfer-Encoding: gzip, Chunked\r\n", complete, BodyKind::chunked, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", bad_request, BodyKind::none, 0},
  };
  for (const Case& c : cases) {
    const std::string bytes = "POST / HTTP/1.1\r\n" + std::string(c.headers) + "\r\n";
    const HeadParse parse = parse_request_head(bytes);
    ASSERT_EQ(parse.outcome, c.outcome) << c.headers;
    if (c.outcome != complete) continue;
    EXPECT_EQ(parse.head.body.kind, c.kind) << c.headers;
    EXPECT_EQ(parse.head.body.length, c.length) << c.headers;
  }
}

// version_not_supported wins over a bad Expect, and so does a bad Content-Length. For an
// unsupported version the head length and body framing are still filled in: used stops before
// "abc" and the body length is 3.
TEST(RequestHead, VersionAndFramingErrorsComeBeforeExpectation) {
  EXPECT_EQ(parse_request_head("GET / HTTP/2.0\r\nExpect: x\r\n\r\n").outcome, version_not_supported);
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nExpect: x\r\nContent-Length: z\r\n\r\n").outcome, bad_request);
  const std::string head = "GET / HTTP/2.0\r\nContent-Length: 3\r\n\r\n";
  const HeadParse parse = parse_request_head(head + "abc");
  EXPECT_EQ(parse.used, head.size());
  EXPECT_EQ(parse.head.body.length, 3u);
}

// The highest weight wins and ties go to the first listed. Unknown codings such as gzip or
// trailers are ignored. A q that is zero, negative, empty, non-numeric or has trailing junk drops
// its entry, while 0.001 still counts. Exponent forms are read: 5e-1 ties 0.5, so identity, listed
// first, wins, while +6E-1 beats it. Entries from two TE headers are weighed together.
TEST(RequestHead, TeHeaderPicksTheFirstEntryOfHighestWeight) {
  struct Case {
    std::string_view te;
    Coding coding;
  };
  const Case cases[] = {
      {"chunked", Coding::chunked},
      {"IDENTITY", Coding::identity},
      {"gzip, deflate", Coding::unspecified},
      {"identity;q=0.5, chunked;q=0.8", Coding::chunked},
      {"chunked;q=0.5, identity", Coding::identity},
      {"chunked;q=0, gzip", Coding::unspecified},
      {"identity, chunked", Coding::identity},
      {"trailers, chunked;q=1.0, identity;q=1", Coding::chunked},
      {"gzip;q=1, identity; q=0.001", Coding::identity},
      {"chunked;q=-1", Coding::unspecified},
      {"chunked;q=-0.5, identity;q=0", Coding::unspecified},
      {"chunked;q=0e0", Coding::unspecified},
      {"chunked;q=0.000", Coding::unspecified},
      {"chunked;q=", Coding::unspecified},
      {"chunked;q=high", Coding::unspecified},
      {"chunked;q=1x", Coding::unspecified},
      {"identity;q=0.5, chunked;q=5e-1", Coding::identity},
      {"identity;q=0.5, chunked;q=+6E-1", Coding::chunked},
      {"identity;q=-1, chunked;q=1e-3", Coding::chunked},
  };
  for (const Case& c : cases) {
    const std::string bytes = "GET / HTTP/1.1\r\nTE: " + std::string(c.te) + "\r\n\r\n";
    const HeadParse parse = parse_request_head(bytes);
    ASSERT_EQ(parse.outcome, complete) << c.te;
    EXPECT_EQ(parse.head.accepted_coding, c.coding) << c.te;
  }
  const HeadParse two = parse_request_head("GET / HTTP/1.1\r\nTE: identity;q=0.2\r\nTE: chunked;q=0.4\r\n\r\n");
  EXPECT_EQ(two.head.accepted_coding, Coding::chunked);
}

// 1.1 stays open unless Connection carries close, in any case; an UPGRADE token also closes it,
// and so does close after keep-alive. 1.0 closes unless keep-alive is sent, and 0.9 follows the
// 1.1 rule.
TEST(RequestHead, ConnectionRules) {
  struct Case {
    std::string_view request;
    bool keeps_open;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: UPGRADE\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: other\r\n\r\n", false},
      {"GET / HTTP/0.9\r\n\r\n", true},
      {"GET / HTTP/0.9\r\nConnection: close\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    const HeadParse parse = parse_request_head(c.request);
    ASSERT_EQ(parse.outcome, complete) << c.request;
    EXPECT_EQ(keeps_connection_open(parse.head), c.keeps_open) << c.request;
  }
}

// max_head_bytes is an inclusive bound. A head of exactly that size completes, one byte more is
// bad_request, and the error still reports the request-line version. A buffer of max_head_bytes
// bytes with no line end is already rejected, while one byte less still waits.
TEST(RequestHead, HeadLongerThanTheBoundIsABadRequest) {
  const std::string line = "GET / HTTP/1.0\r\n";
  // One header padded so that the whole head, with its closing empty line, is exactly `size` bytes.
  const auto head_of_size = [&](std::size_t size) {
    // The request line takes 16 bytes, "P: " takes 3 and the two closing CRLFs take 4, so a size
    // of 100 gets 77 padding bytes.
    return line + "P: " + std::string(size - line.size() - 3 - 4, 'p') + "\r\n\r\n";
  };
  ASSERT_EQ(head_of_size(max_head_bytes).size(), max_head_bytes);
  EXPECT_EQ(parse_request_head(head_of_size(max_head_bytes)).outcome, complete);
  const HeadParse over = parse_request_head(head_of_size(max_head_bytes + 1));
  EXPECT_EQ(over.outcome, bad_request);
  EXPECT_EQ(over.head.version, (HttpVersion{1, 0}));
  EXPECT_EQ(parse_request_head(std::string(max_head_bytes, 'a')).outcome, bad_request);
  EXPECT_EQ(parse_request_head(std::string(max_head_bytes - 1, 'a')).outcome, need_more);
}

// Feeds `bytes` in pieces of `piece` bytes, keeping unconsumed bytes as the I/O thread does.
BodyStep feed(BodyDiscard& body, std::string_view bytes, std::size_t piece, std::size_t& total_used) {
  std::string buffered;
  BodyStep step;
  total_used = 0;
  for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
    buffered += bytes.substr(pos, piece);
    // discard_body reports how many buffered bytes it consumed. Only those are erased, so a partly
    // received size line is offered again with the next piece.
    step = discard_body(body, buffered);
    total_used += step.used;
    buffered.erase(0, step.used);
    // Stopping at done or invalid leaves the bytes of the following request unconsumed; if every
    // piece was fed without finishing, the last need_more step is returned.
    if (step.progress != BodyProgress::need_more) return step;
  }
  return step;
}

// Piece sizes of 1, 2, 3 and 7 split size lines, CRLFs, extensions and trailers at many different
// points. The used count must equal the body exactly, leaving the next request line untouched. "A"
// is a hex size of 10, ";ext=1" is skipped and the trailer runs up to its empty line.
TEST(RequestBody, IsConsumedExactlyUpToTheNextRequestInAnyPieces) {
  struct Case {
    BodyFraming framing;
    std::string_view body;
  };
  const Case cases[] = {
      {{BodyKind::length, 5}, "hello"},
      {{BodyKind::chunked, 0}, "5\r\nhello\r\n0\r\n\r\n"},
      {{BodyKind::chunked, 0}, "A;ext=1\r\n0123456789\r\n1\r\n!\r\n0\r\nTrailer: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const std::string bytes = std::string(c.body) + "GET / HTTP/1.1\r\n";
    for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
      BodyDiscard body = start_body(c.framing);
      std::size_t used = 0;
      const BodyStep step = feed(body, bytes, piece, used);
      EXPECT_EQ(step.progress, BodyProgress::done) << c.body << " in pieces of " << piece;
      EXPECT_EQ(used, c.body.size()) << c.body << " in pieces of " << piece;
    }
  }
}

TEST(RequestBody, ZeroLengthIsDoneAtOnceAndBrokenChunksAreInvalid) {
  // Zero-length and bodiless framing start already done, so no discard_body call is needed.
  EXPECT_EQ(start_body({BodyKind::length, 0}).stage, BodyDiscard::Stage::done);
  EXPECT_EQ(start_body({BodyKind::none, 0}).stage, BodyDiscard::Stage::done);
  // Broken cases: a non-hex size, data not followed by CRLF, an empty size line, and a 17-digit
  // hex size, more digits than a 64-bit count holds.
  for (std::string_view broken : {"zz\r\n", "5\r\nhelloXX", "\r\n", "12345678901234567\r\n"}) {
    BodyDiscard body = start_body({BodyKind::chunked, 0});
    EXPECT_EQ(discard_body(body, broken).progress, BodyProgress::invalid) << broken;
  }
  BodyDiscard endless = start_body({BodyKind::chunked, 0});
  // A size line of 5000 digits with no CRLF is invalid rather than need_more, so an unending size
  // line is not buffered forever.
  EXPECT_EQ(discard_body(endless, std::string(5000, '1')).progress, BodyProgress::invalid);
}

}  // namespace
}  // namespace vardek::platform::http
