// What observing latencies costs a request: the route-pattern lookup of the request histogram's
// label, one request observation, one model-call or store-search observation, and the clock
// reads around each. The router holds every route of the service (taken from the OpenAPI
// document, which lists them all).
#include <benchmark/benchmark.h>

#include <chrono>

#include "api/openapi.h"
#include "http/router.h"
#include "selfopt/metrics.h"

namespace tamri {
namespace {

void AddServiceRoutes(http::Router& r) {
  for (const auto& [path, item] : api::OpenAPIDocument()["paths"].items()) {
    r.Handle(item["x-tamri-route"].get<std::string>(),
             [](const http::Request&, http::Response&) {});
  }
}

http::Request RequestFor(const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.path = path;
  r.raw_path = path;
  return r;
}

void BM_RouteOfLiteralPath(benchmark::State& state) {
  http::Router router;
  AddServiceRoutes(router);
  const http::Request req = RequestFor("POST", "/api/v1/recall");
  for (auto _ : state) benchmark::DoNotOptimize(router.Route(req));
}
BENCHMARK(BM_RouteOfLiteralPath);

void BM_RouteOfSubtreePath(benchmark::State& state) {
  http::Router router;
  AddServiceRoutes(router);
  const http::Request req = RequestFor("GET", "/api/v1/memory/mem_1765800000000000000/versions");
  for (auto _ : state) benchmark::DoNotOptimize(router.Route(req));
}
BENCHMARK(BM_RouteOfSubtreePath);

void BM_ObserveRequest(benchmark::State& state) {
  auto metrics = selfopt::ServiceMetrics::MustCreate();
  const auto took = std::chrono::microseconds(1500);
  for (auto _ : state) metrics->ObserveRequest("/api/v1/recall", "POST", 200, took);
}
BENCHMARK(BM_ObserveRequest);

void BM_ObserveModelCall(benchmark::State& state) {
  auto metrics = selfopt::ServiceMetrics::MustCreate();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    metrics->model_call_duration().Observe(selfopt::Seconds(std::chrono::steady_clock::now() - t0),
                                           {"embed"});
  }
}
BENCHMARK(BM_ObserveModelCall);

void BM_ObserveStoreSearch(benchmark::State& state) {
  auto metrics = selfopt::ServiceMetrics::MustCreate();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    metrics->store_search_duration().Observe(
        selfopt::Seconds(std::chrono::steady_clock::now() - t0));
  }
}
BENCHMARK(BM_ObserveStoreSearch);

}  // namespace
}  // namespace tamri

BENCHMARK_MAIN();
