#include "app/app.h"

#include <filesystem>

#include "api/admin_api.h"
#include "api/agent_api.h"
#include "api/cache_api.h"
#include "api/consolidate_api.h"
#include "api/distill_api.h"
#include "api/eval_api.h"
#include "api/metrics_api.h"
#include "api/vvalue_api.h"
#include "api/eventbus_api.h"
#include "api/health_api.h"
#include "api/maintenance_api.h"
#include "api/pipeline_api.h"
#include "api/validate_api.h"
#include "api/vault_api.h"
#include "api/ws_api.h"
#include "api/graph_api.h"
#include "api/conflict_api.h"
#include "api/core_api.h"
#include "api/feedback_api.h"
#include "api/mcp_api.h"
#include "api/openapi.h"
#include "api/skill_api.h"
#include "api/world_api.h"
#include "graph/graph_init.h"
#include "common/log.h"
#include "distill/hook.h"
#include "distill/wiring.h"
#include "app/housekeeping.h"
#include "app/storage.h"
#include "graph/graph_sqlite.h"
#include "store/sidecar_store.h"
#include "store/sqlite_store.h"

namespace tamri::app {

namespace {

// A scheduled consolidation job's outcome: a refusal because another run is under way is a skip
// (logged), not a failure that counts towards stopping the trigger.
template <typename T>
Status JobOutcome(const Result<T>& r, const char* job) {
  if (r.ok()) return Status::OK();
  if (r.status().code() == consolidation::Consolidator::kAlreadyRunning) {
    Logf("[scheduler] {} skipped: {}", job, r.message());
    return Status::OK();
  }
  return r.status();
}

}  // namespace

App::App(Config config, const Clock& clock) : config_(std::move(config)), clock_(clock) {
  Assemble();
}

App::~App() { Shutdown(); }

void App::Shutdown() { runner_.Stop(); }

// Assemble builds every long-lived object once, in this fixed order, hands each the others it
// needs, registers the routes and starts the background jobs. Each step below is where its
// component is built; later steps may use the members of earlier ones.
void App::Assemble() {
  // The recall cache exists from start; so does its reaper.
  search_cache_.StartReaper(runner_);

  // 1. An empty router (router_, a member).

  // 2. Embedder and reranker.
  embedder_ = retrieval::Embedder::NewEmbedder(config_.vllm_endpoint);
  reranker_ = retrieval::Reranker::NewReranker(config_.rerank_endpoint, embedder_.get());
  embedder_->SetCallObserver(ObserveModelCall("embed"));
  reranker_->SetCallObserver(ObserveModelCall("rerank"));

  // 3. Memory store by STORAGE_BACKEND, start-up checks; the store getter.
  {
    // The stores embed memories through the embedder of step 2; none until it is built here.
    store::EmbedFunc store_embed = [e = embedder_.get()](const std::string& text) {
      return e->EncodeSingle(text);
    };
    store_ = InitStorageBackend(config_.storage_backend, std::move(store_embed), config_, clock_);
    RunStartupChecks(config_.storage_backend, config_);
    // The sidecar store blends decision values into the quality of its hits.
    if (auto* sidecar = dynamic_cast<store::SidecarStore*>(store_.get())) {
      sidecar->SetValueProvider(vprop_.ValueProvider());
    }
  }

  // 4. Conflict detector; the pending-conflicts gauge follows its list.
  conflicts_ = std::make_unique<governance::ConflictDetector>(clock_);
  conflicts_->SetPendingObserver([m = metrics_.get()](int64_t n) {
    m->conflicts_pending().Set(static_cast<double>(n));
  });

  // 5. Graph store wrapped in the graph cache (500 entries, 5 minutes), and its invalidation
  //    handle.
  graph_ = std::make_unique<graph::CachedGraphStore>(graph::InitGraphStore(config_.graph_path),
                                                     clock_);
  graph_cache_ = graph::GraphCacheRef(graph_.get());

  // 6. Recall pipeline (embedder, store, reranker, graph cache as expander, WebSocket prefetch).
  {
    graph_expander_ = std::make_unique<api::GraphExpanderAdapter>(graph_.get());
    retrieval::RecallDeps rd;
    rd.store = store_.get();
    rd.encode = [e = embedder_.get()](const std::string& t) { return e->EncodeSingle(t); };
    rd.rerank = [r = reranker_.get()](const std::string& q, const std::vector<std::string>& docs,
                                      int n) { return r->Rank(q, docs, n); };
    rd.graph = graph_expander_.get();
    rd.prefetch = &ws_prefetch_;
    auto* cache = &search_cache_;
    rd.cache_get = [cache](const retrieval::RecallCacheKey& k) {
      return cache->Get(k.query, k.ns, k.top_k, k.diversity);
    };
    rd.cache_epoch = [cache] { return cache->Epoch(); };
    rd.cache_set = [cache](const retrieval::RecallCacheKey& k, const std::string& bytes,
                           std::optional<uint64_t> epoch) {
      cache->SetEncoded(k.query, k.ns, k.top_k, k.diversity, bytes, epoch);
    };
    rd.corecall_record = [t = &cooccur_](const std::vector<std::string>& ids,
                                         const std::string& ns) { t->RecordRecall(ids, ns); };
    rd.corecall_collect = [t = &cooccur_](const std::vector<std::string>& ids) {
      return t->CollectCandidates(ids);
    };
    rd.observe_search = [m = metrics_.get()](std::chrono::steady_clock::duration d) {
      m->store_search_duration().Observe(selfopt::Seconds(d));
    };
    rd.runner = &runner_;
    rd.clock = &clock_;
    pipeline_ = std::make_unique<retrieval::RecallPipeline>(std::move(rd));
  }

  // 7. Core API object.
  {
    api::CoreDeps cd;
    cd.store = store_.get();
    cd.embedder = embedder_.get();
    cd.reranker = reranker_.get();
    cd.pipeline = pipeline_.get();
    cd.conflicts = conflicts_.get();
    cd.graph = graph_.get();
    cd.cache = &search_cache_;
    cd.dashboard = &dash_;
    cd.vprop = &vprop_;
    cd.metrics = metrics_.get();
    cd.validator = &validator_;
    cd.events = &event_bus_;
    cd.flow = &flow_;  // the distillation engine is handed over at step 16
    cd.runner = &runner_;
    core_api_ = std::make_unique<api::CoreAPI>(std::move(cd));
  }

  // 8. One-time gauge initialisation after 1 s.
  runner_.After("metrics-init", std::chrono::seconds(1), [this] {
    if (store_ != nullptr) selfopt::InitStoreGauges(*store_, *metrics_);
  });

  // 9. Graph updater, graph API object, conflict API object.
  graph_updater_ = std::make_unique<graph::AutoGraphUpdater>(graph_.get(), clock_);
  graph_api_ = std::make_unique<api::GraphAPI>(
      api::GraphAPIDeps{graph_.get(), graph_cache_, nullptr, &clock_});

  // 10. Gap detector (Redis persistence), cascade tracker persistence, gap API, gap repairer,
  //     the recall pipeline's miss recorder.
  gaps_ = std::make_unique<selfopt::GapDetector>(
      selfopt::StoreGapClassifier(
          *store_, [e = embedder_.get()](const std::string& t) { return e->EncodeSingle(t); }),
      &dash_, clock_);
  gaps_->SetNotices(api::MakeGapNotices(ws_bus_, event_bus_));
  gaps_->EnableRedisPersistence(redis_.get());
  cascade_.tracker().EnableRedisPersistence(redis_.get());
  pipeline_->SetMissRecorder([g = gaps_.get()](const std::string& q, const std::string& ns) {
    g->RecordMiss(selfopt::GapTopic(q, ns));
  });
  pipeline_->SetHitRecorder([g = gaps_.get()](const std::string& q, const std::string& ns) {
    g->RecordHit(selfopt::GapTopic(q, ns));
  });

  // 11. Feedback API object.
  feedback_api_ = std::make_unique<api::FeedbackAPI>(api::FeedbackDeps{
      store_.get(), &dash_, &quality_monitor_, &vprop_, metrics_.get(), &cascade_.tracker(),
      &ws_bus_, &event_bus_, &search_cache_});

  // 12. Forgetting policy ("default", 0.015) and admin API object: backups of the stores this
  //     service opened, restored in process.
  {
    governance::BackupDeps bd;
    bd.root = config_.backup_dir;
    if (auto* sq = dynamic_cast<store::SQLiteClient*>(store_.get())) {
      bd.data_dir = std::filesystem::path(sq->path()).parent_path().string();
    }
    bd.store = store_.get();
    bd.graph = dynamic_cast<graph::SQLiteGraphStore*>(graph_->inner());
    bd.redis = redis_.get();
    bd.after_restore = [this] {
      search_cache_.Invalidate("shared");  // drops every cached recall
      graph_->InvalidateAll();
    };
    bd.clock = &clock_;
    backups_ = std::make_unique<governance::BackupManager>(std::move(bd));
  }

  forget_ = std::make_unique<governance::ForgetPass>(
      *store_, graph_.get(), forgetter_, clock_,
      [this](const std::string& ns) { search_cache_.Invalidate(ns); });

  // 13. Agent registry and evaluation API object; the cleaner of idle agents' ephemeral
  //     namespaces reads the registry.
  agents_ = std::make_unique<governance::AgentRegistry>(clock_);
  eval_ = std::make_unique<retrieval::RecallEvaluator>(retrieval::QuietRecall(*pipeline_), clock_);
  ephemeral_ = std::make_unique<governance::EphemeralCleaner>(
      *agents_, *store_, clock_, [this](const std::string& ns) { search_cache_.Invalidate(ns); });

  // 14. The consolidation pipeline on the store, the cached graph and the conflict detector. The
  //     sidecar is asked only when it holds the memories (the sidecar store): it is handed the
  //     data directory beside SQLITE_PATH and the graph database at GRAPH_PATH.
  {
    consolidation::PipelineDeps pd;
    pd.store = store_.get();
    pd.graph = graph_.get();
    pd.conflicts = conflicts_.get();
    if (dynamic_cast<store::SidecarStore*>(store_.get()) != nullptr) {
      pd.data_dir = (std::filesystem::path(config_.sqlite_path).parent_path() / "lancedb").string();
      pd.sqlite_path = config_.graph_path;
    }
    pd.broadcast = [ws = &ws_bus_](const std::string& type, const Json& data) {
      ws->Broadcast(type, data);
    };
    pd.metrics = metrics_.get();
    pd.dashboard = &dash_;
    pd.clock = &clock_;
    consolidation_ = std::make_unique<consolidation::ConsolidationPipeline>(std::move(pd));
    consolidator_ = std::make_unique<consolidation::Consolidator>(*consolidation_, &runner_);
  }

  // 15. Vault syncer; the graph's notes endpoint searches its notes. Pulled notes go to the
  //     distillation engine once it exists (step 16).
  vault_ = std::make_unique<integrations::VaultSync>(integrations::VaultDeps{
      config_.obsidian_vault, config_.user, store_.get(), nullptr, &clock_});
  graph_api_->deps().notes = [v = vault_.get()](const std::vector<std::string>& entities,
                                                int max_notes) {
    return v->SearchNotesByEntities(entities, max_notes);
  };

  // 16. Distillation engine: batches of 10, 5 minutes, 2000 pending tokens, 5000 model calls a
  //     day and a 120 s model timeout (the EngineConfig defaults).
  {
    distill::EngineConfig dc;
    dc.llm_endpoint = config_.llm_endpoint;
    dc.llm_model = config_.llm_model;
    dc.api_key = config_.llm_api_key;
    dc.observe_chat = ObserveModelCall("chat");
    distill_ = std::make_unique<distill::Engine>(std::move(dc), clock_, runner_);
    distill::WireEngine(*distill_, /*pipeline=*/&flow_, /*metrics=*/metrics_.get(),
                        /*monitor=*/&quality_monitor_, /*dashboard=*/&dash_);
    distill_->Start();
  }
  core_api_->deps().distill = distill_.get();  // commits hand their episodes to distillation
  vault_->SetDistiller(distill_.get());         // and so do pulled notes
  model_consolidator_ = std::make_unique<distill::ModelConsolidator>(
      distill_->config().llm_endpoint, distill_->config().api_key, distill_->config().llm_model);

  // 17. Distillation completion hook.
  distill_->SetCompletionHook(distill::MakeCompletionHook(distill::MakeHookDeps(
      /*store=*/store_.get(), graph_updater_.get(), /*validator=*/&validator_, /*cache=*/&search_cache_, clock_)));

  // 18. Co-occurrence tracker (loads its state from Redis).
  cooccur_.LoadFromRedis(redis_.get());

  // 19. Redis persistence of the dashboard, decision values and Bayesian skills; the decision-value
  //     provider; the completion hook wrapped to feed the decision values.
  dash_.EnableRedisPersistence(redis_.get());
  vprop_.EnableRedisPersistence(redis_.get());
  skills_.EnableRedisPersistence(redis_.get());
  distill_->SetCompletionHook(distill::WrapWithDecisionValues(
      distill_->completion_hook(),
      distill::MakeDecisionHookDeps(/*vprop=*/&vprop_, /*dashboard=*/&dash_)));
  // Episodes accepted but not distilled before the last stop are distilled now.
  distill::ResumeDistillation(*distill_, store_.get());

  // 20. Event-bus subscription "self" to "cache.invalidate".
  // "self" is this service: its "cache.invalidate" events drop the namespace from the recall cache.
  event_bus_.SetInvalidator([this](const std::string& ns) { search_cache_.Invalidate(ns); });
  event_bus_.Subscribe("cache.invalidate", governance::NetworkEventBus::kSelf);
  // Webhook events dropped from a full subscriber queue.
  if (auto dropped = metrics_->registry().Register(
          "tamri_eventbus_dropped_total", "webhook 订阅队列已满时丢弃的事件数",
          selfopt::MetricType::kCounter);
      dropped.ok()) {
    event_bus_.SetDropCounter(*dropped);
  } else {
    Logf("[eventbus] drop counter: {}", dropped.message());
  }

  // 21. Routes of the route table, in the table's order, except "/".
  api::RegisterCacheRoutes(router_, search_cache_);  // "/api/v1/admin/cache", ".../invalidate"
  api::RegisterMetricsRoutes(router_, *metrics_, dash_, store_.get());  // "/metrics", ...
  api::RegisterVValueRoutes(router_, vprop_, clock_);  // "/api/v1/vvalue/...", "/api/v1/trace/vprop"
  api::RegisterWSRoutes(router_, ws_bus_);  // "/api/v1/ws/", "/api/v1/ws"
  api::RegisterEventBusRoutes(router_, event_bus_);  // "/api/v1/eventbus/..."
  api::RegisterValidateRoutes(router_, validator_);  // "/api/v1/validate/passive"
  api::RegisterPipelineRoutes(router_, flow_);  // "/api/v1/admin/pipeline"
  api::RegisterDistillRoutes(router_, *distill_, clock_);
  api::RegisterHealthRoutes(router_);  // "/health", "/api/v1/health"
  api::RegisterStaticRoutes(router_, config_.static_dir);  // "/static/"
  api::RegisterCoreRoutes(router_, *core_api_);  // commit, recall, recall/debug, feedback, ...
  api::RegisterConflictRoutes(router_, *conflicts_, &dash_, &ws_bus_);  // "/api/v1/conflicts..."
  api::RegisterFeedbackRoutes(router_, *feedback_api_);  // "/api/v1/feedback/...", versions
  api::RegisterGraphRoutes(router_, *graph_api_);  // "/api/v1/graph/...", "/api/v1/cache/stats"
  // "/api/v1/agents/register", "/api/v1/agents", "/api/v1/admin/ephemeral/clean"
  api::RegisterAgentRoutes(router_, *agents_, *ephemeral_);
  // "/api/v1/memories", ".../export", "/api/v1/admin/{dedup,backup,restore,backups,audit}",
  // "/api/v1/distilled/{id}"
  api::RegisterAdminRoutes(
      router_,
      api::AdminDeps{store_.get(), backups_.get(),
                     [this](const std::string& ns) { search_cache_.Invalidate(ns); }, &clock_});
  // "/api/v1/admin/forget", ".../forgetter/type", "/api/v1/gaps...", "/api/v1/triggers...",
  // "/api/v1/admin/triggers/", "/api/v1/tuning/..."
  api::RegisterMaintenanceRoutes(
      router_, api::MaintenanceDeps{forget_.get(), &forgetter_, gaps_.get(), &triggers_, &tuner_,
                                    [this] { return dash_.Metrics(); }});

  // "/api/v1/admin/consolidate", "/api/v1/consolidate/memory"
  api::RegisterConsolidateRoutes(
      router_, api::ConsolidateAPIDeps{consolidator_.get(), &event_bus_,
                                       model_consolidator_.get(), store_.get()});
  // "/api/v1/l3/worldmodel"
  world_ = std::make_unique<integrations::WorldModel>(integrations::HostLanAddress(), clock_);
  api::RegisterWorldRoutes(router_, *world_);
  // "/api/v1/skills...", "/api/v1/crystallize/..."
  {
    auto settings = distill::ChatSettings::Skills(
        config_.llm_api_endpoint, config_.llm_api_key_raw,
        config_.llm_model_raw.empty() ? skills::kDefaultSkillModel : config_.llm_model_raw);
    settings.observe = ObserveModelCall("chat");
    crystallizer_ = std::make_unique<skills::Crystallizer>(
        store_.get(), skills_, std::make_unique<distill::ChatClient>(std::move(settings)),
        clock_);
  }
  api::RegisterSkillRoutes(router_, skills_, *crystallizer_);
  // The agent interfaces: the MCP endpoint calls the routes above through the access layer, and
  // the OpenAPI document describes every route.
  mcp_ = std::make_unique<api::McpAPI>(
      api::McpDeps{[this](const http::Request& r, http::Response& w) { root_(r, w); },
                   config_.cors_allowed_origin});
  api::RegisterMcpRoutes(router_, *mcp_);  // "/mcp"
  api::RegisterOpenAPIRoute(router_);      // "/api/v1/openapi.json"
  api::RegisterEvalRoutes(router_, *eval_);    // "/api/v1/eval/{run,history,generate}"
  api::RegisterVaultRoutes(router_, *vault_);  // "/api/v1/obsidian/{push,pull,status}"

  // 22. Heartbeat "tamrid-primary".
  heartbeat_.Start(runner_);

  // 23. Task-pipeline flows.
  selfopt::RegisterDefaultFlows(flow_);  // "commit", "recall", "gap_fill", "correct"
  flow_.Register("consolidate",
                 [c = consolidator_.get(), dash = &dash_](const selfopt::PipelineTask&) {
                   return consolidation::RunConsolidateTask(*c, *dash);
                 });
  flow_.Register("conflict_yoral", [d = conflicts_.get(), dash = &dash_](const selfopt::PipelineTask&) {
    return governance::RunConflictFlow(*d, [dash] { dash->RecordConflictResolved(true); });
  });

  // 24. Task pipeline and trigger executor.
  flow_.Start();
  executor_.Start(runner_);

  // 25. Background jobs: ephemeral cleaner, quality scan, maintenance scheduler, daily metrics.
  ephemeral_->Start(runner_);
  if (store_ != nullptr) selfopt::StartQualityScan(runner_, *store_, quality_monitor_);
  {
    // Consolidation runs count as trials of the skill "auto_distill". Consolidation runs
    // and merges go through the one consolidator, so they never overlap the admin endpoint's or
    // the task pipeline's runs; a run refused because another mode is under way is skipped, not
    // counted as the trigger's failure.
    selfopt::MaintenanceJobs jobs;
    if (consolidator_ != nullptr) {
      auto* c = consolidator_.get();
      jobs.cluster_consolidation = [c] {
        return JobOutcome(c->Run({consolidation::kModeClusterOnly}), "cluster_only consolidation");
      };
      jobs.full_consolidation = [c] {
        return JobOutcome(c->Run({consolidation::kModeFull}), "full consolidation");
      };
      jobs.merge = [c] { return JobOutcome(c->MergeSimilar(), "merge"); };
    }
    jobs.prune = [g = graph_.get()] {
      g->Prune(0.15);
      return Status::OK();
    };
    jobs.decay = [f = forget_.get()]() -> Status {
      auto r = f->Run();
      return r.ok() ? Status::OK() : r.status();
    };
    jobs.gap_scan = [g = gaps_.get()] {
      g->Scan();
      return Status::OK();
    };
    jobs.skill_trial = [r = &skills_](bool success) {
      (void)r->RecordTrial("auto_distill", success);
    };
    jobs.fired = [ws = &ws_bus_](const std::string& id, const std::string& job) {
      ws->Broadcast("trigger.fired", Json{{"action", job}, {"trigger_id", id}});
    };
    scheduler_ =
        std::make_unique<selfopt::MaintenanceScheduler>(triggers_, std::move(jobs), runner_);
    scheduler_->Start();
  }
  selfopt::StartDailyMetricsWriter(runner_, dash_, metrics_store_, clock_);

  // 26. Today's dashboard metrics into the daily metrics store.
  selfopt::WriteDailyMetrics(dash_, metrics_store_, clock_);

  // 27. Gauge and resource watcher.
  StartResourceWatcher(runner_, ResourcePaths{config_.graph_path}, dash_, *metrics_);

  // 28. Start-up line.
  Logf("[tamrid] 多 Agent 架构 — Redis + FileGraph + EventBus + vLLM — 已启动");

  // 29. The web-UI handler on "/".
  api::RegisterWebUIRoute(router_, config_.web_ui_root);

  // 30. Router inside the API-key and rate-limit layer, inside the CORS layer. The two layers
  // form the gate that the server runs on each header before reading the body.
  // The server hands each request to the handler chain as its own mutable object, so the router
  // may fill in the path parameters of that same object.
  routed_ = [this](const http::Request& req, http::Response& w) {
    router_.Serve(const_cast<http::Request&>(req), w);
  };
  // Requests with the right key record the activity of registered agents.
  gate_ = http::AccessGate(config_.cors_allowed_origin, config_.api_key, limiter_, clock_,
                           [a = agents_.get()](const std::string& id) { a->TouchAgent(id); });
  root_ = http::Gated(gate_, routed_);
}

http::CallObserver App::ObserveModelCall(const char* call) {
  return [m = metrics_.get(), call](std::chrono::steady_clock::duration d) {
    m->model_call_duration().Observe(selfopt::Seconds(d), {call});
  };
}

App::RequestObserver App::observer() {
  return [this](const http::Request& req, const http::Response& res,
                std::chrono::steady_clock::duration elapsed) {
    metrics_->ObserveRequest(router_.Route(req), req.method, res.status, elapsed);
  };
}

std::unique_ptr<App> NewServer(Config config) {
  return std::make_unique<App>(std::move(config));
}

}  // namespace tamri::app
