// Skills and the world model: one skill trial with Redis persistence on loopback (the trial's
// write of the skill and the hash expiry), listing 10 000 skills (the registry's ordered copy,
// and the reply text the list route sends), and a world-model read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "integrations/world_model.h"
#include "redis/redis_test_server.h"
#include "skills/registry.h"

namespace tamri {
namespace {

redis::testing::RedisServer& Server() {
  static redis::testing::RedisServer server;
  return server;
}

void BM_SkillTrialWithRedis(benchmark::State& state) {
  if (!Server().ready()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  auto client = Server().Client();
  skills::SkillRegistry registry;
  registry.EnableRedisPersistence(client.get());
  for (int i = 0; i < state.range(0); ++i) {
    (void)registry.Register("skill-" + std::to_string(i), std::string("Do {x} carefully"), {});
  }
  // Each trial is timed on its own as well, for the tail: p50 and p99 in microseconds.
  std::vector<double> micros;
  int64_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto s = registry.RecordTrial("skill-" + std::to_string(n % state.range(0)), n % 3 != 0);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    benchmark::DoNotOptimize(s);
    ++n;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_SkillTrialWithRedis)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

skills::SkillRegistry& TenThousand() {
  static skills::SkillRegistry* registry = [] {
    auto* r = new skills::SkillRegistry();
    for (int i = 0; i < 10000; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      (void)r->Register(name, "Run the " + name + " steps with {param}", {"GPU", "Redis"});
      for (int t = 0; t < i % 7; ++t) (void)r->RecordTrial(name, t % 2 == 0);
    }
    return r;
  }();
  return *registry;
}

void BM_ListSkills10k(benchmark::State& state) {
  skills::SkillRegistry& r = TenThousand();
  for (auto _ : state) {
    auto list = r.List();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListSkills10k)->Unit(benchmark::kMillisecond);

void BM_ListSkills10kEncoded(benchmark::State& state) {
  skills::SkillRegistry& r = TenThousand();
  for (auto _ : state) {
    std::string body = r.ListJSON(/*wrapped=*/true);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_ListSkills10kEncoded)->Unit(benchmark::kMillisecond);

void BM_WorldModelRead(benchmark::State& state) {
  integrations::WorldModel world("192.168.1.20");
  for (auto _ : state) {
    std::string body = EncodeJSON(world.Snapshot());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_WorldModelRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamri

BENCHMARK_MAIN();
