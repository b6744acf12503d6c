#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/parser.hpp"

namespace vardek::platform::http {

inline constexpr std::string_view default_content_type = "text/plain; charset=UTF-8";
inline constexpr std::string_view server_name = "vardek";
// Bodies of at least this many bytes go out chunked unless the request's "TE" says otherwise.
inline constexpr std::size_t chunking_threshold = 32768;

struct Header {
  std::string name;
  std::string value;
};

// An answer: status code, the answer's own header lines and a text body.
struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
};

// Status 200, the body, and "Content-Type: text/plain; charset=UTF-8".
[[nodiscard]] Response text_response(std::string body);
void set_status(Response& response, int status);
// An added "Content-Type" replaces the one the answer has; any other header is appended.
void add_header(Response& response, std::string_view name, std::string_view value);

// What of the request shapes its answer on the wire.
struct AnswerContext {
  HttpVersion version;
  bool head_method = false;
  Coding accepted_coding = Coding::unspecified;
};

[[nodiscard]] AnswerContext answer_context(const RequestHead& head);

// IMF-fixdate in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string format_http_date(std::time_t time);
// The whole answer as it goes on the wire: status line, "Server", "Date", the answer's headers, the length header,
// the empty line and the body (chunked, or none for HEAD and 1xx/204/304). The body goes chunked to a request
// later than HTTP/1.0, for a status of 200 or more other than 204, when its "TE" asks for chunked or, asking for
// neither chunked nor identity, the body is at least chunking_threshold bytes long.
[[nodiscard]] std::string format_answer(const Response& response, const AnswerContext& context, std::string_view date);

}  // namespace vardek::platform::http
