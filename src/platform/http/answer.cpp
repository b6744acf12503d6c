/*
 * Turns a Response and the request's AnswerContext into the exact bytes of an HTTP answer. Callers
 * build the Response with text_response, set_status and add_header. format_answer then uses
 * uses_chunked_body and has_no_body to decide how the body is framed and whether it is sent. It
 * writes the status line, the fixed "Server" and "Date" headers, the answer's own headers without
 * the framing ones, one length header, and the body. The date text comes in ready-made, in the
 * form format_http_date produces.
 */
#include "platform/http/answer.hpp"
#include "platform/http/answer_internal.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/text.hpp"

namespace vardek::platform::http {
namespace {

// The largest chunk of a chunked body.
constexpr std::size_t chunk_size = 16 * 1024;

// The library writes these itself; an answer's own copy of them is left out.
bool is_framing_header(std::string_view name) {
  // Compared without regard to ASCII case, so a "content-length" set by a handler is dropped too,
  // and the computed header stays the only one.
  return equals_ignoring_ascii_case(name, "Connection") || equals_ignoring_ascii_case(name, "Content-Length") ||
         equals_ignoring_ascii_case(name, "Transfer-Encoding");
}

bool has_no_body(const Response& response, const AnswerContext& context) {
  // HEAD answers and 1xx, 204 and 304 statuses send no body bytes, whatever Response::body holds.
  return context.head_method || (response.status >= 100 && response.status < 200) || response.status == 204 ||
         response.status == 304;
}

void append_number(std::string& out, std::uint64_t value, int base = 10) {
  // 24 characters hold any 64-bit value, which needs at most 20 decimal or 16 hexadecimal digits,
  // so to_chars cannot run out of room.
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  out.append(digits.data(), result.ptr);
}

void append_two_digits(std::string& out, int value) {
  // Meant for 0 to 99 only; 7 becomes "07".
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void append_chunked(std::string& out, std::string_view body) {
  // A 40000-byte body goes out as chunks of 16384, 16384 and 7232 bytes, with size lines "4000",
  // "4000" and "1c40" in lowercase hex.
  for (std::size_t pos = 0; pos < body.size(); pos += chunk_size) {
    const std::string_view chunk = body.substr(pos, chunk_size);
    append_number(out, chunk.size(), 16);
    out.append("\r\n").append(chunk).append("\r\n");
  }
  // A zero-size chunk and an empty trailer end the body; an empty body is this line alone.
  out.append("0\r\n\r\n");
}

}  // namespace

Response text_response(std::string body) {
  Response response;
  response.headers.push_back({"Content-Type", std::string(default_content_type)});
  response.body = std::move(body);
  return response;
}

void set_status(Response& response, int status) { response.status = status; }

void add_header(Response& response, std::string_view name, std::string_view value) {
  // Only the first existing Content-Type is replaced; any other header added twice appears twice.
  if (equals_ignoring_ascii_case(name, "Content-Type")) {
    const auto existing = std::ranges::find_if(
        response.headers, [](const Header& header) { return equals_ignoring_ascii_case(header.name, "Content-Type"); });
    if (existing != response.headers.end()) {
      existing->value = value;
      return;
    }
  }
  response.headers.push_back({std::string(name), std::string(value)});
}

AnswerContext answer_context(const RequestHead& head) {
  // The method is compared exactly, so a lowercase "head" counts as a request that gets a body.
  return {head.version, head.method == "HEAD", head.accepted_coding};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // The numeric code is still written; only the phrase is generic.
    default: return "Unknown";
  }
}

std::string format_http_date(std::time_t time) {
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  gmtime_r(&time, &parts);
  std::string out;
  // 29 is the length of a date with a four-digit year, as in "Sun, 06 Nov 1994 08:49:37 GMT".
  out.reserve(29);
  out.append(days[static_cast<std::size_t>(parts.tm_wday)]).append(", ");
  append_two_digits(out, parts.tm_mday);
  out.append(" ").append(months[static_cast<std::size_t>(parts.tm_mon)]).append(" ");
  // The year is written without padding, so the 29-byte reserve holds only for four-digit years.
  append_number(out, static_cast<std::uint64_t>(parts.tm_year + 1900));
  out.append(" ");
  append_two_digits(out, parts.tm_hour);
  out.append(":");
  append_two_digits(out, parts.tm_min);
  out.append(":");
  append_two_digits(out, parts.tm_sec);
  out.append(" GMT");
  return out;
}

bool uses_chunked_body(const Response& response, const AnswerContext& context) {
  // HTTP/1.0 and earlier never get chunked bodies, and neither do 1xx and 204 answers. 304 is not
  // excluded here, so it can still get a "Transfer-Encoding" header with no body.
  if (!is_above_1_0(context.version) || response.status < 200 || response.status == 204) return false;
  // An explicit TE choice outranks size: identity keeps even a large body unchunked, and chunked
  // chunks even a tiny one.
  if (context.accepted_coding != Coding::unspecified) return context.accepted_coding == Coding::chunked;
  // With no choice made, a 32768-byte body goes chunked and a 32767-byte one gets Content-Length.
  return response.body.size() >= chunking_threshold;
}

std::string format_answer(const Response& response, const AnswerContext& context, std::string_view date) {
  const bool chunked = uses_chunked_body(response, context);
  const bool with_body = !has_no_body(response, context);
  std::string out;
  // Only a capacity guess: 256 bytes for the head and, when a body is sent, the body itself, 8
  // bytes per full chunk for its size line and line ends, and 16 for the tail.
  out.reserve(256 + (with_body ? response.body.size() + response.body.size() / chunk_size * 8 + 16 : 0));
  out.append("HTTP/");
  append_number(out, context.version.major);
  out.push_back('.');
  append_number(out, context.version.minor);
  out.push_back(' ');
  append_number(out, static_cast<std::uint64_t>(response.status));
  out.append(" ").append(reason_phrase(response.status)).append("\r\n");
  append_header(out, "Server", server_name);
  append_header(out, "Date", date);
  for (const Header& header : response.headers) {
    if (!is_framing_header(header.name)) append_header(out, header.name, header.value);
  }
  // Exactly one framing header is written, chosen by the same test that frames the body below.
  if (chunked) {
    append_header(out, "Transfer-Encoding", "chunked");
  } else {
    out.append("Content-Length: ");
    // This is the full body's length even when the body is left out, as for HEAD.
    append_number(out, response.body.size());
    out.append("\r\n");
  }
  out.append("\r\n");
  if (!with_body) return out;
  if (chunked) {
    append_chunked(out, response.body);
  } else {
    out.append(response.body);
  }
  return out;
}

}  // namespace vardek::platform::http
