/*
 * Exposes agent registration, the list of registered agents and an on-demand cleanup of ephemeral
 * namespaces over HTTP. The handlers keep no state of their own: each checks its input if it has
 * any, makes one call on the registry or the cleaner, and shapes the result as JSON.
 */
#include "api/agent_api.h"

#include "governance/agent_registry.h"
#include "governance/ephemeral_cleaner.h"

namespace tamri::api {

// The handlers hold references to both objects, so these must outlive the router.
void RegisterAgentRoutes(http::Router& router, governance::AgentRegistry& registry,
                         governance::EphemeralCleaner& cleaner) {
  router.Handle("/api/v1/agents/register", [&registry](const http::Request& r, http::Response& w) {
    std::string id;
    auto body = ParseJSONObject(r.body);
    bool ok = body.ok();
    if (ok) {
      JsonDecoder d(*body);
      d.Get("agent_id", id);
      ok = d.ok();
    }
    if (!ok) {
      http::RespondError(w, 400, "invalid body");
      return;
    }
    if (id.empty()) {
      http::RespondError(w, 400, "agent_id required");
      return;
    }
    // The limit is in bytes, not characters: a Chinese character in UTF-8 usually takes three.
    if (id.size() > governance::AgentRegistry::kMaxIdBytes) {
      http::RespondError(w, 400, "agent_id too long");
      return;
    }
    // Duplicates and a full registry are reported by Register itself; a separate lookup first
    // would leave a gap in which another request could take the id.
    auto reg = registry.Register(id);
    // Both refusals are 409 and differ only in their text. There is no default case, so a new
    // error value needs its own case here or no answer is written.
    switch (reg.error) {
      case governance::AgentRegistry::RegisterError::kExists:
        http::RespondError(w, 409, "agent already registered");
        return;
      case governance::AgentRegistry::RegisterError::kFull:
        http::RespondError(w, 409, "agent registry full");
        return;
      case governance::AgentRegistry::RegisterError::kNone:
        http::RespondJSON(w, 201, governance::ToJSON(reg.info));
        return;
    }
  });

  router.Handle("/api/v1/agents", [&registry](const http::Request&, http::Response& w) {
    OJson agents = OJson::array();
    for (const auto& a : registry.List()) agents.push_back(governance::ToJSON(a));
    OJson reply;
    reply["agents"] = agents;
    reply["count"] = agents.size();
    http::RespondJSON(w, 200, reply);
  });

  router.Handle("/api/v1/admin/ephemeral/clean",
                [&cleaner](const http::Request&, http::Response& w) {
                  const auto cleaned = cleaner.CleanOnce();
                  OJson reply;
                  // An empty result is sent as null, not as an empty array.
                  reply["cleaned_namespaces"] = cleaned.empty() ? OJson(nullptr) : OJson(cleaned);
                  reply["status"] = "cleaned";
                  http::RespondJSON(w, 200, reply);
                });
}

}  // namespace tamri::api
