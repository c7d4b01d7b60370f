#pragma once

#include "http/router.h"

namespace tamri::governance {
class ConflictDetector;
}
namespace tamri::integrations {
class WSBus;
}
namespace tamri::selfopt {
class Dashboard;
}

namespace tamri::api {

// Registers "/api/v1/conflicts" (GET: the pending conflicts) and "/api/v1/conflicts/resolve".
// `dashboard` and `ws` may be null.
void RegisterConflictRoutes(http::Router& router, governance::ConflictDetector& detector,
                            selfopt::Dashboard* dashboard, integrations::WSBus* ws);

}  // namespace tamri::api
