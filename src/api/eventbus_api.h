#pragma once

#include "governance/eventbus.h"
#include "http/router.h"

namespace tamri::api {

// /api/v1/eventbus/subscribe, /unsubscribe and /list (any method).
void RegisterEventBusRoutes(http::Router& router, governance::NetworkEventBus& bus);

}  // namespace tamri::api
