#pragma once

#include "http/router.h"

namespace tamri::governance {
class AgentRegistry;
class EphemeralCleaner;
}  // namespace tamri::governance

namespace tamri::api {

// Registers "/api/v1/agents/register" (body {"agent_id"}: 201 the new record with its key),
// "/api/v1/agents" (every agent, keys left out) and "/api/v1/admin/ephemeral/clean" (one
// cleaning pass now).
void RegisterAgentRoutes(http::Router& router, governance::AgentRegistry& registry,
                         governance::EphemeralCleaner& cleaner);

}  // namespace tamri::api
