// The request-head parser and the body discarder, fed one connection's bytes at once, split in two at every point
// and one byte at a time: the connection must see the same requests, outcomes and leftovers every way.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/checks.hpp"
#include "platform/http/parser.hpp"

namespace vardek::fuzz {
namespace {

using platform::http::BodyDiscard;
using platform::http::BodyKind;
using platform::http::BodyProgress;
using platform::http::HeadOutcome;
using platform::http::HeadParse;
using platform::http::RequestHead;

// What the connection saw: one per head outcome and one per body end, with the head's parts copied out.
struct Event {
  HeadOutcome outcome = HeadOutcome::need_more;
  std::string method;
  std::string target;
  int major = 0;
  int minor = 0;
  bool close = false;
  bool keep_alive = false;
  bool expects_continue = false;
  int coding = 0;
  int body_kind = 0;
  std::uint64_t body_length = 0;
  std::size_t used = 0;
  int body_end = -1;  // for a body's end: the BodyProgress, else -1

  bool operator==(const Event&) const = default;
};

std::string describe(const Event& e) {
  if (e.body_end >= 0) return "body end " + std::to_string(e.body_end);
  return "head outcome " + std::to_string(static_cast<int>(e.outcome)) + " '" + e.method + "' '" + e.target +
         "' " + std::to_string(e.major) + "." + std::to_string(e.minor) + " used " + std::to_string(e.used) +
         " body " + std::to_string(e.body_kind) + "/" + std::to_string(e.body_length);
}

bool contains_byte(std::string_view text, auto predicate) { return std::ranges::any_of(text, predicate); }

bool is_ascii_blank_or_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x7f;
}

// The properties of one parse of `input` that need no other parse to compare with.
Finding check_one_parse(std::string_view input, const HeadParse& parse, std::size_t max_head) {
  const bool has_head = parse.outcome == HeadOutcome::complete || parse.outcome == HeadOutcome::version_not_supported;
  if (!has_head) {
    if (parse.outcome == HeadOutcome::need_more && input.size() >= max_head) {
      return "asks for more with " + std::to_string(input.size()) + " bytes at a bound of " + std::to_string(max_head);
    }
    return std::nullopt;
  }
  if (parse.used > input.size() || parse.used > max_head) return "head longer than its input or the bound";
  if (parse.used < 4 || input.substr(parse.used - 4, 4) != "\r\n\r\n") return "head does not end in an empty line";
  const RequestHead& head = parse.head;
  const char* const begin = input.data();
  const char* const end = input.data() + parse.used;
  const auto inside = [&](std::string_view part) { return part.data() >= begin && part.data() + part.size() <= end; };
  if (!inside(head.method) || !inside(head.target)) return "method or target outside the head";
  if (contains_byte(head.method, is_ascii_blank_or_control) || contains_byte(head.target, is_ascii_blank_or_control)) {
    return "method or target holds a blank, a control or a non-ASCII byte";
  }
  const auto v = head.version;
  const bool known = (v.major == 0 && v.minor == 9) || (v.major == 1 && v.minor <= 1) ||
                     (v.major == 2 && v.minor == 0) || (v.major == 3 && v.minor == 0);
  if (!known) return "unknown version";
  if ((parse.outcome == HeadOutcome::version_not_supported) != (v.major >= 2)) return "505 for the wrong version";
  if (head.body.kind != BodyKind::length && head.body.length != 0) return "a length without length framing";
  (void)platform::http::keeps_connection_open(head);
  return std::nullopt;
}

// One connection's input side, as the server runs it: heads are parsed from the start of the buffered bytes, each
// time more arrive; a body is discarded as it comes; a refused or silent-closed head ends reading.
struct Connection {
  std::size_t max_head;
  std::string input;
  bool reading_body = false;
  bool closed = false;
  BodyDiscard body;
  std::vector<Event> events;
  Finding finding;

  void receive(std::string_view bytes) {
    if (closed) return;
    input.append(bytes);
    while (!closed && !finding) {
      if (reading_body) {
        const auto step = platform::http::discard_body(body, input);
        if (step.used > input.size()) {
          finding = "body took more bytes than it was given";
          return;
        }
        input.erase(0, step.used);
        if (step.progress == BodyProgress::need_more) return;
        Event end;
        end.body_end = static_cast<int>(step.progress);
        events.push_back(end);
        reading_body = false;
        if (step.progress == BodyProgress::invalid) closed = true;
        continue;
      }
      if (input.empty()) return;
      const HeadParse parse = platform::http::parse_request_head(input, max_head);
      if (auto problem = check_one_parse(input, parse, max_head)) {
        finding = std::move(problem);
        return;
      }
      if (parse.outcome == HeadOutcome::need_more) return;
      events.push_back(event_of(parse));
      if (parse.outcome != HeadOutcome::complete && parse.outcome != HeadOutcome::version_not_supported) {
        closed = true;
        return;
      }
      input.erase(0, parse.used);
      body = platform::http::start_body(parse.head.body);
      reading_body = body.stage != BodyDiscard::Stage::done;
    }
  }

  static Event event_of(const HeadParse& parse) {
    Event e;
    e.outcome = parse.outcome;
    e.used = parse.used;
    if (parse.outcome == HeadOutcome::bad_request) {
      e.major = parse.head.version.major;
      e.minor = parse.head.version.minor;
    }
    if (parse.outcome != HeadOutcome::complete && parse.outcome != HeadOutcome::version_not_supported) return e;
    const RequestHead& head = parse.head;
    e.method = std::string(head.method);
    e.target = std::string(head.target);
    e.major = head.version.major;
    e.minor = head.version.minor;
    e.close = head.connection_close;
    e.keep_alive = head.connection_keep_alive;
    e.expects_continue = head.expects_continue;
    e.coding = static_cast<int>(head.accepted_coding);
    e.body_kind = static_cast<int>(head.body.kind);
    e.body_length = head.body.length;
    return e;
  }
};

struct Outcome {
  std::vector<Event> events;
  bool closed = false;
  bool reading_body = false;
  std::size_t left_over = 0;  // bytes waiting for more, when not closed
};

Finding compare(const Outcome& whole, const Outcome& split, const std::string& how) {
  const std::size_t common = std::min(whole.events.size(), split.events.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!(whole.events[i] == split.events[i])) {
      return how + ": event " + std::to_string(i) + " is " + describe(split.events[i]) + " instead of " +
             describe(whole.events[i]);
    }
  }
  if (whole.events.size() != split.events.size()) {
    return how + ": " + std::to_string(split.events.size()) + " events instead of " +
           std::to_string(whole.events.size());
  }
  if (whole.closed != split.closed || whole.reading_body != split.reading_body ||
      whole.left_over != split.left_over) {
    return how + ": a different end state";
  }
  return std::nullopt;
}

template <typename Deliver>
Finding run_connection(std::size_t max_head, Outcome& outcome, Deliver deliver) {
  Connection connection{max_head, {}, false, false, {}, {}, {}};
  deliver(connection);
  if (connection.finding) return connection.finding;
  outcome.events = std::move(connection.events);
  outcome.closed = connection.closed;
  outcome.reading_body = connection.reading_body;
  outcome.left_over = connection.closed ? 0 : connection.input.size();
  return std::nullopt;
}

// Splitting at every point costs a parse per point; past this the splits are taken at a stride.
constexpr std::size_t every_point_limit = 4096;
constexpr std::size_t byte_at_a_time_limit = 1024;

Finding check_connection(std::string_view bytes, std::size_t max_head) {
  const std::string bound = " (bound " + std::to_string(max_head) + ")";
  Outcome whole;
  if (auto f = run_connection(max_head, whole, [&](Connection& c) { c.receive(bytes); })) return *f + bound;

  const std::size_t stride = bytes.size() <= every_point_limit ? 1 : bytes.size() / every_point_limit + 1;
  for (std::size_t at = 0; at <= bytes.size(); at += stride) {
    Outcome split;
    auto f = run_connection(max_head, split, [&](Connection& c) {
      c.receive(bytes.substr(0, at));
      c.receive(bytes.substr(at));
    });
    if (f) return *f + bound;
    if (auto diff = compare(whole, split, "split at " + std::to_string(at) + bound)) return diff;
  }
  if (bytes.size() <= byte_at_a_time_limit) {
    Outcome trickle;
    auto f = run_connection(max_head, trickle, [&](Connection& c) {
      for (std::size_t i = 0; i < bytes.size(); ++i) c.receive(bytes.substr(i, 1));
    });
    if (f) return *f + bound;
    if (auto diff = compare(whole, trickle, "one byte at a time" + bound)) return diff;
  }
  return std::nullopt;
}

}  // namespace

Finding check_http_request(std::string_view bytes) {
  // The real bound, and a small one that short inputs can reach.
  if (auto f = check_connection(bytes, platform::http::max_head_bytes)) return f;
  return check_connection(bytes, 96);
}

}  // namespace vardek::fuzz

VARDEK_FUZZ_TARGET(vardek::fuzz::check_http_request)
