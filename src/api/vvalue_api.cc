#include "api/vvalue_api.h"

#include <string>
#include <vector>

#include "common/ids.h"
#include "common/json.h"

namespace tamri::api {

void RegisterVValueRoutes(http::Router& router, selfopt::VPropagator& vprop, const Clock& clock) {
  router.Handle("/api/v1/vvalue/decisions", [&vprop](const http::Request&, http::Response& w) {
    OJson list = OJson::array();
    for (const auto& d : vprop.ListRecentDecisions(20)) list.push_back(selfopt::ToJSON(d));
    http::RespondJSON(w, 200, list);
  });
  router.Handle("/api/v1/vvalue/memory/", [&vprop](const http::Request& req, http::Response& w) {
    static constexpr std::string_view kPrefix = "/api/v1/vvalue/memory/";
    std::string id = req.path.size() > kPrefix.size() ? req.path.substr(kPrefix.size()) : "";
    if (id.empty()) {
      http::RespondError(w, 400, "memory_id required");
      return;
    }
    Json out{{"memory_id", id}, {"v_value", vprop.GetMemVValue(id)}};
    http::RespondJSON(w, 200, out);
  });
  router.Handle("/api/v1/trace/vprop", [&vprop, &clock](const http::Request& req,
                                                         http::Response& w) {
    std::vector<std::string> memory_ids;
    std::string action, outcome, parent_id;
    auto obj = ParseJSONObject(req.body);
    bool ok = obj.ok();
    if (ok) {
      JsonDecoder d(*obj);
      d.Get("memory_ids", memory_ids)
          .Get("action", action)
          .Get("outcome", outcome)
          .Get("parent_id", parent_id);
      ok = d.ok();
    }
    if (!ok || memory_ids.empty()) {
      http::RespondError(w, 400, "memory_ids and outcome required");
      return;
    }
    vprop.RecordDecision(NewClockID("trace", clock), memory_ids, action, outcome, parent_id);
    http::RespondJSON(w, 200, Json{{"status", "propagated"}});
  });
}

}  // namespace tamri::api
