/*
 * Lists the detector's active conflicts and resolves one by its id. Listing serialises and counts
 * in one pass. Resolving checks the body, applies the decision to the detector and, only once that
 * succeeded, informs the dashboard and the WSBus before replying. The detector and both pointers
 * are captured, not copied, so they must outlive the router.
 */
#include "api/conflict_api.h"

#include "governance/conflicts.h"
#include "integrations/ws_bus.h"
#include "selfopt/dashboard.h"

namespace tamri::api {

void RegisterConflictRoutes(http::Router& router, governance::ConflictDetector& detector,
                            selfopt::Dashboard* dashboard, integrations::WSBus* ws) {
  router.Handle("/api/v1/conflicts", [&detector](const http::Request& r, http::Response& w) {
    if (r.method != "GET") {
      http::RespondText(w, 404, "404 page not found");
      return;
    }
    auto list = detector.ListActive();
    // An empty list is written as null, not []: {"conflicts": null, "count": 0, "pending": 0}.
    OJson conflicts = list.empty() ? OJson(nullptr) : OJson::array();
    int64_t pending = 0;
    for (const auto& c : list) {
      conflicts.push_back(governance::ToJSON(c));
      // Three listed conflicts of which two are pending give count 3 and pending 2.
      pending += c.status == governance::kConflictPending ? 1 : 0;
    }
    OJson reply;
    reply["conflicts"] = std::move(conflicts);
    reply["count"] = list.size();
    reply["pending"] = pending;
    http::RespondJSON(w, 200, reply);
  });

  router.Handle("/api/v1/conflicts/resolve", [&detector, dashboard, ws](const http::Request& r,
                                                                        http::Response& w) {
    std::string id, resolution, winner;
    auto body = ParseJSONObject(r.body);
    bool ok = body.ok();
    if (ok) {
      JsonDecoder d(*body);
      // The winner is optional: it is not checked below and reaches Resolve empty when absent.
      d.Get("conflict_id", id).Get("resolution", resolution).Get("winner", winner);
      ok = d.ok();
    }
    if (!ok) {
      http::RespondError(w, 400, "invalid body");
      return;
    }
    if (id.empty() || resolution.empty()) {
      http::RespondError(w, 400, "conflict_id and resolution required");
      return;
    }
    Status s = detector.Resolve(id, resolution, winner);
    if (!s.ok()) {
      http::RespondError(w, 500, "resolve failed: " + s.message());
      return;
    }
    if (dashboard) dashboard->RecordConflictResolved(true);
    if (ws) ws->Push("system", "conflict.resolved", Json{{"conflict_id", id}, {"resolution", resolution}});
    http::RespondJSON(w, 200, Json{{"conflict_id", id}, {"status", "resolved"}});
  });
}

}  // namespace tamri::api
