#pragma once

#include <chrono>

#include "consolidation/pipeline.h"
#include "distill/model_consolidation.h"
#include "governance/eventbus.h"
#include "http/router.h"
#include "store/lancedb.h"

namespace tamri::api {

struct ConsolidateAPIDeps {
  consolidation::Consolidator* consolidator = nullptr;
  governance::NetworkEventBus* events = nullptr;  // may be null
  const distill::ModelConsolidator* model = nullptr;
  store::LanceDB* store = nullptr;
  // How long a request waits for its run: "full" runs, and every other mode.
  std::chrono::milliseconds full_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

// /api/v1/admin/consolidate (any method), query "task" (default "cluster_only"): one
// consolidation run. The run goes on in the background and owns its report; the request waits
// at most its limit: 200 with the report, 408 {"error":"consolidation timeout","task"} when the
// limit passes first, 409 when a run of another mode is under way, 500 when the run failed. A
// report also goes out as the webhook event "distillation.complete" {"clusters","noise"}.
//
// /api/v1/consolidate/memory (POST only), body {"namespace","limit"}: model-guided consolidation
// of one namespace ("hermes-main" by default; limit 50 by default, at most 200): 200 with the
// counts, 500 when the store cannot list the namespace.
void RegisterConsolidateRoutes(http::Router& router, const ConsolidateAPIDeps& deps);

}  // namespace tamri::api
