// The per-request work of the HTTP library that does not touch a socket: reading a head, writing an answer.

#include <string>

#include <benchmark/benchmark.h>

#include "platform/http/answer.hpp"
#include "platform/http/parser.hpp"

namespace {

using namespace vardek::platform::http;

const std::string curl_request =
    "GET /v1/metrics HTTP/1.1\r\nHost: 127.0.0.1:8989\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_request_head(curl_request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * curl_request.size()));
}
BENCHMARK(BM_ParseRequestHead);

// A head whose lines arrive one by one, handled as the I/O thread does: each completed line checked alone, the head
// parsed whole once it has ended. This is the most a peer can make it do for one head under the 64 KiB bound.
void BM_TrickledHead(benchmark::State& state) {
  std::string head = "GET / HTTP/1.1\r\n";
  while (head.size() + 30 < static_cast<std::size_t>(state.range(0))) head += "X-Filler: abcdefghijklmnop\r\n";
  head += "\r\n";
  for (auto _ : state) {
    std::size_t start = head.find("\r\n") + 2;
    benchmark::DoNotOptimize(parse_request_head(std::string_view(head).substr(0, start)));
    for (std::size_t end = head.find("\r\n", start); end != start; end = head.find("\r\n", start)) {
      benchmark::DoNotOptimize(is_readable_header_line(std::string_view(head).substr(start, end - start)));
      start = end + 2;
    }
    benchmark::DoNotOptimize(parse_request_head(head));
  }
}
BENCHMARK(BM_TrickledHead)->Arg(4096)->Arg(64 * 1024);

void BM_FormatAnswer(benchmark::State& state) {
  Response response = text_response(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  add_header(response, "Content-Type", "application/json");
  const std::string date = format_http_date(784111777);
  for (auto _ : state) benchmark::DoNotOptimize(format_answer(response, {{1, 1}, false, Coding::unspecified}, date));
}
BENCHMARK(BM_FormatAnswer)->Arg(850)->Arg(40000);

}  // namespace

BENCHMARK_MAIN();
