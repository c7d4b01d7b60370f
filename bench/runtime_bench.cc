// Runtime state: a first-level search-cache hit, a cache invalidation, RecordDecision as history
// grows (with Redis persistence), and one recall's co-recall record of 5 ids with Redis on
// loopback.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "redis/redis_cache.h"
#include "redis/redis_test_server.h"
#include "retrieval/cooccur.h"
#include "retrieval/search_cache.h"
#include "selfopt/vprop.h"

namespace tamri {
namespace {

// One server for the whole process, started on first use. Its keys outlive a single benchmark, so
// a benchmark that needs a clean start must delete its own.
redis::testing::RedisServer& Server() {
  static redis::testing::RedisServer server;
  return server;
}

void BM_SearchCacheHit(benchmark::State& state) {
  const Clock& clock = SystemClock::Get();
  // The null pointer leaves out the second level, so the hit measured below involves no Redis.
  retrieval::SearchCache cache(1000, std::chrono::hours(1), nullptr, clock);
  Json results = Json::array();
  for (int i = 0; i < 10; ++i) {
    results.push_back({{"id", "mem_" + std::to_string(i)},
                       {"content", std::string(200, 'x')},
                       {"category", "distilled"},
                       {"score", 0.8},
                       {"timestamp", "2026-01-01T00:00:00Z"}});
  }
  for (int i = 0; i < 1000; ++i) {
    cache.Set("query " + std::to_string(i), "hermes-main", 10, 0.3, results);
  }
  for (auto _ : state) {
    // Repeats the namespace, limit and threshold given to Set, because an answer stored under
    // other arguments is not the one being asked for.
    auto hit = cache.Get("query 500", "hermes-main", 10, 0.3);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_SearchCacheHit);

// Invalidating a namespace while 1000 answers are cached in both levels (Redis on loopback).
void BM_SearchCacheInvalidate(benchmark::State& state) {
  auto client = Server().Client();
  if (!client) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  const Clock& clock = SystemClock::Get();
  // Each layer is built on the one before: client, byte cache, adapter, search cache. Keep this
  // order, since locals are destroyed in reverse and the upper layers hold pointers or references
  // to the lower ones.
  redis::RedisCache bytes(client.get(), clock);
  retrieval::RedisL2Adapter l2(bytes);
  retrieval::SearchCache cache(1000, std::chrono::hours(1), &l2, clock);
  const Json results = Json::array({"a", "b", "c"});
  for (int i = 0; i < 1000; ++i) {
    cache.Set("query " + std::to_string(i), "hermes-main", 10, 0.3, results);
  }
  for (auto _ : state) cache.Invalidate("hermes-main");
}
BENCHMARK(BM_SearchCacheInvalidate);

// Decisions recorded before timing: state.range(0); the propagator keeps at most its bound
// (20 000), so the counter "held" reports how many it actually holds.
void BM_RecordDecision(benchmark::State& state) {
  auto client = Server().Client();
  if (!client) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  // The library may call this function several times, and each size shares the server. Deleting
  // both keys before persistence is enabled keeps one run's decisions out of the next.
  client->Del({"tamri:vprop_decisions", "tamri:vprop_values"});
  selfopt::VPropagator vprop(SystemClock::Get());
  vprop.EnableRedisPersistence(client.get());
  const int64_t history = state.range(0);
  for (int64_t i = 0; i < history; ++i) {
    // Each decision names two neighbouring memories out of 5000, wrapping at the end: i = 4999
    // gives m4999 and m0. At 20 000 decisions each memory has been named eight times.
    vprop.RecordDecision("old_" + std::to_string(i),
                         {"m" + std::to_string(i % 5000), "m" + std::to_string((i + 1) % 5000)},
                         "recall", "success", "");
  }
  // Read before the timed loop, so it shows the history the first timed call meets.
  state.counters["held"] = static_cast<double>(vprop.decision_count());
  int64_t n = 0;
  for (auto _ : state) {
    // The counter gives each timed decision a new id, so the loop measures adding decisions, not
    // repeating one. The five memories named already occur in the history, even at its smallest
    // size of 10.
    vprop.RecordDecision("new_" + std::to_string(n++), {"m1", "m2", "m3", "m4", "m5"}, "recall",
                         "success", "");
  }
}
BENCHMARK(BM_RecordDecision)
    ->Arg(10)
    ->Arg(selfopt::VPropagator::kDefaultMaxDecisions)
    ->Unit(benchmark::kMicrosecond);

void BM_RecordRecallRedis(benchmark::State& state) {
  auto client = Server().Client();
  if (!client) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  retrieval::CoOccurTracker tracker(0.6, 14, retrieval::RedisCoOccurPersist(client.get()),
                                    SystemClock::Get());
  // Five ids form ten unordered pairs. The same list is recorded each time, so after the first
  // round the loop repeats pairs already seen.
  const std::vector<std::string> ids = {"mem_1", "mem_2", "mem_3", "mem_4", "mem_5"};
  for (auto _ : state) tracker.RecordRecall(ids, "hermes-main");
}
BENCHMARK(BM_RecordRecallRedis)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamri

BENCHMARK_MAIN();
