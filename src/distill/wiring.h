#pragma once

// Binds the engine and the completion hooks to the service's own components. Every pointer may
// be null; the matching step is then skipped.

#include "common/clock.h"
#include "distill/engine.h"
#include "distill/hook.h"
#include "graph/graph_auto.h"
#include "retrieval/search_cache.h"
#include "selfopt/dashboard.h"
#include "selfopt/flow.h"
#include "selfopt/metrics.h"
#include "selfopt/quality_monitor.h"
#include "selfopt/validator.h"
#include "selfopt/vprop.h"
#include "store/lancedb.h"

namespace tamri::distill {

// The engine's side effects: "graph_update" tasks on the pipeline, the two distillation gauges,
// and the quality-drop check of low-scored episodes (feedback count from the dashboard).
void WireEngine(Engine& engine, selfopt::Pipeline* pipeline, selfopt::ServiceMetrics* metrics,
                selfopt::QualityDropMonitor* monitor, const selfopt::Dashboard* dashboard);

// The durable side of the queue: the store marks each episode distilled once its result has
// been emitted, and the episodes it still holds as queued (accepted before a restart) are queued
// again and flushed at once. Call after the completion hook is installed.
void ResumeDistillation(Engine& engine, store::LanceDB* store);

// The inner hook's collaborators: graph updater, store, passive validator, recall cache.
HookDeps MakeHookDeps(store::LanceDB* store, const graph::AutoGraphUpdater* updater,
                      selfopt::PassiveValidator* validator, retrieval::SearchCache* cache,
                      const Clock& clock);

// The outer hook's collaborators: decision values and the dashboard.
DecisionHookDeps MakeDecisionHookDeps(selfopt::VPropagator* vprop, selfopt::Dashboard* dashboard);

}  // namespace tamri::distill
