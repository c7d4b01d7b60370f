// Knowledge-graph speed on a SQLite graph of 10 000 nodes and 50 000 edges (average out-degree 5).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>

#include "common/clock.h"
#include "graph/graph_auto.h"
#include "graph/graph_cache.h"
#include "graph/graph_sqlite.h"

namespace tamri::graph {
namespace {

constexpr int kNodes = 10000;
constexpr int kEdges = 50000;

std::string Node(int i) { return "n_node" + std::to_string(i); }

// One graph per process, built on first use in a temporary directory.
CachedGraphStore& Graph() {
  // The initializer lambda runs once, on the first call, and all benchmarks in the process then
  // share this graph. What BM_UpdateFromDistill writes stays in it for whatever runs later.
  static std::unique_ptr<CachedGraphStore> graph = [] {
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; afterwards dir holds the real directory name.
    std::string dir = (std::filesystem::temp_directory_path() / "graph_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    auto store = SQLiteGraphStore::Open(dir + "/graph.db");
    if (!store.ok()) std::abort();
    // The fixed seed makes the same binary build the same graph on each run, which keeps timings
    // comparable.
    std::mt19937 rng(42);
    for (int i = 0; i < kNodes; ++i) (*store)->AddNode(Node(i), "node " + std::to_string(i), "concept", "bench-main");
    // Both ends are drawn independently, so self-loops and repeated node pairs can occur. Two
    // edges in three are "uses" (i % 3 is non-zero), the third is "related_to", and weights run
    // from 0.1 to 0.999.
    for (int i = 0; i < kEdges; ++i) {
      (*store)->AddEdge("e" + std::to_string(i), Node(static_cast<int>(rng() % kNodes)),
                        Node(static_cast<int>(rng() % kNodes)), i % 3 ? "uses" : "related_to",
                        "bench-main", 0.1 + (rng() % 900) / 1000.0);
    }
    return std::make_unique<CachedGraphStore>(std::move(*store), SystemClock::Get());
  }();
  return *graph;
}

// The store beneath the cache. The traversal and PageRank benchmarks use it so that they time the
// graph work itself and not a cached answer.
GraphStore& Inner() { return *Graph().inner(); }

void BM_Navigate2Hops(benchmark::State& state) {
  GraphStore& g = Inner();
  // Seeded inside the function, so each time the library reruns the benchmark to settle its
  // iteration count, the same sequence of start nodes is used.
  std::mt19937 rng(1);
  size_t reached = 0;
  for (auto _ : state) {
    auto r = g.Navigate(Node(static_cast<int>(rng() % kNodes)), 2, "bench", std::nullopt);
    reached += r->size();
  }
  // kAvgIterations divides the sum by the iteration count, so the counter shows the average result
  // size per query. It helps tell a slower traversal from one that simply returned more.
  state.counters["reached"] = benchmark::Counter(static_cast<double>(reached),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Navigate2Hops)->Unit(benchmark::kMicrosecond);

void BM_NavigateBiDir4Hops(benchmark::State& state) {
  GraphStore& g = Inner();
  std::mt19937 rng(2);
  for (auto _ : state) {
    auto r = g.NavigateBiDir(Node(static_cast<int>(rng() % kNodes)),
                             Node(static_cast<int>(rng() % kNodes)), 4, "bench", std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NavigateBiDir4Hops)->Unit(benchmark::kMicrosecond);

void BM_PageRank20(benchmark::State& state) {
  GraphStore& g = Inner();
  for (auto _ : state) benchmark::DoNotOptimize(g.PageRank(0.85, 20));
}
BENCHMARK(BM_PageRank20)->Unit(benchmark::kMillisecond);

void BM_UpdateFromDistill(benchmark::State& state) {
  // The updater writes through the cached store, not Inner(). Each iteration sends the same input,
  // so from the second one on it repeats facts and entities the graph has already been given.
  AutoGraphUpdater up(&Graph(), SystemClock::Get());
  GraphUpdateInput in{"ep_1", "我们使用Docker部署Redis和Nginx",
                      {"Redis does not run on Windows", "Docker runs Nginx", "Kafka stores logs"},
                      {},
                      {"Docker", "Redis", "Nginx", "Kafka", "Windows"},
                      "bench-main"};
  for (auto _ : state) up.UpdateFromDistill(in);
}
BENCHMARK(BM_UpdateFromDistill)->Unit(benchmark::kMillisecond);

void BM_CachedNavigateHit(benchmark::State& state) {
  // The untimed call below primes the cache. The timed call must keep exactly the same arguments,
  // or the loop would measure a different query from the one that was primed.
  CachedGraphStore& g = Graph();
  (void)g.Navigate(Node(7), 2, "bench", std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(g.Navigate(Node(7), 2, "bench", std::nullopt));
}
BENCHMARK(BM_CachedNavigateHit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamri::graph

BENCHMARK_MAIN();
