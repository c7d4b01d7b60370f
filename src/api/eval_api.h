#pragma once

#include "http/router.h"
#include "retrieval/recall_eval.h"

namespace tamri::api {

// The recall evaluation's routes (any method):
//   /api/v1/eval/run       {"queries": [{"query", "expected_ids"}], "model", "namespace"} -> the
//   run /api/v1/eval/history   -> {"count", "runs", "trend"} ("trend" only when there are runs)
//   /api/v1/eval/generate  {"namespace", "count"} -> {"count", "note", "queries"}
void RegisterEvalRoutes(http::Router& router, retrieval::RecallEvaluator& eval);

}  // namespace tamri::api
