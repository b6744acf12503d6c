/*
 * Runs a small HTTP service over records that refresh threads share with it. Requests are handled
 * one at a time. Each is logged to stdout, then routed: GET /v1/metrics builds a JSON document
 * while all four locked records are held, GET /v1/health answers "true", and anything else gets a
 * 404. Start-up binds first, prints a line, and then serves until no request comes or an answer
 * fails.
 */
#include "api.hpp"

#include <mutex>
#include <string>

#include "platform/http/server.hpp"
#include "platform/output.hpp"

namespace vardek::api {
namespace {

namespace http = platform::http;

constexpr std::string_view metrics_target = "/v1/metrics";
constexpr std::string_view health_target = "/v1/health";

// Holds the four shared handles plus cpuinfo, which is a plain value and takes no lock.
struct Records {
  SharedHandle<std::vector<collectors::Sensor>> sensors;
  collectors::CPUInfo cpuinfo;
  SharedHandle<collectors::CPUStats> cores;
  SharedHandle<collectors::MemStats> memory;
  SharedHandle<std::vector<collectors::DiskStats>> storage;
};

// The document is written while all four records are locked, taken in the one order every holder of more than one
// lock uses; the locks go (in reverse) before anything is sent.
std::string metrics_document(const Records& records) {
  const std::scoped_lock temps_data(records.sensors->mutex);
  const std::scoped_lock cores_data(records.cores->mutex);
  const std::scoped_lock mem_data(records.memory->mutex);
  const std::scoped_lock storage_data(records.storage->mutex);
  const collectors::MetricsSnapshot metrics_snapshot{records.sensors->value, records.cpuinfo, records.cores->value,
                                                     records.memory->value, records.storage->value};
  return collectors::to_json(metrics_snapshot);
}

// The JSON body gets its Content-Type header added after text_response builds the response.
http::Response metrics_answer(const Records& records) {
  http::Response response = http::text_response(metrics_document(records));
  http::add_header(response, "Content-Type", "application/json");
  return response;
}

// Matching is exact on method and target, so "GET /v1/metrics?x" or "HEAD /v1/health" gets 404
// "Not Found".
http::Response route(std::string_view method, std::string_view target, const Records& records) {
  if (method == "GET" && target == metrics_target) return metrics_answer(records);
  if (method == "GET" && target == health_target) return http::text_response("true");
  http::Response response = http::text_response("Not Found");
  http::set_status(response, 404);
  return response;
}

// Writes the prefix, the method, a space and the target, before the request is routed.
void log_request(const http::Request& request) {
  std::string line = "Получен запрос: ";
  line.append(http::request_method(request)).append(" ").append(http::request_target(request));
  platform::write_stdout_line(line);
}

// The loop ends with success when next_request yields nothing, or with the status of the first
// failed respond. route reads the method and target before the request is moved into respond.
platform::Status serve(http::Server& server, const Records& records) {
  while (auto request = http::next_request(server)) {
    log_request(*request);
    const http::Response response = route(http::request_method(*request), http::request_target(*request), records);
    if (auto answered = http::respond(server, std::move(*request), response); !answered) return answered;
  }
  return {};
}

}  // namespace

platform::Status run_http_server(SharedHandle<std::vector<collectors::Sensor>> sensors_for_service,
                                 collectors::CPUInfo cpuinfo, SharedHandle<collectors::CPUStats> cores_for_service,
                                 SharedHandle<collectors::MemStats> memory_for_service,
                                 SharedHandle<std::vector<collectors::DiskStats>> storage_for_service) {
  // Same service on the fixed listen_address.
  return run_http_server(listen_address, std::move(sensors_for_service), std::move(cpuinfo),
                         std::move(cores_for_service), std::move(memory_for_service), std::move(storage_for_service));
}

platform::Status run_http_server(std::string_view address,
                                 SharedHandle<std::vector<collectors::Sensor>> sensors_for_service,
                                 collectors::CPUInfo cpuinfo, SharedHandle<collectors::CPUStats> cores_for_service,
                                 SharedHandle<collectors::MemStats> memory_for_service,
                                 SharedHandle<std::vector<collectors::DiskStats>> storage_for_service) {
  auto server = http::start_server(address);
  // A bind failure becomes an error of category other wrapping the server's error; nothing is
  // printed.
  if (!server) return platform::fail(platform::wrap_other(std::move(server.error())));
  // The start-up line is written only after the server has started.
  std::string startup_line = "HTTP-сервер запущен на ";
  startup_line.append(address);
  platform::write_stdout_line(startup_line);
  // The handles move into Records, which with the server lives until serve returns.
  const Records records{std::move(sensors_for_service), std::move(cpuinfo), std::move(cores_for_service),
                        std::move(memory_for_service), std::move(storage_for_service)};
  return serve(*server, records);
}

}  // namespace vardek::api
