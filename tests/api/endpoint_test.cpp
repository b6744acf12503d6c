/*
 * Drives the HTTP endpoint end to end over loopback sockets. A detached thread runs
 * run_http_server on a port chosen by free_port, and start_endpoint polls until a Client connects.
 * Most tests share one endpoint, started once per suite over the static sample records, so a test
 * that changes a record must set it back. Answers are compared byte for byte with sample_document,
 * the JSON that sample_records and sample_cpu should produce. Lock tests hold the records'
 * FairMutex locks from the test thread and read its ticket counters to see whether the endpoint
 * waits on them or releases them. Optional tests drive curl, python3 and wrk through popen.
 */
#include "api.hpp"

#include <fcntl.h>

#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/fixture.hpp"

namespace vardek::api {
namespace {

using collectors::CoreStats;
using collectors::CPUInfo;
using collectors::CPUStats;
using collectors::DiskStats;
using collectors::MemStats;
using collectors::Sensor;
using testing::Client;
using testing::request;
using namespace std::chrono_literals;

// One shared record per metric, in the form run_http_server takes them. The tests and the endpoint
// reach the same values through these handles and lock each record's own mutex.
struct Records {
  SharedHandle<std::vector<Sensor>> sensors = std::make_shared<SharedRecord<std::vector<Sensor>>>();
  SharedHandle<CPUStats> cores = std::make_shared<SharedRecord<CPUStats>>();
  SharedHandle<MemStats> memory = std::make_shared<SharedRecord<MemStats>>();
  SharedHandle<std::vector<DiskStats>> storage = std::make_shared<SharedRecord<std::vector<DiskStats>>>();
};

// Fills every record with values whose JSON is sample_document. The second sensor has no value and
// the core has no maximum, so both print null. Neither sensor path appears in the output.
Records sample_records() {
  Records records;
  records.sensors->value = {Sensor{"coretemp", "Core 0", "/sys/class/hwmon/hwmon1/temp2_input", 41.5f},
                            Sensor{"nvme", "Composite", "/x", std::nullopt}};
  records.cores->value = CPUStats{12.5f, {CoreStats{0, 3.0f, 1800.0f, std::nullopt}}};
  records.memory->value = MemStats{16000000000, 8000000000};
  records.storage->value = {DiskStats{"/", 1000, 500}};
  return records;
}

// The quotes in the model check that the endpoint escapes them inside the document.
const CPUInfo sample_cpu{"Test \"CPU\"", 2, 4};

// The exact body expected for /v1/metrics from sample_records and sample_cpu. Keys come in a fixed
// order with no whitespace, and integral floats keep a fractional part, as 3.0 and 1800.0 show.
constexpr std::string_view sample_document =
    R"({"sensors":[{"device":"coretemp","label":"Core 0","value":41.5},{"device":"nvme","label":"Composite",)"
    R"("value":null}],"cpuinfo":{"model":"Test \"CPU\"","physical_cores":2,"logical_cores":4},)"
    R"("cpustats":{"total_usage":12.5,"cores":[{"id":0,"usage":3.0,"frequency_mhz":1800.0,"max_frequency_mhz":null}]},)"
    R"("memstats":{"total":16000000000,"availible":8000000000},"storagestats":[{"mount_point":"/","total":1000,)"
    R"("available":500}]})";

// Binds a loopback socket with the zeroed port, so the kernel picks a free one. The port is read
// back with getsockname, and the socket is closed so the endpoint can bind that port.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string address_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Runs the endpoint for the rest of the test program (it only returns when its stream ends) and waits until it
// accepts connections.
std::uint16_t start_endpoint(const Records& records, CPUInfo cpu = sample_cpu) {
  const std::uint16_t port = free_port();
  // The lambda copies records, so its handles keep the shared records alive after a caller's local
  // Records is gone, as happens in the framing test's loop.
  std::thread([=] {
    (void)run_http_server(address_of(port), records.sensors, cpu, records.cores, records.memory, records.storage);
  }).detach();
  // The server thread binds asynchronously, so this polls up to 500 times at 10 ms, about five
  // seconds. After that it records a failure and returns the port anyway.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (Client(port).connected()) return port;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "endpoint did not start";
  return port;
}

// Sends fd 1 to a file while it lives.
struct CapturedStdout {
  testing::TempDir dir;
  std::string path = (dir.path / "stdout").string();
  // Members initialise in declaration order, so the original fd 1 is duplicated before the
  // constructor body redirects it.
  int saved = ::dup(STDOUT_FILENO);

  CapturedStdout() {
    // The file is truncated and put on fd 1. Closing the opened descriptor leaves fd 1 as the only
    // one pointing at the file.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
  }
  ~CapturedStdout() { restore(); }

  // Gives fd 1 back and returns what was written meanwhile.
  std::string restore() {
    // saved becomes -1 after the first call, so a second restore, including the one from the
    // destructor, only rereads the file.
    if (saved >= 0) {
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
      saved = -1;
    }
    return testing::read_all(path);
  }
};

struct Endpoint : ::testing::Test {
  // Static, so a single endpoint started once in SetUpTestSuite serves every Endpoint test. Tests
  // that change a value must put it back.
  static inline Records records = sample_records();
  static inline std::uint16_t port = 0;

  static void SetUpTestSuite() { port = start_endpoint(records); }
};

TEST_F(Endpoint, HealthAnswerBytes) {
  Client client(port);
  ASSERT_TRUE(client.send(request("GET", "/v1/health")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  // The Date header varies, so its value is read back and spliced into the expected head. That
  // fixes the order of every other header. Content-Length 4 is the length of the body true.
  const auto date = answer->header("Date");
  ASSERT_TRUE(date);
  EXPECT_EQ(answer->head, "HTTP/1.1 200 OK\r\nServer: vardek\r\nDate: " + *date +
                              "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 4\r\n\r\n");
  EXPECT_TRUE(date->ends_with(" GMT"));
  EXPECT_EQ(answer->body, "true");
}

TEST_F(Endpoint, MetricsAnswerIsTheDocumentAsJson) {
  Client client(port);
  ASSERT_TRUE(client.send(request("GET", "/v1/metrics")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK");
  // Counts Content-Type headers, so a duplicate carrying the same value would still fail.
  std::size_t content_types = 0;
  for (const auto& [name, value] : answer->headers) {
    if (name == "Content-Type") {
      ++content_types;
      EXPECT_EQ(value, "application/json");
    }
  }
  EXPECT_EQ(content_types, 1u);
  EXPECT_EQ(answer->header("Content-Length"), std::to_string(sample_document.size()));
  EXPECT_EQ(answer->body, sample_document);
}

TEST_F(Endpoint, EverythingElseIsNotFound) {
  struct Case {
    std::string method;
    std::string target;
  };
  // Routes match method and target exactly. A trailing slash, a query string, different letter
  // case or another method all get 404.
  const Case cases[] = {
      {"GET", "/v1/metrics/"}, {"GET", "/v1/metrics?pretty=1"}, {"GET", "/V1/HEALTH"}, {"GET", "/"},
      {"POST", "/v1/metrics"}, {"get", "/v1/health"},           {"PUT", "/v1/health"},
  };
  Client client(port);
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(request(c.method, c.target)));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.method << " " << c.target;
    EXPECT_EQ(answer->status_line, "HTTP/1.1 404 Not Found") << c.method << " " << c.target;
    EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(answer->body, "Not Found");
  }
  // HEAD and GET go out in one write. HEAD on /v1/health is itself a 404 and carries the Not Found
  // length 9 but no body. The next answer reading true shows that no body bytes came between the
  // two answers.
  ASSERT_TRUE(client.send(request("HEAD", "/v1/health") + request("GET", "/v1/health")));
  const auto head = client.read_answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(head->header("Content-Length"), "9");
  const auto next = client.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "true");
}

TEST_F(Endpoint, Http10WithAndWithoutKeepAlive) {
  {
    // Without keep-alive, an HTTP/1.0 request gets an HTTP/1.0 answer and the endpoint then closes
    // the connection.
    Client client(port);
    ASSERT_TRUE(client.send(request("GET", "/v1/health", "HTTP/1.0")));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(answer->header("Content-Length"), "4");
    EXPECT_TRUE(client.closes_without_data());
  }
  Client client(port);
  // With Connection: keep-alive, the same HTTP/1.0 connection accepts a second request.
  ASSERT_TRUE(client.send(request("GET", "/v1/health", "HTTP/1.0", "Connection: keep-alive\r\n")));
  ASSERT_TRUE(client.read_answer());
  ASSERT_TRUE(client.send(request("GET", "/v1/health", "HTTP/1.0", "Connection: keep-alive\r\n")));
  const auto second = client.read_answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "true");
}

TEST_F(Endpoint, PipelinedAndParallelRequests) {
  Client first(port);
  Client second(port);
  // Three pipelined requests must come back in order on one connection while a second connection
  // is also served.
  ASSERT_TRUE(first.send(request("GET", "/v1/health") + request("GET", "/v1/metrics") + request("GET", "/nope")));
  ASSERT_TRUE(second.send(request("GET", "/v1/metrics")));
  const auto health = first.read_answer();
  const auto metrics = first.read_answer();
  const auto missing = first.read_answer();
  const auto other = second.read_answer();
  ASSERT_TRUE(health && metrics && missing && other);
  EXPECT_EQ(health->body, "true");
  EXPECT_EQ(metrics->body, sample_document);
  EXPECT_EQ(missing->body, "Not Found");
  EXPECT_EQ(other->body, sample_document);
}

// Whether the lock is free: nobody holds it or waits for it.
bool nobody_holds(platform::FairMutex& mutex) {
  pthread_mutex_lock(&mutex.guard);
  // If the tickets handed out equal the tickets served, there is no holder and no waiter. Reading
  // both under guard keeps the pair consistent.
  const bool free = mutex.next_ticket == mutex.serving;
  pthread_mutex_unlock(&mutex.guard);
  return free;
}

// Waits until a thread besides the holder waits for the lock; false when none has after `timeout`.
bool someone_waits_for(platform::FairMutex& mutex, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pthread_mutex_lock(&mutex.guard);
    // One ticket belongs to the current holder, so a gap of two or more means at least one thread
    // is queued behind it.
    const bool waiting = mutex.next_ticket - mutex.serving >= 2;
    pthread_mutex_unlock(&mutex.guard);
    if (waiting) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(Endpoint, MetricsWaitForEveryLockAndReleaseThemAll) {
  Client client(port);
  Client health(port);
  {
    // Holding only the storage lock stalls the metrics answer, because that answer needs every
    // record.
    const std::scoped_lock hold(records.storage->mutex);
    records.memory->value.availible = 7;  // the memory lock is free: this is a refresh thread's store
    ASSERT_TRUE(client.send(request("GET", "/v1/metrics")));
    EXPECT_FALSE(client.read_answer(false, 300ms)) << "answered while the storage lock was held";
    ASSERT_TRUE(health.send(request("GET", "/v1/health")));
    // A health request on another connection also stalls while metrics waits, since the endpoint
    // handles one request at a time.
    EXPECT_FALSE(health.read_answer(false, 100ms)) << "the endpoint answers one request at a time";
  }
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  // The answer carries the 7 stored before the request was sent.
  EXPECT_NE(answer->body.find(R"("memstats":{"total":16000000000,"availible":7})"), std::string::npos);
  ASSERT_TRUE(health.read_answer());
  // Every lock is free again once the answer is out.
  EXPECT_TRUE(nobody_holds(records.sensors->mutex) && nobody_holds(records.cores->mutex) &&
              nobody_holds(records.memory->mutex) && nobody_holds(records.storage->mutex));
  // Puts the shared value back so later tests still see sample_document.
  records.memory->value.availible = 8000000000;
}

TEST_F(Endpoint, HealthTakesNoLock) {
  // All four locks stay held for the whole test. Health and the 404 still come back, so neither
  // route takes a record lock.
  const std::scoped_lock hold_sensors(records.sensors->mutex);
  const std::scoped_lock hold_cores(records.cores->mutex);
  const std::scoped_lock hold_memory(records.memory->mutex);
  const std::scoped_lock hold_storage(records.storage->mutex);
  Client client(port);
  ASSERT_TRUE(client.send(request("GET", "/v1/health") + request("GET", "/v1/nothing")));
  const auto health = client.read_answer();
  const auto missing = client.read_answer();
  ASSERT_TRUE(health && missing);
  EXPECT_EQ(health->body, "true");
  EXPECT_EQ(missing->body, "Not Found");
}

TEST_F(Endpoint, PeerThatLeavesBeforeItsAnswerIsNotAnError) {
  {
    Client leaving(port);
    const std::scoped_lock hold(records.sensors->mutex);
    ASSERT_TRUE(leaving.send(request("GET", "/v1/metrics")));
    // Waits until the endpoint's handler is queued on the sensors lock, so the peer leaves while
    // its request is in progress.
    ASSERT_TRUE(someone_waits_for(records.sensors->mutex, 5000ms)) << "the endpoint did not come to the lock";
    // A linger time of zero makes closing the socket reset the connection instead of ending it
    // normally.
    linger reset_on_close{1, 0};
    ::setsockopt(leaving.fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
  }
  // A new request answered afterwards shows the reset peer did not stop the endpoint.
  Client client(port);
  ASSERT_TRUE(client.send(request("GET", "/v1/health")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "true");
}

// Makes the document exactly `size` bytes long by the length of its one mount point.
Records records_of_document_size(std::size_t size) {
  Records records;
  // An empty mount point gives exactly the shape below. These records, together with CPUInfo m, 1,
  // 1, produce that text.
  records.storage->value = {DiskStats{"", 1, 2}};
  const std::string_view shape =
      R"({"sensors":[],"cpuinfo":{"model":"m","physical_cores":1,"logical_cores":1},"cpustats":{"total_usage":null,)"
      R"("cores":[]},"memstats":{"total":0,"availible":0},"storagestats":[{"mount_point":"","total":1,"available":2}]})";
  // Pads the mount point to size minus the shape's length, so for 32768 the document is exactly
  // 32768 bytes. size must be at least the shape's length, or the subtraction wraps.
  records.storage->value[0].mount_point = std::string(size - shape.size(), 'm');
  return records;
}

TEST(EndpointFraming, LargeDocumentIsChunkedOnlyForHttp11) {
  struct Case {
    std::size_t size;
    std::string version;
    bool chunked;
  };
  // At 32768 bytes an HTTP/1.1 answer uses Transfer-Encoding and no Content-Length, while at 32767
  // it does not. HTTP/1.0 always gets Content-Length, even at 200000 bytes.
  const Case cases[] = {
      {32767, "HTTP/1.1", false}, {32768, "HTTP/1.1", true},   {32767, "HTTP/1.0", false},
      {32768, "HTTP/1.0", false}, {200000, "HTTP/1.0", false},
  };
  for (const Case& c : cases) {
    const Records records = records_of_document_size(c.size);
    // Each case starts its own endpoint on a new port, because each has its own records.
    const std::uint16_t port = start_endpoint(records, CPUInfo{"m", 1, 1});
    Client client(port);
    ASSERT_TRUE(client.send(request("GET", "/v1/metrics", c.version)));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.size << " " << c.version;
    EXPECT_EQ(answer->body.size(), c.size);
    EXPECT_EQ(answer->header("Transfer-Encoding").has_value(), c.chunked) << c.size << " " << c.version;
    EXPECT_EQ(answer->header("Content-Length").has_value(), !c.chunked) << c.size << " " << c.version;
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
  }
}

TEST(EndpointOutput, StartUpLineAndOneLogLinePerHandedRequest) {
  CapturedStdout captured;
  const Records records = sample_records();
  const std::uint16_t port = start_endpoint(records);
  {
    Client client(port);
    // Five requests go out in one write. The lowercase get and the HEAD get 404 and are logged
    // exactly as sent, with %0A kept encoded. HTTP/2.0 gets 505. The POST's Content-Length makes
    // the endpoint consume the three body bytes abc.
    ASSERT_TRUE(client.send(request("GET", "/v1/health") + request("get", "/v1/health") +
                            request("HEAD", "/v1/metrics?x=1%0A") + request("GET", "/v1/health", "HTTP/2.0") +
                            request("POST", "/v1/metrics", "HTTP/1.1", "Content-Length: 3\r\n") + "abc"));
    // The third answer belongs to HEAD, so it is read without a body.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.read_answer(i == 2));
    const auto refused = client.read_answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status_line, "HTTP/1.1 505 HTTP Version Not Supported");
    ASSERT_TRUE(client.read_answer());
  }
  {
    Client client(port);
    // A request line with no version, followed by a header line, gets 400.
    ASSERT_TRUE(client.send("GET /v1/health\r\nForged: x HTTP/1.1\r\n\r\n"));
    const auto refused = client.read_answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status_line, "HTTP/1.1 400 Bad Request");
  }
  const std::string output = captured.restore();
  // The start-up line names the bound address. The 505 and 400 requests add no log line, so only
  // four requests are logged.
  EXPECT_EQ(output, "HTTP-сервер запущен на " + address_of(port) +
                        "\n"
                        "Получен запрос: GET /v1/health\n"
                        "Получен запрос: get /v1/health\n"
                        "Получен запрос: HEAD /v1/metrics?x=1%0A\n"
                        "Получен запрос: POST /v1/metrics\n");
}

// Runs a shell command and gives its standard output; nullopt when it could not run or failed.
std::optional<std::string> run_command(const std::string& command) {
  // pclose returns the command's exit status, so a nonzero exit also gives nullopt. The loop reads
  // until fread returns 0 at the end of the output.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

// command -v exits nonzero when the name is not found, and run_command turns that into nullopt.
bool have_tool(const std::string& name) { return run_command("command -v " + name + " >/dev/null").has_value(); }

TEST_F(Endpoint, CurlKeepAliveHttp10AndHead) {
  if (!have_tool("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string base = "http://" + address_of(port);
  // -w appends |status|connections after each body. curl reuses one connection for all three URLs
  // on the same host.
  const auto several = run_command("curl -sS --max-time 10 -w '|%{http_code}|%{num_connects}\\n' " + base +
                                   "/v1/health " + base + "/v1/metrics " + base + "/missing");
  ASSERT_TRUE(several);
  // One connection for all three: the second and third reuse it.
  EXPECT_EQ(*several, "true|200|1\n" + std::string(sample_document) + "|200|0\nNot Found|404|0\n");
  // -0 forces HTTP/1.0 and -i puts the head into the output. An HTTP/1.0 answer ends with
  // Content-Length followed by the body.
  const auto http10 = run_command("curl -sS -0 -i --max-time 10 " + base + "/v1/health");
  ASSERT_TRUE(http10);
  EXPECT_TRUE(http10->starts_with("HTTP/1.0 200 OK\r\n")) << *http10;
  EXPECT_TRUE(http10->ends_with("\r\nContent-Length: 4\r\n\r\ntrue")) << *http10;
  // -I sends HEAD, which the endpoint answers with 404 while still giving the Not Found length.
  const auto head = run_command("curl -sS -I --max-time 10 " + base + "/v1/health");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 404 Not Found\r\n")) << *head;
  EXPECT_NE(head->find("\r\nContent-Length: 9\r\n"), std::string::npos) << *head;
}

TEST_F(Endpoint, PythonHttpClient) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  // All five requests share one HTTPConnection, so each answer must be framed correctly for the
  // next one to be read. The HEAD body is empty, hence the trailing space on the third line.
  const std::string script =
      "import http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', " +
      std::to_string(port) +
      ", timeout=10)\n"
      "for method, target in [('GET', '/v1/health'), ('GET', '/v1/metrics'), ('HEAD', '/v1/health'),\n"
      "                       ('POST', '/v1/health'), ('GET', '/v1/health')]:\n"
      "    c.request(method, target)\n"
      "    r = c.getresponse()\n"
      "    print(r.status, r.getheader('Content-Type'), r.read().decode())\n";
  testing::TempDir dir;
  const auto path = dir.write("client.py", script);
  const auto output = run_command("python3 " + path.string());
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "200 text/plain; charset=UTF-8 true\n200 application/json " + std::string(sample_document) +
                         "\n404 text/plain; charset=UTF-8 \n404 text/plain; charset=UTF-8 Not Found\n"
                         "200 text/plain; charset=UTF-8 true\n");
}

TEST_F(Endpoint, WrkRunsWithoutErrors) {
  if (!have_tool("wrk")) GTEST_SKIP() << "wrk is not installed";
  std::vector<std::string> reports;
  {
    CapturedStdout request_log;  // tens of thousands of log lines
    for (std::string target : {"/v1/health", "/v1/metrics"}) {
      // wrk's report arrives through the pipe, not fd 1, so capturing stdout hides only the
      // endpoint's log. A failed run yields an empty report, which then fails the find below.
      reports.push_back(run_command("wrk -t2 -c16 -d1s http://" + address_of(port) + target).value_or(""));
    }
  }
  for (const std::string& report : reports) {
    EXPECT_NE(report.find(" requests in "), std::string::npos) << report;
    EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
    EXPECT_EQ(report.find("Non-2xx"), std::string::npos) << report;
  }
}

TEST(EndpointOutput, BindFailureWrapsTheSystemErrorAndWritesNothing) {
  // A listening socket holds a kernel-chosen loopback port, so the endpoint's bind on that port
  // fails.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  CapturedStdout captured;
  const Records records = sample_records();
  // Called directly rather than on a thread: because the bind fails, it returns at once with the
  // error.
  const auto status = run_http_server(address_of(ntohs(address.sin_port)), records.sensors, sample_cpu, records.cores,
                                      records.memory, records.storage);
  const std::string output = captured.restore();
  ::close(holder);
  ASSERT_FALSE(status);
  // The OS error is wrapped as the cause of an error in the other category.
  EXPECT_EQ(status.error().category, platform::ErrorCategory::other);
  ASSERT_TRUE(status.error().cause);
  EXPECT_EQ(status.error().cause->category, platform::ErrorCategory::os);
  EXPECT_EQ(status.error().cause->os_code, 98);
  // Nothing is written, because the start-up line is printed only after a successful bind.
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace vardek::api
