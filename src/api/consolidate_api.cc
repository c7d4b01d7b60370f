/*
 * Starts consolidation on request, in two forms: a run through the Consolidator, awaited up to a
 * time limit, and a model-guided pass over one namespace that the handler runs to its end. The
 * first maps the run's outcome to a status code and pushes an event on success; the second returns
 * the counts. Both handlers copy the deps struct, so only the objects it points to must outlive
 * the router.
 */
#include "api/consolidate_api.h"

#include <future>

#include "common/json.h"
#include "http/types.h"

namespace tamri::api {

void RegisterConsolidateRoutes(http::Router& router, const ConsolidateAPIDeps& deps) {
  router.Handle("/api/v1/admin/consolidate", [deps](const http::Request& r, http::Response& w) {
    std::string task = r.Query("task");
    if (task.empty()) task = consolidation::kModeClusterOnly;
    const auto limit = task == consolidation::kModeFull ? deps.full_limit : deps.limit;
    auto outcome = deps.consolidator->Start(consolidation::Consolidator::Options{task});
    if (outcome.wait_for(limit) != std::future_status::ready) {
      http::RespondJSON(w, 408, Json{{"error", "consolidation timeout"}, {"task", task}});
      return;
    }
    // The outcome is shared with other callers of the same run and get() refers into it, so
    // `outcome` must stay in scope while `report` is used.
    const auto& report = outcome.get();
    if (!report.ok()) {
      if (report.status().code() == consolidation::Consolidator::kAlreadyRunning) {
        http::RespondJSON(w, 409, Json{{"error", report.message()}, {"task", task}});
      } else {
        http::RespondJSON(w, 500, Json{{"error", "consolidation failed"}, {"task", task}});
      }
      return;
    }
    http::RespondJSON(w, 200, consolidation::ToJSON(*report));
    // Reached only with a report in hand; the 408, 409 and 500 branches have already returned.
    if (deps.events != nullptr) {
      deps.events->PushDistillationComplete(static_cast<int>(report->clusters_found),
                                            static_cast<int>(report->noise_points));
    }
  });

  router.Handle("/api/v1/consolidate/memory", [deps](const http::Request& r, http::Response& w) {
    if (r.method != "POST") {
      http::RespondText(w, 405, "POST only");
      return;
    }
    std::string ns;
    // Stays 0 when the body gives none; the default and the cap are not applied here, so
    // RunNamespace receives the raw value.
    int64_t limit = 0;
    // A malformed or empty body is not rejected; the run then uses the default namespace.
    if (auto body = ParseJSONObject(r.body); body.ok()) {
      // A value of the wrong type leaves its default.
      JsonDecoder(*body).Get("namespace", ns);
      JsonDecoder(*body).Get("limit", limit);
    }
    if (ns.empty()) ns = "hermes-main";
    auto counts = deps.model->RunNamespace(*deps.store, ns, limit);
    if (!counts.ok()) {
      http::RespondError(w, 500, "consolidate: " + counts.message());
      return;
    }
    if (counts->total_memories == 0) {
      http::RespondJSON(
          w, 200,
          Json{{"status", "ok"}, {"processed", 0}, {"message", "no memories to consolidate"}});
      return;
    }
    http::RespondJSON(w, 200,
                      Json{{"status", "ok"},
                           {"processed", counts->processed},
                           {"updated", counts->updated},
                           {"deleted", counts->deleted},
                           {"ignored", counts->ignored},
                           {"errors", counts->errors},
                           {"total_memories", counts->total_memories}});
  });
}

}  // namespace tamri::api
