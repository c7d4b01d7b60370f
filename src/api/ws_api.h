#pragma once

#include "http/router.h"
#include "integrations/ws_bus.h"

namespace tamri::api {

// "/api/v1/ws/" (subtree): WebSocket connection of the agent named by the rest of the path
// ("anonymous" when empty); "/api/v1/ws": a description of that endpoint.
void RegisterWSRoutes(http::Router& router, integrations::WSBus& bus);

}  // namespace tamri::api
