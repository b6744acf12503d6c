// The request-head parser and the body discarder, fed one connection's bytes at once, in two pieces split at a few
// points, and in many pieces with a stretch of them one byte at a time: the connection must see the same requests,
// outcomes and leftovers every way. The points are the ends where the parser decides something (line ends, the ends
// of heads and bodies, the head bound) and a few drawn from the input; short inputs are split at every point.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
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

// Where a part of a head lies in the connection's bytes: two deliveries agree on it only if it is the same bytes.
struct Span {
  std::size_t at = 0;
  std::size_t size = 0;

  bool operator==(const Span&) const = default;
};

// What the connection saw: one per head outcome and one per body end.
struct Event {
  HeadOutcome outcome = HeadOutcome::need_more;
  Span method;
  Span target;
  int major = 0;
  int minor = 0;
  bool close = false;
  bool keep_alive = false;
  bool expects_continue = false;
  int coding = 0;
  int body_kind = 0;
  std::uint64_t body_length = 0;
  std::size_t used = 0;
  int body_end = -1;    // for a body's end: the BodyProgress, else -1
  std::size_t end = 0;  // the connection's bytes taken up to the end of this event

  bool operator==(const Event&) const = default;
};

std::string describe(const Event& e) {
  const std::string at = " ending at " + std::to_string(e.end);
  if (e.body_end >= 0) return "body end " + std::to_string(e.body_end) + at;
  const auto span = [](Span part) { return std::to_string(part.at) + "+" + std::to_string(part.size); };
  return "head outcome " + std::to_string(static_cast<int>(e.outcome)) + " method " + span(e.method) + " target " +
         span(e.target) + " " + std::to_string(e.major) + "." + std::to_string(e.minor) + " used " +
         std::to_string(e.used) + " body " + std::to_string(e.body_kind) + "/" + std::to_string(e.body_length) + at;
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
// time more arrive; a body is discarded as it comes; a refused or silent-closed head ends reading. What is buffered
// is a view of the connection's bytes, from the first not yet used to the last received.
struct Connection {
  std::size_t max_head = platform::http::max_head_bytes;
  std::string_view bytes;  // all the connection will receive
  std::size_t received = 0;
  std::size_t taken = 0;  // bytes that a head or a body has used
  bool reading_body = false;
  bool closed = false;
  BodyDiscard body;
  std::vector<Event> events;
  Finding finding;

  std::string_view buffered() const { return bytes.substr(taken, received - taken); }

  // Receives the bytes before `up_to`, and parses what has come.
  void receive_to(std::size_t up_to) {
    if (closed || up_to < received) return;
    received = up_to;
    while (!closed && !finding) {
      const std::string_view input = buffered();
      if (reading_body) {
        const auto step = platform::http::discard_body(body, input);
        if (step.used > input.size()) {
          finding = "body took more bytes than it was given";
          return;
        }
        take(step.used);
        if (step.progress == BodyProgress::need_more) return;
        Event end;
        end.body_end = static_cast<int>(step.progress);
        end.end = taken;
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
      take(parse.used);
      body = platform::http::start_body(parse.head.body);
      reading_body = body.stage != BodyDiscard::Stage::done;
    }
  }

  void take(std::size_t used) { taken += used; }

  Span span_of(std::string_view part) const {
    return {static_cast<std::size_t>(part.data() - bytes.data()), part.size()};
  }

  Event event_of(const HeadParse& parse) const {
    Event e;
    e.outcome = parse.outcome;
    e.used = parse.used;
    e.end = taken + parse.used;
    if (parse.outcome == HeadOutcome::bad_request) {
      e.major = parse.head.version.major;
      e.minor = parse.head.version.minor;
    }
    if (parse.outcome != HeadOutcome::complete && parse.outcome != HeadOutcome::version_not_supported) return e;
    const RequestHead& head = parse.head;
    e.method = span_of(head.method);
    e.target = span_of(head.target);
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

// Empties a connection for the next delivery of the same bytes. Its list of events keeps its memory: an input makes
// dozens of deliveries.
void restart(Connection& c, std::size_t max_head) {
  c.max_head = max_head;
  c.received = 0;
  c.taken = 0;
  c.reading_body = false;
  c.closed = false;
  c.body = {};
  c.events.clear();
  c.finding.reset();
}

// A delivery's own finding, or how what it saw differs from what the whole input's delivery saw.
Finding verdict(const Connection& whole, const Connection& other) {
  if (other.finding) return other.finding;
  const std::size_t common = std::min(whole.events.size(), other.events.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!(whole.events[i] == other.events[i])) {
      return "event " + std::to_string(i) + " is " + describe(other.events[i]) + " instead of " +
             describe(whole.events[i]);
    }
  }
  if (whole.events.size() != other.events.size()) {
    return std::to_string(other.events.size()) + " events instead of " + std::to_string(whole.events.size());
  }
  const auto left_over = [](const Connection& c) { return c.closed ? 0 : c.received - c.taken; };
  if (whole.closed != other.closed || whole.reading_body != other.reading_body ||
      left_over(whole) != left_over(other)) {
    return std::string("a different end state");
  }
  return std::nullopt;
}

// Inputs this short are split at every point and also fed one byte at a time: still only a few dozen parses.
constexpr std::size_t split_everywhere_limit = 48;
// The piece delivery feeds this many bytes one at a time, from the first drawn point.
constexpr std::size_t trickle_length = 16;
// The events of the whole delivery whose ends are split around, and those the piece delivery cuts around. The
// splits each cost a whole delivery, the pieces only a parse of the head they fall in.
constexpr std::size_t events_split_around = 2;
constexpr std::size_t events_cut_around = 16;
// The line ends the piece delivery cuts between CR and LF, spread over the input.
constexpr std::size_t line_ends_cut = 16;

// The most points the choices below make. Splits: drawn points, the head bound and ends of each event, the bound of
// a waiting head, the input's ends. Pieces: those, line ends, the head bound and ends of more events, the input's
// end and the trickle.
constexpr std::size_t most_splits = 3 + 4 * events_split_around + 2 + 2;
constexpr std::size_t most_pieces = most_splits + line_ends_cut + 1 + 5 * events_cut_around + 2 + 1 + trickle_length;

// Offsets into the input, in storage of their own: under the address sanitizer, allocating them for every input
// took a good share of the time.
struct Points {
  static constexpr std::size_t capacity = std::max(split_everywhere_limit + 1, most_pieces);
  std::array<std::size_t, capacity> at{};
  std::size_t count = 0;

  void add(std::size_t point) {
    if (count < capacity) at[count++] = point;
  }
  void add(std::initializer_list<std::size_t> points) {
    for (const std::size_t point : points) add(point);
  }
  std::span<const std::size_t> all() const { return {at.data(), count}; }
};

// Where the deliveries cut the connection's bytes. Feeding an input split at every point costs a parse of it per
// point, so the splits are the ends where the parser decides something and a few points drawn from the input.
struct Cuts {
  Points splits;  // each one a delivery in two pieces
  Points pieces;  // the ends of the pieces of one more delivery, in order
};

// FNV-1a, then a final mix, so that any change to the input moves every drawn point.
std::uint64_t hash_of(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  return h;
}

std::uint64_t next_draw(std::uint64_t& state) {
  state = state * 0x9e3779b97f4a7c15u + 0x632be59bd9b4e5bu;
  return state >> 32;
}

// Adds one to three points anywhere in the input and returns the first.
std::size_t add_drawn_points(std::size_t size, std::uint64_t& draws, Points& points) {
  const std::uint64_t count = next_draw(draws) % 3 + 1;
  const std::size_t first = static_cast<std::size_t>(next_draw(draws) % (size + 1));
  points.add(first);
  for (std::uint64_t i = 1; i < count; ++i) points.add(static_cast<std::size_t>(next_draw(draws) % (size + 1)));
  return first;
}

// For each of the first `events` events of the whole delivery: the point after it (after a head's CR LF CR LF, a
// body's last byte) and the `before` points just before it; for a head, also its bound counted from its start.
void add_event_ends(const Connection& whole, std::size_t max_head, std::size_t events, std::size_t before,
                    Points& points) {
  std::size_t head_start = 0;
  const auto add_head_bound = [&] { points.add({head_start + max_head - 1, head_start + max_head}); };
  const std::size_t count = std::min(whole.events.size(), events);
  for (std::size_t i = 0; i < count; ++i) {
    const Event& e = whole.events[i];
    if (e.body_end < 0) add_head_bound();
    for (std::size_t back = 0; back <= std::min(before, e.end); ++back) points.add(e.end - back);
    head_start = e.end;
  }
  // A head still waiting for its end.
  if (whole.events.size() < events && !whole.closed && !whole.reading_body) add_head_bound();
}

// The points between the CR and the LF of line ends: every one, or a spread of `line_ends_cut` of them.
void add_line_ends(std::string_view bytes, std::uint64_t& draws, Points& points) {
  const auto each_line_end = [&](auto visit) {
    for (std::size_t at = bytes.find("\r\n"); at != std::string_view::npos; at = bytes.find("\r\n", at + 2)) {
      visit(at + 1);
    }
  };
  std::size_t line_ends = 0;
  each_line_end([&](std::size_t) { ++line_ends; });
  const std::size_t stride = line_ends <= line_ends_cut ? 1 : line_ends / line_ends_cut + 1;
  std::size_t skip = static_cast<std::size_t>(next_draw(draws) % stride);
  each_line_end([&](std::size_t at) {
    if (skip == 0) {
      points.add(at);
      skip = stride;
    }
    --skip;
  });
}

// Sorts the points and drops repeats and those past the input's end.
void sort_unique(Points& points, std::size_t size) {
  const auto begin = points.at.begin();
  const auto end = std::remove_if(begin, begin + static_cast<std::ptrdiff_t>(points.count),
                                  [&](std::size_t at) { return at > size; });
  std::sort(begin, end);
  points.count = static_cast<std::size_t>(std::unique(begin, end) - begin);
}

Cuts choose_cuts(const Connection& whole, std::size_t max_head) {
  const std::string_view bytes = whole.bytes;
  Cuts cuts;
  if (bytes.size() <= split_everywhere_limit) {
    for (std::size_t at = 0; at <= bytes.size(); ++at) cuts.splits.add(at);
    cuts.pieces = cuts.splits;
    return cuts;
  }
  std::uint64_t draws = hash_of(bytes);
  const std::size_t trickle_begin = add_drawn_points(bytes.size(), draws, cuts.splits);
  add_event_ends(whole, max_head, events_split_around, 1, cuts.splits);
  cuts.splits.add({1, bytes.size() - 1});
  sort_unique(cuts.splits, bytes.size());

  cuts.pieces = cuts.splits;
  add_line_ends(bytes, draws, cuts.pieces);
  add_event_ends(whole, max_head, events_cut_around, 2, cuts.pieces);
  cuts.pieces.add(bytes.size());  // then nothing more: the buffered rest is parsed again as it is
  const std::size_t trickle_end = std::min(bytes.size(), trickle_begin + trickle_length);
  for (std::size_t at = trickle_begin; at < trickle_end; ++at) cuts.pieces.add(at + 1);
  sort_unique(cuts.pieces, bytes.size());
  return cuts;
}

void deliver_in_pieces(Connection& c, const Points& piece_ends) {
  for (const std::size_t end : piece_ends.all()) c.receive_to(end);
  c.receive_to(c.bytes.size());
}

std::string describe(const Points& piece_ends) {
  std::string text = "in pieces ending at";
  for (const std::size_t at : piece_ends.all()) text += " " + std::to_string(at);
  return text;
}

// `whole` and `other` are the connections the deliveries run on, reused from one delivery, and one bound, to the next.
Finding check_connection(std::size_t max_head, Connection& whole, Connection& other) {
  const std::string bound = " (bound " + std::to_string(max_head) + ")";
  const std::size_t size = whole.bytes.size();
  restart(whole, max_head);
  whole.receive_to(size);
  if (whole.finding) return "whole" + bound + ": " + *whole.finding;

  const Cuts cuts = choose_cuts(whole, max_head);
  for (const std::size_t at : cuts.splits.all()) {
    restart(other, max_head);
    other.receive_to(at);
    other.receive_to(size);
    if (auto f = verdict(whole, other)) return "split at " + std::to_string(at) + bound + ": " + *f;
  }
  restart(other, max_head);
  deliver_in_pieces(other, cuts.pieces);
  if (auto f = verdict(whole, other)) return describe(cuts.pieces) + bound + ": " + *f;
  return std::nullopt;
}

}  // namespace

Finding check_http_request(std::string_view bytes) {
  Connection whole;
  whole.bytes = bytes;
  Connection other = whole;
  // The real bound, and a small one that short inputs can reach.
  if (auto f = check_connection(platform::http::max_head_bytes, whole, other)) return f;
  return check_connection(96, whole, other);
}

}  // namespace vardek::fuzz

VARDEK_FUZZ_TARGET(vardek::fuzz::check_http_request)
