#include "platform/http/server.hpp"

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "http/client.hpp"

namespace vardek::platform::http {
namespace {

using testing::Answer;
using testing::Client;
using testing::request;
using namespace std::chrono_literals;

ServerLimits short_limits() {
  ServerLimits limits;
  limits.write_timeout = 500ms;
  limits.head_timeout = 400ms;
  limits.linger_timeout = 300ms;
  return limits;
}

std::size_t number_after(std::string_view target, std::string_view prefix) {
  std::size_t value = 0;
  std::from_chars(target.data() + prefix.size(), target.data() + target.size(), value);
  return value;
}

// Reads and drops what the server sends until it closes; false when it is still open after `timeout`.
bool drains_to_end(Client& client, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd watch{client.fd, POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// A test endpoint on its own thread: "/size/N" answers N bytes, "/status/N" that status, "/slow" waits first,
// anything else "ok:" and the target. It logs every request it is handed and the outcome of every answer.
struct Endpoint {
  Server server;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<bool> answered_ok;
  bool stream_ended = false;

  explicit Endpoint(ServerLimits limits = short_limits()) {
    auto started = start_server("127.0.0.1:0", limits);
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
    thread = std::thread([this] { serve(); });
  }

  ~Endpoint() {
    {
      Client quit(port());
      if (quit.connected()) quit.send(request("GET", "/quit"));
      if (quit.connected()) (void)quit.read_answer();
    }
    thread.join();
  }

  [[nodiscard]] std::uint16_t port() const { return local_port(server); }

  static Response answer_for(std::string_view target) {
    if (target.starts_with("/size/")) return text_response(std::string(number_after(target, "/size/"), 'x'));
    Response response = text_response("ok:" + std::string(target));
    if (target.starts_with("/status/")) set_status(response, static_cast<int>(number_after(target, "/status/")));
    if (target == "/slow") std::this_thread::sleep_for(300ms);
    return response;
  }

  void serve() {
    while (auto next = next_request(server)) {
      const std::string target(request_target(*next));
      {
        const std::scoped_lock hold(mutex);
        seen.push_back(std::string(request_method(*next)) + " " + target);
      }
      const Status status = respond(server, std::move(*next), answer_for(target));
      const std::scoped_lock hold(mutex);
      answered_ok.push_back(status.has_value());
      if (target == "/quit") return;
    }
    const std::scoped_lock hold(mutex);
    stream_ended = true;
  }

  std::vector<std::string> requests_seen() {
    const std::scoped_lock hold(mutex);
    return seen;
  }

  bool every_answer_ok() {
    const std::scoped_lock hold(mutex);
    return std::ranges::all_of(answered_ok, [](bool ok) { return ok; });
  }

  // Waits until `count` answers have been handed to the server; false when they have not after `timeout`.
  bool answered_at_least(std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        const std::scoped_lock hold(mutex);
        if (answered_ok.size() >= count) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    const std::scoped_lock hold(mutex);
    return answered_ok.size() >= count;
  }
};

TEST(HttpServer, AnswerHasStatusLineHeadersInOrderAndBody) {
  Endpoint endpoint;
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(request("GET", "/v1/health", "HTTP/1.1", "Host: x\r\n")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  const auto date = answer->header("Date");
  ASSERT_TRUE(date);
  EXPECT_EQ(answer->head, "HTTP/1.1 200 OK\r\nServer: vardek\r\nDate: " + *date +
                              "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 13\r\n\r\n");
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(date == format_http_date(now) || date == format_http_date(now - 1)) << *date;
  EXPECT_EQ(answer->body, "ok:/v1/health");
  EXPECT_EQ(endpoint.requests_seen(), std::vector<std::string>{"GET /v1/health"});
}

TEST(HttpServer, OwnAnswersThatCloseTheConnection) {
  struct Case {
    std::string bytes;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET  /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"garbage\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a\x1b[2Jb HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.0\r\nNo colon here\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nBad Name: v\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nNo colon, head not ended\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /x HTTP/1.0\r\nContent-Length: five\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nX: " + std::string(max_head_bytes, 'x') + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
  };
  Endpoint endpoint;
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(c.bytes));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.bytes.substr(0, 60);
    EXPECT_EQ(answer->status_line, c.status_line) << c.bytes.substr(0, 60);
    EXPECT_EQ(answer->header("Content-Length"), "0");
    EXPECT_EQ(answer->header("Content-Type"), std::nullopt);
    EXPECT_EQ(answer->body, "");
    EXPECT_TRUE(client.closes_without_data()) << c.bytes.substr(0, 60);
  }
  EXPECT_TRUE(endpoint.requests_seen().empty());
}

TEST(HttpServer, VersionNotSupportedKeepsTheConnection) {
  Endpoint endpoint;
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(request("GET", "/v1/health", "HTTP/2.0") + request("GET", "/after")));
  const auto refused = client.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 505 HTTP Version Not Supported");
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(refused->body, "This server only supports HTTP versions 1.0 and 1.1");
  const auto next = client.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok:/after");
  EXPECT_EQ(endpoint.requests_seen(), std::vector<std::string>{"GET /after"});
}

TEST(HttpServer, ClosesWithoutAnswerOnNonAsciiAndEarlyEnd) {
  Endpoint endpoint;
  {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send("GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.closes_without_data());
  }
  {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nX-Name: \xff\r\n\r\n"));
    EXPECT_TRUE(client.closes_without_data());
  }
  {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: x\r\n"));
    ::shutdown(client.fd, SHUT_WR);
    EXPECT_TRUE(client.closes_without_data());
  }
  EXPECT_TRUE(endpoint.requests_seen().empty());
}

TEST(HttpServer, HeadAndBodilessStatusesSendNoBody) {
  Endpoint endpoint;
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(request("HEAD", "/abc") + request("GET", "/status/204") + request("GET", "/next")));
  const auto head = client.read_answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "7");
  const auto no_content = client.read_answer(true);
  ASSERT_TRUE(no_content);
  EXPECT_EQ(no_content->status_line, "HTTP/1.1 204 No Content");
  // Had either carried a body, its bytes would stand where this answer's status line must be.
  const auto next = client.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "ok:/next");
}

TEST(HttpServer, KeepAliveAndCloseRules) {
  struct Case {
    std::string version;
    std::string headers;
    bool stays_open;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: Upgrade\r\n", false},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true},
      {"HTTP/0.9", "", true},
      {"HTTP/0.9", "Connection: close\r\n", false},
  };
  Endpoint endpoint;
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(request("GET", "/one", c.version, c.headers)));
    const auto first = client.read_answer();
    ASSERT_TRUE(first) << c.version << " " << c.headers;
    EXPECT_TRUE(first->status_line.starts_with(c.version + " 200"));
    EXPECT_EQ(first->header("Connection"), std::nullopt);
    if (!c.stays_open) {
      EXPECT_TRUE(client.closes_without_data()) << c.version << " " << c.headers;
      continue;
    }
    ASSERT_TRUE(client.send(request("GET", "/two", c.version, c.headers)));
    const auto second = client.read_answer();
    ASSERT_TRUE(second) << c.version << " " << c.headers;
    EXPECT_EQ(second->body, "ok:/two");
  }
}

TEST(HttpServer, HeadArrivingByteByByteIsAnswered) {
  ServerLimits limits = short_limits();
  limits.head_timeout = 10'000ms;  // the pauses between the bytes add up, more so on a busy machine
  Endpoint endpoint(limits);
  Client client(endpoint.port());
  const std::string bytes = request("GET", "/slowly", "HTTP/1.1", "Host: x\r\nAccept: */*\r\n");
  for (char c : bytes) {
    ASSERT_TRUE(client.send(std::string_view(&c, 1)));
    std::this_thread::sleep_for(1ms);
  }
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok:/slowly");
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrderPastTheQueueBound) {
  Endpoint endpoint;
  Client client(endpoint.port());
  std::string burst;
  constexpr int count = 100;  // more than one connection may have waiting at a time
  for (int i = 0; i < count; ++i) burst += request("GET", "/r" + std::to_string(i));
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < count; ++i) {
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "ok:/r" + std::to_string(i));
  }
}

TEST(HttpServer, ClosingRequestEndsThePipeline) {
  Endpoint endpoint;
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(request("GET", "/a", "HTTP/1.1", "Connection: close\r\n") + request("GET", "/b")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok:/a");
  EXPECT_TRUE(client.closes_without_data());
  EXPECT_EQ(endpoint.requests_seen(), std::vector<std::string>{"GET /a"});
}

TEST(HttpServer, TwoConnectionsAtOnce) {
  Endpoint endpoint;
  Client first(endpoint.port());
  Client second(endpoint.port());
  ASSERT_TRUE(first.send(request("GET", "/first")));
  ASSERT_TRUE(second.send(request("GET", "/second")));
  const auto a = first.read_answer();
  const auto b = second.read_answer();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "ok:/first");
  EXPECT_EQ(b->body, "ok:/second");
  EXPECT_EQ(endpoint.requests_seen().size(), 2u);
}

TEST(HttpServer, RequestBodiesAreSkippedToTheNextRequest) {
  Endpoint endpoint;
  Client client(endpoint.port());
  const std::string sized = "POST /sized HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world";
  const std::string chunked =
      "PUT /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n6;x=y\r\n HTTP/\r\n0\r\nT: 1\r\n\r\n";
  const std::string all = sized + chunked + request("GET", "/last");
  // All at once: an answer written before its body has wholly arrived would close the connection.
  ASSERT_TRUE(client.send(all));
  for (std::string_view body : {"ok:/sized", "ok:/chunked", "ok:/last"}) {
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->body, body);
  }
  EXPECT_EQ(endpoint.requests_seen(), (std::vector<std::string>{"POST /sized", "PUT /chunked", "GET /last"}));
}

// Sends `pieces` one by one with a pause between them, as a client that writes its body in several goes.
bool send_with_pauses(const Client& client, const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    std::this_thread::sleep_for(30ms);
    if (!client.send(piece)) return false;
  }
  return true;
}

TEST(HttpServer, BodyArrivingAfterItsAnswerIsSkippedAndTheConnectionGoesOn) {
  struct Case {
    std::string head;
    std::vector<std::string_view> body;  // sent after the answer has been read, in these pieces
  };
  const Case cases[] = {
      {"POST /sized HTTP/1.1\r\nContent-Length: 29\r\n\r\n", {"GET /in-", "body HTTP/1.1", "\r\n\r\n", "tail"}},
      {"POST /sized HTTP/1.1\r\nContent-Length: 8\r\n\r\nabc", {"de", "fgh"}},
      {"PUT /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"4\r\nGET ", "\r\n1", "0\r\n/ HTTP/1.1\r\n\r\n  \r", "\n0\r\n", "\r\n"}},
      {"PUT /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r", {"\nabc\r\n0\r\nT: 1\r\n", "\r\n"}},
      {"POST /continue HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\na", {"bc", "d"}},
  };
  Endpoint endpoint;
  for (const Case& c : cases) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(c.head)) << c.head;
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.head;
    ASSERT_TRUE(send_with_pauses(client, c.body)) << c.head;
    ASSERT_TRUE(client.send(request("GET", "/after-body"))) << c.head;
    const auto next = client.read_answer();
    ASSERT_TRUE(next) << c.head;
    EXPECT_EQ(next->body, "ok:/after-body") << c.head;
  }
  const auto seen = endpoint.requests_seen();
  EXPECT_EQ(std::ranges::count(seen, "GET /after-body"), std::ssize(cases));
  EXPECT_EQ(seen.size(), 2 * std::size(cases));
}

TEST(HttpServer, ContinueRequestWithNoBodyYetClosesAfterItsAnswer) {
  Endpoint endpoint;
  for (std::string_view framing : {"Content-Length: 5\r\n", "Transfer-Encoding: chunked\r\n"}) {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(request("POST", "/wait", "HTTP/1.1", "Expect: 100-continue\r\n" + std::string(framing))));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << framing;
    EXPECT_EQ(answer->body, "ok:/wait");
    EXPECT_TRUE(client.closes_without_data()) << framing;
  }
  Client empty_body(endpoint.port());
  ASSERT_TRUE(empty_body.send(request("POST", "/empty", "HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 0\r\n") +
                              request("GET", "/next")));
  for (std::string_view body : {"ok:/empty", "ok:/next"}) {
    const auto answer = empty_body.read_answer();
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->body, body);
  }
}

TEST(HttpServer, ContinueRequestWhoseBodyFollowsItsHeadKeepsItsConnection) {
  ServerLimits limits = short_limits();
  // Far beyond the pause below however late this thread wakes from it, and beyond the reads' 5 s: an answer that
  // waited out the hold although the body had come would not be read.
  limits.continue_hold = 10'000ms;
  Endpoint endpoint(limits);
  Client client(endpoint.port());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client.send(request("POST", "/upload", "HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
    std::this_thread::sleep_for(10ms);  // as a client writes its body after its head, in a write of its own
    ASSERT_TRUE(client.send("hello" + request("GET", "/next")));
    for (std::string_view body : {"ok:/upload", "ok:/next"}) {
      const auto answer = client.read_answer();
      ASSERT_TRUE(answer) << i << " " << body;
      EXPECT_EQ(answer->body, body);
    }
  }
}

// Sends `total` bytes in pieces every 50 ms; false when a send fails.
bool send_slowly(Client& client, std::size_t total) {
  const std::string piece(10'000, 'b');
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    if (!client.send(piece)) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(HttpServer, ClosingConnectionLetsABodyThatKeepsArrivingFinish) {
  Endpoint endpoint;  // lingers 300 ms after the last bytes that came
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(request("POST", "/upload", "HTTP/1.1", "Connection: close\r\nContent-Length: 300000\r\n")));
  EXPECT_TRUE(send_slowly(client, 300'000));  // 1.5 s, five times the linger
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok:/upload");
  char byte = 0;
  EXPECT_EQ(::recv(client.fd, &byte, 1, 0), 0) << "a reset instead of an orderly end: " << std::strerror(errno);
}

TEST(HttpServer, LingerEndsAtItsWholeBound) {
  ServerLimits limits = short_limits();
  limits.linger_total = 800ms;
  Endpoint endpoint(limits);
  Client client(endpoint.port());
  const auto start = std::chrono::steady_clock::now();  // the linger begins after this, with the answer
  ASSERT_TRUE(client.send(request("POST", "/upload", "HTTP/1.1", "Connection: close\r\nContent-Length: 9000000\r\n")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(send_slowly(client, 1'000'000));  // 5 s of bytes: refused once the server has closed
  const auto refused = std::chrono::steady_clock::now() - start;
  EXPECT_GE(refused, 700ms);
  EXPECT_LT(refused, 2500ms);  // half the time the bytes keep coming: a linger that never ended would last it all
}

TEST(HttpServer, BodyThatStopsArrivingClosesAfterTheHeadBound) {
  Endpoint endpoint;  // 400 ms for a complete head, and between the bytes of a body
  Client client(endpoint.port());
  // The bound counts from the last body bytes, which go with the head: from before they are sent, not from the
  // answer, which may come a little later.
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\npart"));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok:/upload");
  EXPECT_TRUE(client.closes_without_data(3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 400ms);
}

TEST(HttpServer, BodyThatKeepsArrivingOutlastsTheHeadBound) {
  ServerLimits limits = short_limits();
  limits.head_timeout = 1000ms;
  Endpoint endpoint(limits);
  Client client(endpoint.port());
  constexpr int pieces = 12;  // one every 150 ms: almost twice the bound in all
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(pieces) + "\r\n\r\n"));
  ASSERT_TRUE(client.read_answer());
  for (int i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(client.send("b")) << i;
  }
  ASSERT_TRUE(client.send(request("GET", "/after")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok:/after");
}

TEST(HttpServer, ChunkedFramingBySizeVersionAndTe) {
  struct Case {
    std::string target;
    std::string version;
    std::string headers;
    bool chunked;
  };
  const Case cases[] = {
      {"/size/32767", "HTTP/1.1", "", false},
      {"/size/32768", "HTTP/1.1", "", true},
      {"/size/32768", "HTTP/1.0", "Connection: keep-alive\r\n", false},
      {"/size/100000", "HTTP/1.1", "TE: identity\r\n", false},
      {"/size/10", "HTTP/1.1", "TE: deflate;q=1, chunked;q=0.5\r\n", true},
      {"/size/10", "HTTP/1.1", "TE: chunked;q=-1\r\n", false},
      {"/size/0", "HTTP/1.1", "TE: chunked\r\n", true},
  };
  Endpoint endpoint;
  Client client(endpoint.port());
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(request("GET", c.target, c.version, c.headers)));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.target << " " << c.version;
    EXPECT_EQ(answer->header("Transfer-Encoding").has_value(), c.chunked) << c.target << " " << c.headers;
    EXPECT_EQ(answer->header("Content-Length").has_value(), !c.chunked) << c.target << " " << c.headers;
    EXPECT_EQ(answer->body, std::string(number_after(c.target, "/size/"), 'x'));
  }
}

TEST(HttpServer, PeerThatLeavesBeforeItsAnswerCostsNothing) {
  Endpoint endpoint;
  {
    Client leaving(endpoint.port());
    ASSERT_TRUE(leaving.send(request("GET", "/slow")));
    linger reset_on_close{1, 0};
    ::setsockopt(leaving.fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
  }
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(request("GET", "/after")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok:/after");
  EXPECT_TRUE(endpoint.every_answer_ok());
}

TEST(HttpServer, IdleAndTricklingConnectionsAreClosedAfterTheHeadBound) {
  Endpoint endpoint;  // 400 ms for a complete head
  // Before any of them connects: no bound of theirs can begin earlier.
  const auto start = std::chrono::steady_clock::now();
  Client idle(endpoint.port());
  Client answered(endpoint.port());
  ASSERT_TRUE(answered.send(request("GET", "/x")));
  ASSERT_TRUE(answered.read_answer());
  Client trickling(endpoint.port());
  for (char c : std::string_view("GET /x HTTP/1.1\r\nHost: x")) {
    if (!trickling.send(std::string_view(&c, 1))) break;
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_TRUE(idle.closes_without_data(3000ms));
  EXPECT_TRUE(answered.closes_without_data(3000ms));
  EXPECT_TRUE(trickling.closes_without_data(3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(HttpServer, TheHeadBoundCountsFromTheLastAnswerOfAKeepAliveConnection) {
  Endpoint endpoint;  // 400 ms for a complete head
  Client client(endpoint.port());
  const auto start = std::chrono::steady_clock::now();
  auto last_sent = start;        // the last answer, and so the bound's start, comes after this
  for (int i = 0; i < 8; ++i) {  // about 1.2 s of use, three times the bound
    last_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(request("GET", "/x" + std::to_string(i)))) << i;
    ASSERT_TRUE(client.read_answer()) << i;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_TRUE(client.closes_without_data(3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - last_sent, 400ms);
}

std::string pipelined(int count, std::string_view target) {
  std::string burst;
  for (int i = 0; i < count; ++i) burst += request("GET", target);
  return burst;
}

TEST(HttpServer, PeersThatDoNotReadHoldNobodyUpAndAreDroppedAfterTheWriteBound) {
  ServerLimits limits = short_limits();
  // Answering what the stalled peers queued took up to 5 s under ThreadSanitizer on a busy machine (0.2 s when idle).
  limits.write_timeout = 15'000ms;
  Endpoint endpoint(limits);
  const auto start = std::chrono::steady_clock::now();  // no write bound can begin before this
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<Client>(endpoint.port(), 4096));
    ASSERT_TRUE(stalled.back()->send(pipelined(40, "/size/100000")));
    ASSERT_TRUE(server_has_read(endpoint.port(), *stalled.back(), 5000ms)) << i;  // queued before the others ask
  }
  for (int i = 0; i < 5; ++i) {
    Client other(endpoint.port());
    ASSERT_TRUE(other.send(request("GET", "/other")));
    const auto answer = other.read_answer(false, limits.write_timeout);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "ok:/other");
  }
  // Writing to one stalled peer alone would take the whole write bound: nobody else would be answered before it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.write_timeout);
  for (auto& peer : stalled) EXPECT_TRUE(drains_to_end(*peer, limits.write_timeout + 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, limits.write_timeout);
  EXPECT_TRUE(endpoint.every_answer_ok());
}

TEST(HttpServer, SlowReaderGetsEveryPipelinedAnswerWholeAndInOrder) {
  ServerLimits limits = short_limits();  // 500 ms without progress counts as gone; this reader never pauses that long
  // The idle bound counts from the last answer handed over, long before this reader has taken it on a busy machine.
  limits.head_timeout = 10'000ms;
  Endpoint endpoint(limits);
  Client slow(endpoint.port(), 4096);
  std::string burst;
  for (int i = 0; i < 12; ++i) burst += request("GET", "/size/" + std::to_string(60000 + i));
  burst += request("GET", "/last");
  ASSERT_TRUE(slow.send(burst));
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto answer = slow.read_answer(false, 5000ms);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, std::string(static_cast<std::size_t>(60000 + i), 'x')) << i;
  }
  const auto last = slow.read_answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "ok:/last");
  ASSERT_TRUE(slow.send(request("GET", "/again")));
  const auto again = slow.read_answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok:/again");
}

TEST(HttpServer, UnsentAnswersPastTheTotalBoundCloseOnlyThePeerThatPassesIt) {
  ServerLimits limits = short_limits();
  limits.write_timeout = 30'000ms;  // making the answer took up to seconds under ThreadSanitizer on a busy machine
  limits.head_timeout = 30'000ms;
  limits.max_unsent_total = 1024 * 1024;
  Endpoint endpoint(limits);
  Client reading(endpoint.port());
  Client stalled(endpoint.port(), 4096);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.send(request("GET", "/size/8000000")));
  ASSERT_TRUE(endpoint.answered_at_least(1, limits.write_timeout / 2));  // handed over before this peer reads any
  EXPECT_TRUE(drains_to_end(stalled, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.write_timeout / 2);  // well before the write bound
  ASSERT_TRUE(reading.send(request("GET", "/size/600000")));
  const auto answer = reading.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), 600000u);
  EXPECT_TRUE(endpoint.every_answer_ok());
}

TEST(HttpServer, UnfinishedHeadsPastTheTotalBoundCloseSomeAndTheOthersAreAnswered) {
  ServerLimits limits = short_limits();
  limits.head_timeout = 10'000ms;
  limits.max_input_total = 160'000;  // one head of 50,000 bytes fits however its buffer grew, four do not
  Endpoint endpoint(limits);
  std::string unfinished = "GET /first HTTP/1.1\r\n";
  while (unfinished.size() < 50'000) unfinished += "X-Padding: " + std::string(100, 'p') + "\r\n";
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<Client>(endpoint.port()));
    ASSERT_TRUE(peers.back()->send(unfinished));
    ASSERT_TRUE(server_has_read(endpoint.port(), *peers.back(), 5000ms)) << i;  // so the peers pass it in turn
  }
  std::vector<bool> closed;
  for (auto& peer : peers) closed.push_back(peer->closes_without_data(500ms));
  EXPECT_GE(std::ranges::count(closed, true), 1);
  EXPECT_GE(std::ranges::count(closed, false), 1);
  Client fresh(endpoint.port());
  ASSERT_TRUE(fresh.send(request("GET", "/fresh")));
  const auto fresh_answer = fresh.read_answer();
  ASSERT_TRUE(fresh_answer);
  EXPECT_EQ(fresh_answer->body, "ok:/fresh");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (closed[i]) continue;
    ASSERT_TRUE(peers[i]->send("\r\n"));
    const auto answer = peers[i]->read_answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "ok:/first");
  }
}

TEST(HttpServer, ManyIdleConnectionsDoNotStopANewClient) {
  Endpoint endpoint(ServerLimits{});
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<Client>(endpoint.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Paced below the backlog of 128, so a busy machine does not turn dropped handshakes into retransmit waits.
    if (i % 64 == 63) std::this_thread::sleep_for(5ms);
  }
  Client client(endpoint.port());
  ASSERT_TRUE(client.send(request("GET", "/fresh")));
  const auto answer = client.read_answer(false, 10'000ms);  // well within the 60 s the idle ones may wait
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok:/fresh");
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count - 3;  // ".", ".." and the directory itself
}

TEST(HttpServer, AcceptingPausesWhileDescriptorsRunOutAndGoesOn) {
  Endpoint endpoint;
  Client open_before(endpoint.port());
  ASSERT_TRUE(open_before.send(request("GET", "/warm")));
  ASSERT_TRUE(open_before.read_answer());

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = open_descriptor_count() + 1;  // room for the client's socket, none for the accepted one
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Client starved(endpoint.port());
  const bool connected = starved.connected();
  std::this_thread::sleep_for(100ms);  // several failed accepts
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);

  ASSERT_TRUE(open_before.send(request("GET", "/still-served")));
  ASSERT_TRUE(starved.send(request("GET", "/starved")));
  const auto served = open_before.read_answer();
  const auto late = starved.read_answer(false, 10'000ms);  // accepting pauses for 1 s at the most
  ASSERT_TRUE(served && late);
  EXPECT_EQ(late->body, "ok:/starved");
  const std::scoped_lock hold(endpoint.mutex);
  EXPECT_FALSE(endpoint.stream_ended);
}

int listening_descriptor(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == port) return fd;
  }
  return -1;
}

TEST(HttpServer, StreamEndsWhenTheListeningSocketFails) {
  Endpoint endpoint;
  const int fd = listening_descriptor(endpoint.port());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  for (int i = 0; i < 200; ++i) {
    {
      const std::scoped_lock hold(endpoint.mutex);
      if (endpoint.stream_ended) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::scoped_lock hold(endpoint.mutex);
  EXPECT_TRUE(endpoint.stream_ended);
}

TEST(HttpServer, BindFailureIsTheSystemError) {
  Endpoint endpoint;
  const auto second = start_server("127.0.0.1:" + std::to_string(endpoint.port()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().category, ErrorCategory::os);
  EXPECT_EQ(second.error().os_code, EADDRINUSE);
  const auto unreadable = start_server("no port here");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().category, ErrorCategory::invalid_data);
}

// A client that asked "100-continue" and has its answer before it sent its body may send its next request at once.
// That request must then be answered or meet a closed connection; taken for the body, it would wait for the rest of
// a body that never comes.
TEST(HttpServer, NextRequestAfterAContinueAnswerIsAnsweredOrMeetsAClosedConnection) {
  ServerLimits limits;
  limits.continue_hold = 2ms;
  limits.head_timeout = 30'000ms;  // a request taken for the body waits this long
  Endpoint endpoint(limits);
  constexpr int clients = 8;
  constexpr int rounds = 300;
  std::atomic<int> hung{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        Client client(endpoint.port());
        const bool asked =
            client.send(request("POST", "/x", "HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 5000\r\n"));
        const auto answer = asked ? client.read_answer() : std::nullopt;
        if (!answer || answer->body != "ok:/x") {
          ++failed;
          continue;
        }
        if (!client.send(request("GET", "/next"))) continue;  // already closed
        pollfd watch{client.fd, POLLIN, 0};
        if (::poll(&watch, 1, 5000) <= 0) ++hung;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(hung.load(), 0) << "of " << clients * rounds << " next requests, neither answered nor closed";
}

// Unfinished request heads are bounded in total. Past the bound the connection that holds the most is closed, so a
// peer that pins the bound loses and the connection whose bytes tip it goes on.
TEST(HttpServer, UnfinishedHeadsPastTheTotalBoundCloseTheLargestHolder) {
  ServerLimits limits = short_limits();
  limits.head_timeout = 10'000ms;
  limits.max_input_total = 120'000;
  Endpoint endpoint(limits);
  const auto unfinished = [](std::string_view target, std::size_t size) {
    std::string head = "GET " + std::string(target) + " HTTP/1.1\r\n";
    while (head.size() < size) head += "X-Padding: " + std::string(100, 'p') + "\r\n";
    return head;
  };
  Client large(endpoint.port());
  ASSERT_TRUE(large.send(unfinished("/large", 60'000)));
  ASSERT_TRUE(server_has_read(endpoint.port(), large, 5000ms));
  std::vector<std::unique_ptr<Client>> small;
  for (int i = 0; i < 10; ++i) {  // the seventh or eighth passes the bound, the ten fit once the large one has gone
    small.push_back(std::make_unique<Client>(endpoint.port()));
    ASSERT_TRUE(small.back()->send(unfinished("/small/" + std::to_string(i), 8'000)));
    ASSERT_TRUE(server_has_read(endpoint.port(), *small.back(), 5000ms)) << i;
  }
  EXPECT_TRUE(large.closes_without_data(2000ms));
  for (std::size_t i = 0; i < small.size(); ++i) {
    ASSERT_TRUE(small[i]->send("\r\n")) << i;
    const auto answer = small[i]->read_answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "ok:/small/" + std::to_string(i));
  }
}

// Processor time of the whole process, user and system.
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// A connection closed for passing the unsent bound while requests of it still wait for the endpoint waits for
// nothing meanwhile, not even for its socket to take more.
TEST(HttpServer, AConnectionClosedAtTheUnsentBoundCostsNoProcessorTimeWhileItsRequestsWait) {
  ServerLimits limits;
  limits.max_unsent_total = 4 * 1024 * 1024;
  std::mutex gate;
  std::unique_lock held_back(gate);  // the endpoint waits here after the second answer, as behind a slow sensor pass
  auto started = start_server("127.0.0.1:0", limits);
  ASSERT_TRUE(started);
  Server server = std::move(*started);
  std::atomic<int> answered{0};
  std::thread endpoint([&] {
    while (auto next = next_request(server)) {
      const std::string target(request_target(*next));
      (void)respond(server, std::move(*next), text_response(std::string(number_after(target, "/size/"), 'x')));
      if (++answered == 2) {
        const std::scoped_lock wait(gate);
      }
      if (target == "/quit") return;
    }
  });
  Client client(local_port(server), 4096);
  ASSERT_TRUE(
      client.send(request("GET", "/size/4000000") + request("GET", "/size/4000000") + request("GET", "/third")));
  for (int i = 0; i < 10'000 && answered < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(answered.load(), 2);  // the second answer has passed the bound
  // The peer now reads what it is sent, until the first answer is whole or the connection ends.
  std::size_t received = 0;
  char buffer[65536];
  while (received < 4'000'000) {
    pollfd watch{client.fd, POLLIN, 0};
    if (::poll(&watch, 1, 5000) <= 0) break;
    const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received += static_cast<std::size_t>(got);
  }
  const auto cpu_before = process_cpu_time();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  const auto cpu = process_cpu_time() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  held_back.unlock();
  Client quit(local_port(server));
  ASSERT_TRUE(quit.send(request("GET", "/quit")));
  EXPECT_TRUE(quit.read_answer());
  endpoint.join();
  // A thread spinning on writability would take a share of the wait; sleeping, next to nothing.
  std::printf("[ figures ] processor time over the wait: %lld us\n", static_cast<long long>(cpu.count()));
  EXPECT_LT(cpu * 20, wall) << "processor time " << cpu.count() << " us over the wait";
}
}  // namespace
}  // namespace vardek::platform::http
