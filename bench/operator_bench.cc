// The operator's endpoints on a SQLite store of 100 000 memories (1024 dimensions, 10
// namespaces): listing 1000 and exporting 5000 through the router, a backup with commits running
// beside it (their p99 against the same commits without a backup), and a restore.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "api/admin_api.h"
#include "common/clock.h"
#include "governance/backup.h"
#include "graph/graph_sqlite.h"
#include "store/sqlite_store.h"

namespace {

using tamri::store::kVectorDim;
using tamri::store::MemoryRecord;
using tamri::store::SQLiteClient;
using Clock = std::chrono::steady_clock;

// Must stay a multiple of 1000: the seeding loop writes a batch only when it reaches 1000 records,
// so 100 000 rows go in as exactly 100 batches and a remainder would not be stored. It is also the
// first number Commit() may use for a new id.
constexpr size_t kMemories = 100000;
constexpr int kNamespaces = 10;

// The lambda runs on the first call only, so each caller gets the same directory. mkdtemp replaces
// the X characters inside the string itself, which is why it needs the writable buffer.
std::string BenchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamri-opbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

// Numbers the memory by i, so i = 12 gives mem_12 in agent2-main. The generator is taken by
// reference and advances with each record, so two records do not share a vector.
MemoryRecord Record(std::mt19937& rng, size_t i) {
  std::normal_distribution<float> nd;
  MemoryRecord m;
  m.id = "mem_" + std::to_string(i);
  m.agent_id = "bench";
  m.ns = "agent" + std::to_string(i % kNamespaces) + "-main";
  m.content = "memory number " + std::to_string(i) + " about a host, a driver and a deploy day";
  m.category = "distilled";
  m.tier = "normal";
  m.vector.resize(kVectorDim);
  double s = 0;
  for (auto& f : m.vector) {
    f = nd(rng);
    s += static_cast<double>(f) * f;
  }
  // Dividing by the length gives a unit vector. The sum of squares is kept in double to limit
  // rounding over the many components.
  for (auto& f : m.vector) f = static_cast<float>(f / std::sqrt(s));
  return m;
}

// The store, the graph, the backup manager and the routes, built once.
struct World {
  // Declared before its users: members are destroyed in reverse order, so the router and the
  // backup manager, which were given raw pointers to the store and the graph, go first.
  std::unique_ptr<SQLiteClient> store;
  std::unique_ptr<tamri::graph::SQLiteGraphStore> graph;
  std::unique_ptr<tamri::governance::BackupManager> backups;
  tamri::http::Router router;
  std::mt19937 rng{42};
  // Seeding uses mem_0 to mem_99999, so the first commit writes mem_100000 and does not collide
  // with a seeded row.
  size_t next_id = kMemories;

  World() {
    store = SQLiteClient::Open(BenchDir() + "/tamri.db").value();
    // Seeded in transactions of 1000 rows.
    std::vector<MemoryRecord> batch;
    for (size_t i = 0; i < kMemories; ++i) {
      batch.push_back(Record(rng, i));
      if (batch.size() == 1000) {
        (void)store->InsertDerived("seed", batch);
        batch.clear();
      }
    }
    graph = tamri::graph::SQLiteGraphStore::Open(BenchDir() + "/graph.db").value();
    // A simple chain: 1000 edges joining n0 to n1000, so that backups have a graph to copy as well
    // as the memories.
    for (int i = 0; i < 1000; ++i) {
      (void)graph->AddEdge("e" + std::to_string(i), "n" + std::to_string(i),
                           "n" + std::to_string(i + 1), "next", "default", 0.5);
    }
    tamri::governance::BackupDeps d;
    d.root = BenchDir() + "/backups";
    d.store = store.get();
    d.graph = graph.get();
    backups = std::make_unique<tamri::governance::BackupManager>(std::move(d));
    tamri::api::RegisterAdminRoutes(router, tamri::api::AdminDeps{store.get(), nullptr, nullptr});
  }

  // One commit's store write: a new memory with its vector.
  void Commit() { (void)store->InsertMemory(Record(rng, next_id++)); }
};

// The first call does all the seeding. main makes that call before any benchmark runs; otherwise
// the first timed request would include it.
World& W() {
  static World w;
  return w;
}

void Serve(const std::string& path, const std::string& query, size_t& bytes) {
  tamri::http::Request r;
  r.method = "GET";
  r.path = r.raw_path = path;
  r.raw_query = query;
  tamri::http::Response w;
  W().router.Serve(r, w);
  // An error reply would be quick and small and would pass for a good result, so anything but 200
  // ends the run.
  if (w.status != 200) std::abort();
  bytes = w.body.size();
}

void BM_List1000(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) Serve("/api/v1/memories", "limit=1000", bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_List1000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Export5000(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) Serve("/api/v1/memories/export", "limit=5000", bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Export5000)->Unit(benchmark::kMillisecond)->MinTime(2);

// p99 of commit latencies (ms) while `busy` runs on another thread (or with none).
double CommitP99(const std::function<void()>& busy, int commits) {
  std::vector<double> ms;
  // With no busy function this starts true, and the loop then stops after exactly `commits`
  // rounds.
  std::atomic<bool> done{!busy};
  std::thread t;
  if (busy) {
    t = std::thread([&] {
      busy();
      done = true;
    });
  }
  for (int i = 0; i < commits || !done; ++i) {
    const auto start = Clock::now();
    W().Commit();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (i >= commits && done) break;
  }
  // Joining before the return also makes what `busy` wrote, such as the backup's duration, visible
  // to the caller.
  if (t.joinable()) t.join();
  std::sort(ms.begin(), ms.end());
  // With 300 samples the index is 297, the 298th smallest, leaving two slower commits above it.
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_BackupWithCommits(benchmark::State& state) {
  W();
  const double baseline = CommitP99(nullptr, 300);
  double seconds = 0, p99 = 0;
  for (auto _ : state) {
    p99 = CommitP99(
        [&] {
          const auto start = Clock::now();
          if (!W().backups->Backup().ok()) std::abort();
          seconds = std::chrono::duration<double>(Clock::now() - start).count();
        },
        300);
    // Reports the backup's own duration, measured inside its thread. The wall time of the loop
    // body would also count starting the thread and the commits that outlast the backup.
    state.SetIterationTime(seconds);
  }
  state.counters["backup_s"] = seconds;
  state.counters["commit_p99_ms"] = p99;
  state.counters["commit_p99_baseline_ms"] = baseline;
}
BENCHMARK(BM_BackupWithCommits)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

void BM_Restore(benchmark::State& state) {
  // Made before the loop, so only restoring is timed. It holds the seeded rows plus those that
  // earlier benchmarks committed.
  auto made = W().backups->Backup();
  if (!made.ok()) std::abort();
  for (auto _ : state) {
    if (!W().backups->Restore(made->name).ok()) std::abort();
  }
}
BENCHMARK(BM_Restore)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  W();  // seeding is not part of any figure
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  std::filesystem::remove_all(BenchDir(), ec);  // several copies of a 100 000-memory database
  return 0;
}
