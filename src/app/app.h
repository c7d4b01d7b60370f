#pragma once

#include <memory>
#include <string>

#include "api/core_api.h"
#include "api/feedback_api.h"
#include "app/config.h"
#include "common/clock.h"
#include "common/task_runner.h"
#include "consolidation/pipeline.h"
#include "distill/engine.h"
#include "distill/model_consolidation.h"
#include "governance/eventbus.h"
#include "governance/agent_registry.h"
#include "governance/backup.h"
#include "governance/conflicts.h"
#include "governance/ephemeral_cleaner.h"
#include "governance/forgetter.h"
#include "graph/graph_auto.h"
#include "graph/graph_cache.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/types.h"
#include "integrations/vault_sync.h"
#include "integrations/ws_bus.h"
#include "redis/heartbeat.h"
#include "redis/metrics_store.h"
#include "redis/redis_cache.h"
#include "redis/redis_client.h"
#include "retrieval/cooccur.h"
#include "retrieval/embedder.h"
#include "retrieval/recall_eval.h"
#include "retrieval/recall_pipeline.h"
#include "retrieval/reranker.h"
#include "retrieval/search_cache.h"
#include "selfopt/causal.h"
#include "selfopt/dashboard.h"
#include "selfopt/metrics.h"
#include "selfopt/quality_monitor.h"
#include "selfopt/vprop.h"
#include "selfopt/flow.h"
#include "selfopt/gap_detector.h"
#include "selfopt/maintenance_scheduler.h"
#include "selfopt/trigger_executor.h"
#include "selfopt/trigger_manager.h"
#include "selfopt/tuner.h"
#include "selfopt/validator.h"
#include "skills/crystallizer.h"
#include "skills/registry.h"
#include "integrations/world_model.h"
#include "store/lancedb.h"

namespace tamri::api {
class GraphAPI;
class McpAPI;
}  // namespace tamri::api

namespace tamri::app {

// App owns every long-lived object of the service. NewServer builds them once, in the fixed
// assembly order, hands each the others it needs, registers the routes and starts the background
// jobs. Two Apps can live in one process (tests do this); nothing here is a global.
//
// Each component is a member below, grouped by assembly step. Members are declared in build
// order so that destruction runs in reverse: background work is stopped first (see ~App).
class App {
 public:
  explicit App(Config config, const Clock& clock = SystemClock::Get());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The root handler: CORS layer around the API-key and rate-limit layer around the router.
  const http::Handler& root() const { return root_; }
  // The same in the server's two steps: the gate (CORS, key and rate limit) runs on a request's
  // header, the router on the admitted request with its body.
  const http::Gate& gate() const { return gate_; }
  const http::Handler& routed() const { return routed_; }
  // The server's observer of each reply: the request-duration histogram by route pattern.
  using RequestObserver = std::function<void(const http::Request&, const http::Response&,
                                             std::chrono::steady_clock::duration)>;
  RequestObserver observer();
  const Config& config() const { return config_; }
  TaskRunner& runner() { return runner_; }
  http::Router& router() { return router_; }
  // The knowledge graph as every component sees it: the chosen store behind the navigation cache.
  graph::CachedGraphStore* graph() { return graph_.get(); }
  const graph::GraphCacheRef& graph_cache() const { return graph_cache_; }
  const graph::AutoGraphUpdater* graph_updater() const { return graph_updater_.get(); }
  const Clock& clock() const { return clock_; }
  // The process-wide hubs that exist before assembly: webhook event bus, WebSocket hub, task
  // pipeline, passive validator.
  governance::NetworkEventBus& event_bus() { return event_bus_; }
  integrations::WSBus& ws_bus() { return ws_bus_; }
  selfopt::Pipeline& flow() { return flow_; }
  selfopt::PassiveValidator& validator() { return validator_; }
  // The distillation engine (step 16).
  distill::Engine* distill_engine() { return distill_.get(); }
  // The memory store chosen at start (step 3); every component reaches memories through it.
  store::LanceDB* store() { return store_.get(); }
  // Runtime state: the Redis client (null without Redis), recall cache, co-recall tracker, quality
  // dashboard and monitor, cascade tracker, decision values, metrics registry, daily metrics.
  redis::RedisClient* redis() { return redis_.get(); }
  retrieval::SearchCache& search_cache() { return search_cache_; }
  retrieval::CoOccurTracker& cooccur() { return cooccur_; }
  selfopt::Dashboard& dashboard() { return dash_; }
  selfopt::QualityDropMonitor& quality_monitor() { return quality_monitor_; }
  selfopt::CascadeReviewer& cascade() { return cascade_; }
  selfopt::VPropagator& vprop() { return vprop_; }
  selfopt::ServiceMetrics& metrics() { return *metrics_; }
  redis::MetricsStore& metrics_store() { return metrics_store_; }
  // The agent registry (step 13).
  governance::AgentRegistry& agents() { return *agents_; }
  // The one entry to consolidation runs (step 14): runs of the admin endpoint, the task
  // pipeline and the maintenance scheduler go through it and never overlap.
  consolidation::Consolidator& consolidator() { return *consolidator_; }

  // Stops every background loop and waits for background tasks.
  void Shutdown();

 private:
  void Assemble();
  // Observes the model calls of one kind ("embed", "rerank", "chat").
  http::CallObserver ObserveModelCall(const char* call);

  Config config_;
  const Clock& clock_;
  TaskRunner runner_;
  http::Router router_;
  http::Handler root_;
  http::Gate gate_;
  http::Handler routed_;
  // The per-agent token buckets of the access-control layer (step 30).
  http::RateLimiter limiter_{clock_};
  // Process-wide hubs, built before assembly and completed by it: the webhook event bus (its
  // "self" subscriber at step 20), the WebSocket hub and its prefetch adapter (step 6), the task
  // pipeline (flows at step 23, started at step 24) and the passive validator.
  governance::NetworkEventBus event_bus_{runner_, clock_};
  integrations::WSBus ws_bus_;
  integrations::WSPrefetchAdapter ws_prefetch_{ws_bus_};
  selfopt::Pipeline flow_{runner_, clock_};
  selfopt::PassiveValidator validator_{clock_};
  // Runtime state that exists before assembly. The Redis client is connected once, at start; it is
  // null when no server answers, and then every user below keeps its state in memory. The recall
  // cache (with Redis as its second level), the daily metrics store, the quality dashboard and
  // monitor, the cascade tracker, the decision values, the metrics registry and the co-recall
  // tracker; persistence is switched on and saved state loaded at steps 10, 18 and 19.
  std::unique_ptr<redis::RedisClient> redis_ = redis::ConnectRedis(config_.redis_addr);
  redis::RedisCache redis_cache_{redis_.get(), clock_};
  retrieval::RedisL2Adapter cache_l2_{redis_cache_};
  retrieval::SearchCache search_cache_{retrieval::SearchCache::kDefaultMaxSize,
                                       retrieval::SearchCache::kDefaultTTL, &cache_l2_, clock_};
  redis::MetricsStore metrics_store_{redis_.get()};
  selfopt::Dashboard dash_;
  selfopt::QualityDropMonitor quality_monitor_{clock_};
  selfopt::CascadeReviewer cascade_{clock_};
  selfopt::VPropagator vprop_{clock_};
  std::unique_ptr<selfopt::ServiceMetrics> metrics_ = selfopt::ServiceMetrics::MustCreate();
  retrieval::CoOccurTracker cooccur_{retrieval::CoOccurTracker::kDefaultThreshold,
                                     retrieval::CoOccurTracker::kDefaultDecayWindowDays,
                                     retrieval::RedisCoOccurPersist(redis_.get()),
                                     clock_,
                                     retrieval::CoOccurTracker::kDefaultMaxEdges,
                                     retrieval::CoOccurTracker::kDefaultMaxCounts,
                                     &runner_};
  redis::Heartbeat heartbeat_{redis_.get(), "tamrid-primary", clock_};  // started at step 22
  // Self-optimisation state that exists before assembly: the trigger executor (queues the
  // actions of its triggers on the task pipeline; started at step 24), the maintenance triggers
  // and the tuning parameters.
  selfopt::TriggerExecutor executor_{
      [this] { return dash_.Metrics(); },
      [this](const selfopt::TriggerDef& t) {
        flow_.Enqueue(t.action, Json{{"trigger_id", t.id}, {"action", t.action}});
      },
      clock_};
  selfopt::TriggerManager triggers_{clock_};
  selfopt::Tuner tuner_{clock_};
  // The skill registry (Redis persistence at step 19; the scheduler's trials at step 25).
  skills::SkillRegistry skills_{clock_};

  // ---- components, in assembly order (each helper adds its members in its step) ----
  // Step 2: the embedder and the reranker (whose local fallback embeds through the embedder).
  std::unique_ptr<retrieval::Embedder> embedder_;
  std::unique_ptr<retrieval::Reranker> reranker_;
  // Step 3: the memory store chosen by STORAGE_BACKEND.
  std::unique_ptr<store::LanceDB> store_;
  // Step 4: the conflict detector with its list of active conflicts.
  std::unique_ptr<governance::ConflictDetector> conflicts_;
  // Step 5: the graph store chosen at start, wrapped in the navigation cache, and its handle.
  std::unique_ptr<graph::CachedGraphStore> graph_;
  graph::GraphCacheRef graph_cache_;
  // Step 6: the recall pipeline, with the graph cache as its expander.
  std::unique_ptr<api::GraphExpanderAdapter> graph_expander_;
  std::unique_ptr<retrieval::RecallPipeline> pipeline_;
  // Step 7: the core memory API (commit, recall, bootstrap, stats).
  std::unique_ptr<api::CoreAPI> core_api_;
  // Step 9: the graph updater and the graph endpoints.
  std::unique_ptr<graph::AutoGraphUpdater> graph_updater_;
  std::unique_ptr<api::GraphAPI> graph_api_;
  // Step 10: the gap detector, fed by the recall pipeline's hit and miss hooks.
  std::unique_ptr<selfopt::GapDetector> gaps_;
  // Step 11: the feedback API (feedback, correction, version history).
  std::unique_ptr<api::FeedbackAPI> feedback_api_;
  // Step 12: backups of the stores opened at steps 3 and 5 (the admin endpoints use it).
  std::unique_ptr<governance::BackupManager> backups_;
  // Step 12: the forgetting policy and the one forgetting pass of the endpoint and the scheduler.
  governance::Forgetter forgetter_;
  std::unique_ptr<governance::ForgetPass> forget_;
  // Step 13: the agent registry (touched by the access layer at step 30), the cleaner of idle
  // agents' ephemeral namespaces (started at step 25) and the recall evaluation.
  std::unique_ptr<governance::AgentRegistry> agents_;
  std::unique_ptr<governance::EphemeralCleaner> ephemeral_;
  std::unique_ptr<retrieval::RecallEvaluator> eval_;
  // Step 14: the consolidation pipeline and the one entry that serialises its runs.
  std::unique_ptr<consolidation::ConsolidationPipeline> consolidation_;
  std::unique_ptr<consolidation::Consolidator> consolidator_;
  // Step 15: the note vault's syncer; its note search serves the graph's notes endpoint.
  std::unique_ptr<integrations::VaultSync> vault_;
  // Step 16: the distillation engine; its completion hook is installed at steps 17 and 19. The
  // model-guided consolidation uses its model settings.
  std::unique_ptr<distill::Engine> distill_;
  std::unique_ptr<distill::ModelConsolidator> model_consolidator_;
  // Step 21: skill crystallisation and execution (the skill model from LLM_API_ENDPOINT), and the
  // world model with the host's LAN address.
  std::unique_ptr<skills::Crystallizer> crystallizer_;
  std::unique_ptr<integrations::WorldModel> world_;
  // Step 21: the MCP endpoint.
  std::unique_ptr<api::McpAPI> mcp_;
  // Step 25: the maintenance scheduler.
  std::unique_ptr<selfopt::MaintenanceScheduler> scheduler_;
};

// NewServer builds the App from the configuration; it never fails: backends that cannot be
// opened are replaced by in-memory ones.
std::unique_ptr<App> NewServer(Config config);

}  // namespace tamri::app
