// The vector sidecar end to end: an in-process Sidecar serving its Unix socket, the sidecar store
// client talking to it, memories embedded by the local model server's hashing embedder.
//
//   bin/sidecar_bench                       # every benchmark
//   SIDECAR_BENCH_ROWS=10000 bin/sidecar_bench --benchmark_filter=Search
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/log.h"
#include "ipc/socket.h"
#include "models/hashing_embedder.h"
#include "sidecar/sidecar.h"
#include "store/sidecar_store.h"
#include "store/sqlite_store.h"

namespace tamri {
namespace {

using Clock = std::chrono::steady_clock;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

const char* kWords[] = {"redis",   "cache",   "gpu",     "driver", "node",    "deploy",
                        "session", "store",   "migrate", "team",   "backup",  "index",
                        "vector",  "latency", "queue",   "worker", "release", "config",
                        "kernel",  "build",   "test",    "agent",  "memory",  "graph"};

std::string Text(uint64_t i) {
  std::string t;
  uint64_t h = i * 0x9e3779b97f4a7c15ull + 1;
  for (int w = 0; w < 10; ++w) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    t += kWords[h % 24];
    t += ' ';
  }
  return t + "item " + std::to_string(i % 997);
}

// Memory ids of the service's form ("mem_" and 19 digits), longer than a string holds inline, so
// that the resident figures count their heap blocks as the service's rows do.
constexpr uint64_t kFirstId = 1767225600000000000;
std::string Id(uint64_t i) {
  const std::string digits = std::to_string(kFirstId + i);
  return "mem_" + digits;
}
uint64_t IdNumber(const std::string& id) { return std::stoull(id.substr(4)) - kFirstId; }

// One sidecar with `rows` memories in 10 namespaces, serving a socket, and a client store.
struct Fixture {
  std::string dir;
  std::unique_ptr<sidecar::Sidecar> sc;
  ipc::Fd listener;
  std::thread server;
  std::unique_ptr<store::SidecarStore> client;
  // Resident growth per row once open (exact index, page cache) and once the graph is built.
  double open_seconds = 0, ann_seconds = 0, rss_open_per_row = 0, rss_per_row = 0;

  explicit Fixture(size_t rows) {
    SetLogSinkForTest([](std::string_view) {});
    char tmpl[] = "/tmp/sidecar-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    models::HashingEmbedder emb(store::kVectorDim);
    {
      std::filesystem::create_directories(dir + "/data");
      auto db = store::SQLiteClient::Open(dir + "/data/sidecar.db");
      for (size_t i = 0; i < rows; ++i) {
        store::MemoryRecord m;
        m.id = Id(i);
        m.agent_id = "bench";
        m.ns = "ns" + std::to_string(i % 10);
        m.content = Text(i);
        m.category = "distilled";
        m.tier = "normal";
        m.quality_score = 0.8;
        m.vector = emb.Embed(m.content);
        (void)(*db)->InsertMemory(m);
      }
    }
    const long rss_before = RssKiB();
    sidecar::Options o;
    o.data_dir = dir + "/data";
    if (getenv("ANN_MIN")) o.ann_min_rows = std::stoul(getenv("ANN_MIN"));  // else the default
    auto t0 = Clock::now();
    sc = std::move(sidecar::Sidecar::Open(o)).value();
    open_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rows > 0) rss_open_per_row = (RssKiB() - rss_before) * 1024.0 / static_cast<double>(rows);
    sc->WaitAnnReady();
    ann_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rows > 0) rss_per_row = (RssKiB() - rss_before) * 1024.0 / static_cast<double>(rows);
    listener = std::move(ipc::Listen(dir + "/s.sock")).value();
    server = std::thread([this] { sc->Serve(listener.get()); });
    store::SidecarStore::Options so;
    so.socket_path = dir + "/s.sock";
    client = std::make_unique<store::SidecarStore>(
        so, [](const std::string& t) -> Result<std::vector<float>> {
          return models::HashingEmbedder(store::kVectorDim).Embed(t);
        });
  }
  ~Fixture() {
    sc->Stop();
    server.join();
    sc.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& Get(size_t rows) {
  static std::map<size_t, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[rows];
  if (!f) f = std::make_unique<Fixture>(rows);
  return *f;
}

void BM_StatsRoundTrip(benchmark::State& state) {
  Fixture& f = Get(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.client->Stats());
}
BENCHMARK(BM_StatsRoundTrip)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// 64 query vectors of texts that are not stored, from text number `first` on.
std::vector<std::vector<float>> Queries(uint64_t first) {
  models::HashingEmbedder emb(store::kVectorDim);
  std::vector<std::vector<float>> queries;
  for (uint64_t i = 0; i < 64; ++i) queries.push_back(emb.Embed(Text(first + i)));
  return queries;
}

void BM_SearchTop50(benchmark::State& state) {
  Fixture& f = Get(static_cast<size_t>(state.range(0)));
  const auto queries = Queries(1000003);
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.client->Search("memories", queries[i++ % queries.size()], 50, "");
    benchmark::DoNotOptimize(r);
  }
  state.counters["open_s"] = f.open_seconds;
  state.counters["ann_ready_s"] = f.ann_seconds;
  state.counters["rss_open_B_per_row"] = f.rss_open_per_row;
  state.counters["rss_B_per_row"] = f.rss_per_row;
}
BENCHMARK(BM_SearchTop50)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SearchTop50Namespace(benchmark::State& state) {
  Fixture& f = Get(static_cast<size_t>(state.range(0)));
  models::HashingEmbedder emb(store::kVectorDim);
  auto q = emb.Embed(Text(77));
  for (auto _ : state) benchmark::DoNotOptimize(f.client->Search("memories", q, 50, "ns3"));
}
BENCHMARK(BM_SearchTop50Namespace)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A recall's exchanges in the service: the search of its namespace, then the recall counts of
// the hits it returned (one write), so every search follows a write as it does there.
void BM_RecallRound(benchmark::State& state) {
  Fixture& f = Get(static_cast<size_t>(state.range(0)));
  const auto queries = Queries(2000003);
  size_t i = 0;
  for (auto _ : state) {
    auto hits = f.client->Search("memories", queries[i++ % queries.size()], 50, "ns3");
    std::vector<std::string> ids;
    if (hits.ok()) {
      for (size_t h = 0; h < hits->size() && h < 10; ++h) ids.push_back((*hits)[h].id);
    }
    benchmark::DoNotOptimize(f.client->RecordRecalls(ids, "2026-12-18T10:00:00Z", "verified"));
  }
}
BENCHMARK(BM_RecallRound)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Recall@10 of the approximate index against the exact scan (the same rows, one namespace
// filter of "" vs the exact path through a store that never uses the graph).
void BM_AnnRecallAt10(benchmark::State& state) {
  Fixture& f = Get(static_cast<size_t>(state.range(0)));
  models::HashingEmbedder emb(store::kVectorDim);
  double found = 0, wanted = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      const auto q = emb.Embed(Text(2000003 + i));
      Json req{{"type", "lancedb_search"}, {"vector", q}, {"top_k", 10}};
      Json ann = Json::parse(f.sc->Handle(req)["report_json"].get<std::string>());
      std::set<std::string> truth;
      for (int n = 0; n < 10; ++n) {
        req["namespace"] = "ns" + std::to_string(n);
        for (const auto& h : Json::parse(f.sc->Handle(req)["report_json"].get<std::string>())) {
          truth.insert(h["id"].get<std::string>());
        }
      }
      // The exact top 10 overall is among the per-namespace top 10s; rank them by score.
      req.erase("namespace");
      std::vector<std::pair<double, std::string>> all;
      for (const auto& id : truth) {
        auto v = emb.Embed(Text(IdNumber(id)));
        all.emplace_back(store::CosineSim(q, v), id);
      }
      std::sort(all.rbegin(), all.rend());
      std::set<std::string> top;
      for (size_t k = 0; k < 10 && k < all.size(); ++k) top.insert(all[k].second);
      for (const auto& h : ann) found += top.count(h["id"].get<std::string>());
      wanted += static_cast<double>(top.size());
    }
  }
  state.counters["recall_at_10"] = found / wanted;
}
BENCHMARK(BM_AnnRecallAt10)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamri

BENCHMARK_MAIN();
