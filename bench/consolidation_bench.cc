// Consolidation: the sidecar's run (DBSCAN, decay rates, quality) over its own rows, the
// heuristic merge over a store's candidates, and sidecar searches while a run is under way.
//
//   bin/consolidation_bench                                   # 10 000 memories
//   bin/consolidation_bench --benchmark_filter='/100000'      # 100 000 (builds the HNSW graph)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/log.h"
#include "consolidation/merge.h"
#include "ipc/socket.h"
#include "sidecar/sidecar.h"
#include "store/mem_store.h"
#include "store/sidecar_store.h"
#include "store/sqlite_store.h"

namespace tamri {
namespace {

using Clock = std::chrono::steady_clock;

// Memories around `rows / 20` topics (twenty each, within a small angle of their topic) plus
// one in twenty on no topic.
std::vector<float> Vector(size_t i, size_t topics, std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(store::kVectorDim);
  const bool noise = i % 20 == 19;
  std::mt19937 topic_rng(static_cast<uint32_t>(noise ? 1000000 + i : i % topics));
  for (auto& x : v) x = n(topic_rng);
  if (!noise) {
    for (auto& x : v) x += 0.15f * n(rng);
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// A sidecar over `rows` memories, its approximate index built, serving a socket.
struct SidecarFixture {
  std::string dir;
  std::unique_ptr<sidecar::Sidecar> sc;
  ipc::Fd listener;
  std::thread server;
  std::unique_ptr<store::SidecarStore> client;
  size_t topics = 0;
  size_t planted = 0;  // topics with members (the others' rows are all off-topic)

  SidecarFixture(size_t rows, size_t exact_rows) {
    SetLogSinkForTest([](std::string_view) {});
    char tmpl[] = "/tmp/consolidation-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    topics = std::max<size_t>(1, rows / 20);
    for (size_t t = 0; t < topics; ++t) planted += t % 20 != 19;
    std::mt19937 rng(7);
    {
      std::filesystem::create_directories(dir + "/data");
      auto db = store::SQLiteClient::Open(dir + "/data/sidecar.db");
      for (size_t i = 0; i < rows; ++i) {
        store::MemoryRecord m;
        m.id = "m" + std::to_string(i);
        m.ns = "ns" + std::to_string(i % 10);
        m.content = "memory " + std::to_string(i) + " about topic " + std::to_string(i % topics);
        m.category = i % 3 == 0 ? "distilled" : "general";
        m.tier = "normal";
        m.vector = Vector(i, topics, rng);
        (void)(*db)->InsertMemory(m);
      }
    }
    sidecar::Options o;
    o.data_dir = dir + "/data";
    o.consolidation_exact_rows = exact_rows;
    sc = std::move(sidecar::Sidecar::Open(o)).value();
    sc->WaitAnnReady();
    listener = std::move(ipc::Listen(dir + "/s.sock")).value();
    server = std::thread([this] { sc->Serve(listener.get()); });
    store::SidecarStore::Options so;
    so.socket_path = dir + "/s.sock";
    client = std::make_unique<store::SidecarStore>(so, nullptr);
  }
  ~SidecarFixture() {
    sc->Stop();
    server.join();
    sc.reset();
    std::filesystem::remove_all(dir);
  }
};

SidecarFixture& Get(size_t rows, size_t exact_rows) {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<SidecarFixture>> fixtures;
  auto& f = fixtures[{rows, exact_rows}];
  if (!f) f = std::make_unique<SidecarFixture>(rows, exact_rows);
  return *f;
}

const Json kRequest = {{"task", "cluster_only"}, {"epsilon", 1.0}, {"min_points", 3}};

// One sidecar run; range(1) = 1 uses the approximate index, 0 the exact pass.
void BM_SidecarConsolidation(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  SidecarFixture& f = Get(rows, state.range(1) ? 1 : size_t{1} << 40);
  Json report;
  for (auto _ : state) {
    Json reply = f.sc->Handle(kRequest);
    if (reply["status"] != "ok") state.SkipWithError(reply.dump().c_str());
    report = Json::parse(reply["report_json"].get<std::string>());
  }
  state.counters["clusters"] = report.value("clusters_found", 0);
  state.counters["planted"] = static_cast<double>(f.planted);
  state.counters["noise"] = report.value("noise_points", 0);
}
BENCHMARK(BM_SidecarConsolidation)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Search latency through the socket (the sidecar store's recall step), p99 of 300, idle and
// while a consolidation run keeps the sidecar busy.
double SearchP99(SidecarFixture& f) {
  std::mt19937 rng(11);
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    auto q = Vector(static_cast<size_t>(i) * 7, f.topics, rng);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(f.client->Search("memories", q, 10, "ns" + std::to_string(i % 10)));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() * 99 / 100];
}

void BM_SearchDuringConsolidation(benchmark::State& state) {
  SidecarFixture& f = Get(static_cast<size_t>(state.range(0)), size_t{1} << 40);
  double idle = 0, busy = 0;
  for (auto _ : state) {
    idle = SearchP99(f);
    std::atomic<bool> done{false};
    std::thread run([&] {
      while (!done) f.sc->Handle(kRequest);
    });
    busy = SearchP99(f);
    done = true;
    run.join();
  }
  state.counters["p99_idle_ms"] = idle;
  state.counters["p99_busy_ms"] = busy;
  state.counters["ratio"] = busy / idle;
}
BENCHMARK(BM_SearchDuringConsolidation)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The heuristic merge over `rows` candidates of 10 namespaces, one in ten a near-duplicate.
void BM_MergeSimilar(benchmark::State& state) {
  SetLogSinkForTest([](std::string_view) {});
  const size_t rows = static_cast<size_t>(state.range(0));
  const char* words[] = {"redis",   "cache",   "gpu",     "driver", "node",    "deploy",
                         "session", "store",   "migrate", "team",   "backup",  "index",
                         "vector",  "latency", "queue",   "worker", "release", "config"};
  std::mt19937 rng(3);
  int64_t merged = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::MemLanceClient s(nullptr);
    for (size_t i = 0; i < rows; ++i) {
      std::string text;
      const size_t base = i % 10 == 9 ? i - 1 : i;  // a near-copy of the one before
      std::mt19937 trng(static_cast<uint32_t>(base));
      for (int w = 0; w < 12; ++w) text += std::string(words[trng() % 18]) + " ";
      text += "item " + std::to_string(base);
      if (base != i) text += " again";
      store::MemoryRecord m;
      m.id = fmt::format("m{}", i);
      m.ns = fmt::format("ns{}", base % 10);
      m.content = text;
      m.category = "general";
      (void)s.InsertMemory(m);
    }
    state.ResumeTiming();
    merged = *consolidation::MergeSimilar(s);
  }
  state.counters["merged"] = static_cast<double>(merged);
}
BENCHMARK(BM_MergeSimilar)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The merge planning alone over `rows` distinct sentence-like memories of one namespace, worded
// as bin/seed_bench words the memories of the 1 000 000-row load runs: what the first
// maintenance run plans over at that size.
void BM_PlanMerges(benchmark::State& state) {
  const char* subjects[] = {"the staging Redis", "the GPU node", "the backend service",
                            "the nightly backup", "the user", "the build server"};
  const char* verbs[] = {"listens on", "runs", "prefers", "stores", "restarts at", "uses"};
  const char* objects[] = {"port", "version", "node", "volume", "schedule", "queue"};
  std::vector<consolidation::Candidate> cs(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < cs.size(); ++i) {
    cs[i].id = fmt::format("m{}", i);
    cs[i].ns = "bench-main";
    cs[i].category = "general";
    cs[i].content = fmt::format("{} {} {} {} (note {})", subjects[i % 6], verbs[(i / 6) % 6],
                                objects[(i / 36) % 6], 1000 + (i * 7919) % 9000, i);
  }
  size_t planned = 0;
  for (auto _ : state) planned = consolidation::PlanMerges(cs).size();
  state.counters["planned"] = static_cast<double>(planned);
}
BENCHMARK(BM_PlanMerges)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamri

BENCHMARK_MAIN();
