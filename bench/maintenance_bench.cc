// Self-maintenance: one forgetting pass over 100 000 memories (in memory and in SQLite), the
// gap detector's miss and hit hooks at 10 and 100 000 tracked topics with Redis on loopback,
// and one tick of the maintenance scheduler and of the trigger executor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/task_runner.h"
#include "common/time.h"
#include "governance/forgetter.h"
#include "graph/graph_mem.h"
#include "redis/redis_test_server.h"
#include "selfopt/dashboard.h"
#include "selfopt/gap_detector.h"
#include "selfopt/maintenance_scheduler.h"
#include "selfopt/trigger_executor.h"
#include "store/mem_store.h"
#include "store/sqlite_store.h"

namespace tamri {
namespace {

constexpr int kMemories = 100000;

store::MemoryRecord Memory(int i) {
  store::MemoryRecord m;
  m.id = "mem_" + std::to_string(i);
  m.ns = "ns" + std::to_string(i % 10) + "-main";
  m.content = "note " + std::to_string(i) + ": Kafka broker " + std::to_string(i % 97) +
              " keeps the orders topic for seven days";
  m.tier = "normal";
  return m;
}

// A graph where every memory's entity has a few edges: each lookup finds it, none saves it.
graph::InMemoryGraph& Graph() {
  static graph::InMemoryGraph g;
  static bool built = false;
  if (!built) {
    for (int i = 0; i < 3; ++i) {
      g.AddEdge("e" + std::to_string(i), "n_kafka", "n_t" + std::to_string(i), "uses", "shared", 1);
    }
    built = true;
  }
  return g;
}

// Stores the memories; the first `idle` of them a year before the rest, so a pass forgets
// exactly those (the graph is asked about each of them).
void Fill(const std::function<void(int begin, int end)>& insert, ManualClock& clock, int idle) {
  insert(0, idle);
  clock.Advance(std::chrono::hours(24 * 365));
  insert(idle, kMemories);
}

void Pass(benchmark::State& state, store::LanceDB& store, ManualClock& clock) {
  governance::Forgetter forgetter;
  governance::ForgetPass pass(store, &Graph(), forgetter, clock);
  int64_t forgotten = 0;
  for (auto _ : state) {
    auto r = pass.Run();
    if (!r.ok()) state.SkipWithError(r.message().c_str());
    forgotten = r.ok() ? r->forgotten : 0;
  }
  state.counters["forgotten"] = static_cast<double>(forgotten);
}

// state.range(0): how many of the memories have been idle for a year.
void BM_ForgetPassMemory(benchmark::State& state) {
  ManualClock clock;
  store::MemLanceClient store(nullptr, clock);
  Fill(
      [&](int b, int e) {
        for (int i = b; i < e; ++i) store.InsertMemory(Memory(i));
      },
      clock, static_cast<int>(state.range(0)));
  Pass(state, store, clock);
}
BENCHMARK(BM_ForgetPassMemory)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ForgetPassSQLite(benchmark::State& state) {
  ManualClock clock(TimePoint(std::chrono::floor<std::chrono::seconds>(SystemClock::Get().Now())));
  auto dir = std::filesystem::temp_directory_path() /
             ("forget-bench-" + std::to_string(::getpid()) + "-" + std::to_string(state.range(0)));
  std::filesystem::create_directories(dir);
  {
    auto store = store::SQLiteClient::Open((dir / "tamri.db").string(), clock);
    if (!store.ok()) {
      state.SkipWithError(store.message().c_str());
      return;
    }
    // Stored in batches, one transaction each.
    Fill(
        [&](int b, int e) {
          for (int start = b; start < e; start += 1000) {
            std::vector<store::MemoryRecord> batch;
            for (int i = start; i < std::min(e, start + 1000); ++i) batch.push_back(Memory(i));
            (*store)->InsertDerived("ep_" + std::to_string(start), batch);
          }
        },
        clock, static_cast<int>(state.range(0)));
    Pass(state, **store, clock);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ForgetPassSQLite)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

redis::testing::RedisServer& Server() {
  static redis::testing::RedisServer server;
  return server;
}

// One iteration: a miss of a topic (one EVAL) and the hit that clears it (one EVAL), with
// state.range(0) other topics tracked.
void BM_GapHooks(benchmark::State& state) {
  auto client = Server().Client();
  if (!client) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  client->Do({"FLUSHALL"});
  selfopt::Dashboard dash;
  selfopt::GapDetector gaps([](const std::string&) { return std::string("A"); }, &dash,
                            SystemClock::Get(), 200000);
  for (int i = 0; i < state.range(0); ++i) gaps.RecordMiss("topic " + std::to_string(i) + " [a]");
  gaps.EnableRedisPersistence(client.get());
  for (auto _ : state) {
    gaps.RecordMiss("gpu driver [hermes-main]");
    gaps.RecordHit("gpu driver [hermes-main]");
  }
}
BENCHMARK(BM_GapHooks)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A scheduler tick when every trigger is in its cooldown (the usual tick), and one that starts
// every job (the jobs themselves run on the task runner, off the tick).
void BM_SchedulerTick(benchmark::State& state) {
  ManualClock clock;
  TaskRunner runner;
  selfopt::TriggerManager triggers(clock);
  selfopt::MaintenanceJobs jobs;
  jobs.prune = [] { return Status::OK(); };
  jobs.decay = [] { return Status::OK(); };
  jobs.gap_scan = [] { return Status::OK(); };
  selfopt::MaintenanceScheduler s(triggers, std::move(jobs), runner);
  for (auto _ : state) {
    if (state.range(0) == 1) {
      state.PauseTiming();
      runner.WaitIdle(std::chrono::seconds(10));
      clock.Advance(std::chrono::hours(49));
      state.ResumeTiming();
    }
    s.Tick();
  }
  runner.WaitIdle(std::chrono::seconds(10));
}
BENCHMARK(BM_SchedulerTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ExecutorCheck(benchmark::State& state) {
  ManualClock clock;
  selfopt::Dashboard dash;
  int64_t fired = 0;
  selfopt::TriggerExecutor ex([&] { return dash.Metrics(); },
                              [&](const selfopt::TriggerDef&) { ++fired; }, clock);
  for (auto _ : state) {
    clock.Advance(std::chrono::hours(49));  // every trigger out of its cooldown
    ex.CheckAll();
  }
  benchmark::DoNotOptimize(fired);
}
BENCHMARK(BM_ExecutorCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamri

BENCHMARK_MAIN();
