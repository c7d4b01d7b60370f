// Speed of the distillation engine against an in-process tamri-models (ModelServer) on loopback.
// The engine's own overhead per episode is DistillOne minus the bare model call (the same prompt
// sent through the same ChatClient); the completion hook (one "distilled" memory per fact into a
// SQLite store in a temp dir, vectors from the in-process hashing embedder) is timed on its own.
// Logs of the engine go to stderr: run with 2>/dev/null.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/task_runner.h"
#include "distill/chat.h"
#include "distill/engine.h"
#include "distill/extract.h"
#include "distill/hook.h"
#include "distill/rules.h"
#include "http/router.h"
#include "http/server.h"
#include "models/hashing_embedder.h"
#include "models/model_server.h"
#include "store/sqlite_store.h"

namespace {

using namespace tamri;

const char* const kEpisodes[] = {
    "Decided to move the staging Redis to port 6380 because 6379 clashes with the cache on gpu-2",
    "The user prefers deployments on Friday evenings after 22:00, never during office hours",
    "Conclusion: the SQLite store needs WAL mode; the nightly backup job now runs at 03:00",
    "Open question: should the web front end call the recall API directly or through the agent",
    "Action taken: restarted the data pipeline on node gpu-1 after the disk filled up to 98%",
    "部署脚本放在 /opt/tamri/deploy.sh，每次发布前先运行数据库备份",
    "The build server uses CUDA 12.4 and NVIDIA driver 550 with two RTX 4090 cards",
    "Monitoring: prometheus scrapes tamrid every 15 seconds on the metrics port 9464",
};
constexpr size_t kEpisodeCount = sizeof(kEpisodes) / sizeof(kEpisodes[0]);

// An in-process model server on a loopback port, serving until destroyed.
struct LoopbackModels {
  models::ModelServer models{1024, SystemClock::Get()};
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  bool ok = false;

  LoopbackModels() {
    models.Register(router);
    server = std::make_unique<http::Server>([this](const http::Request& req, http::Response& w) {
      http::Request r = req;
      router.Serve(r, w);
    });
    ok = server->Listen("127.0.0.1", "0").ok();
    if (ok) serving = std::thread([this] { (void)server->Serve(); });
  }
  ~LoopbackModels() {
    if (!ok) return;
    (void)server->Shutdown(std::chrono::seconds(2));
    serving.join();
  }
  std::string ChatURL() const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/chat/completions";
  }
};

// The bare model call: the extraction prompt through the engine's chat settings.
void BM_ModelCallOnly(benchmark::State& state) {
  LoopbackModels m;
  if (!m.ok) return state.SkipWithError("listen failed");
  distill::ChatClient chat(distill::ChatSettings::Extraction(m.ChatURL(), "", "bench"));
  size_t i = 0;
  for (auto _ : state) {
    auto reply = chat.Complete(distill::ExtractionPrompt(kEpisodes[i++ % kEpisodeCount]));
    if (!reply.ok()) return state.SkipWithError("model call failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ModelCallOnly)->UseRealTime();

// One episode through the engine's extraction: model call, reply decoding, scoring, rule
// fallbacks and the fact index.
void BM_DistillOne(benchmark::State& state) {
  LoopbackModels m;
  if (!m.ok) return state.SkipWithError("listen failed");
  TaskRunner runner;
  distill::EngineConfig cfg;
  cfg.llm_endpoint = m.ChatURL();
  cfg.llm_model = "bench";
  distill::Engine engine(cfg, SystemClock::Get(), runner);
  size_t i = 0, facts = 0;
  for (auto _ : state) {
    size_t k = i++ % kEpisodeCount;
    auto r = engine.DistillOne({"ep_" + std::to_string(i), kEpisodes[k], "", "bench-main", "bench"});
    facts += r.facts.size();
  }
  state.counters["facts_per_episode"] =
      static_cast<double>(facts) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  runner.Stop();
}
BENCHMARK(BM_DistillOne)->UseRealTime();

// The engine's pure-CPU steps that need no model: hard rules, prompt building, decoding of a
// model reply captured once from tamri-models, and rule extraction with the fact index.
void BM_EngineStepsWithoutModel(benchmark::State& state) {
  LoopbackModels m;
  if (!m.ok) return state.SkipWithError("listen failed");
  distill::ChatClient chat(distill::ChatSettings::Extraction(m.ChatURL(), "", "bench"));
  std::vector<std::string> replies;
  for (const char* e : kEpisodes) {
    auto r = chat.Complete(distill::ExtractionPrompt(e));
    if (!r.ok()) return state.SkipWithError("model call failed");
    replies.push_back(*r);
  }
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % kEpisodeCount;
    benchmark::DoNotOptimize(distill::HardRulesPass(kEpisodes[k]));
    benchmark::DoNotOptimize(distill::ExtractionPrompt(kEpisodes[k]));
    auto decoded = distill::DecodeLLMResponse(replies[k]);
    benchmark::DoNotOptimize(decoded);
    auto [facts, entities] = distill::ExtractFacts(kEpisodes[k]);
    benchmark::DoNotOptimize(distill::BuildAAAKIndex(facts, entities, 0.8));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineStepsWithoutModel);

// The completion hook for one distilled episode: its facts become memories in a SQLite store
// (vectors from the hashing embedder in process, no HTTP).
void BM_CompletionHookSQLite(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tamri-distill-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  models::HashingEmbedder he;
  {
    auto db = store::SQLiteClient::Open((dir / "m.db").string(), SystemClock::Get(),
                                        [&he](const std::string& t) -> Result<std::vector<float>> {
                                          return he.Embed(t);
                                        });
    if (!db.ok()) return state.SkipWithError("open failed");
    distill::HookDeps deps;
    deps.store = db->get();
    auto hook = distill::MakeCompletionHook(deps);
    size_t i = 0;
    for (auto _ : state) {
      size_t k = i++ % kEpisodeCount;
      distill::DistillResult r;
      r.facts = {std::string(kEpisodes[k]) + " #" + std::to_string(i)};
      r.overall = 0.8;
      hook(r, {"ep_" + std::to_string(i), kEpisodes[k], "", "bench-main", "bench"});
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CompletionHookSQLite);

}  // namespace

BENCHMARK_MAIN();
