/*
 * Exposes the distillation engine over HTTP: one route hands it a text, and three report its
 * status, queue and quota. The engine holds the state; the handlers translate between JSON and its
 * calls. They keep references to the engine and the clock, so both must outlive the routes.
 */
#include "api/distill_api.h"

#include "common/ids.h"
#include "common/json.h"
#include "http/types.h"

namespace tamri::api {

void RegisterDistillRoutes(http::Router& router, distill::Engine& engine, const Clock& clock) {
  router.Handle("/api/v1/admin/distill/force", [&engine, &clock](const http::Request& r,
                                                                  http::Response& w) {
    auto obj = ParseJSONObject(r.body);
    std::string content, category, ns, agent_id;
    if (obj.ok()) {
      JsonDecoder d(*obj);
      d.Get("content", content).Get("category", category).Get("namespace", ns);
      d.Get("agent_id", agent_id);
      // A wrong field type is folded into the parse result, so both failures share the one 400
      // below.
      if (!d.ok()) obj = d.status();
    }
    if (!obj.ok()) {
      http::RespondText(w, 400, "invalid request body");
      return;
    }
    if (content.empty()) {
      http::RespondError(w, 400, "content required");
      return;
    }
    if (ns.empty()) ns = "hermes-main";
    if (agent_id.empty()) agent_id = "hermes-a06";
    std::string id = NewClockID("ep_manual", clock);
    engine.AutoDistillTrigger(id, content, category, ns, agent_id);
    // The trigger's outcome is not read here: a text the engine turns down still gets "queued" and
    // an id.
    http::RespondJSON(w, 200, Json{{"status", "queued"}, {"episode_id", id}});
  });

  router.Handle("/api/v1/distill/status", [&engine](const http::Request&, http::Response& w) {
    http::RespondJSON(w, 200, engine.GetStatus());
  });

  router.Handle("/api/v1/distill/queue", [&engine](const http::Request&, http::Response& w) {
    Json items = Json::array();
    for (const auto& item : engine.QueueItems()) items.push_back(item);
    Json out;
    // Must come before the move below, after which the size would no longer be the queue's.
    out["count"] = items.size();
    out["queue"] = std::move(items);
    http::RespondJSON(w, 200, out);
  });

  router.Handle("/api/v1/distill/quota", [&engine](const http::Request&, http::Response& w) {
    http::RespondJSON(w, 200, engine.GetQuota());
  });
}

}  // namespace tamri::api
