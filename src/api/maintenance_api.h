#pragma once

#include <functional>
#include <map>
#include <string>

#include "http/router.h"

namespace tamri::governance {
class ForgetPass;
class Forgetter;
class NetworkEventBus;
}  // namespace tamri::governance
namespace tamri::integrations {
class WSBus;
}
namespace tamri::selfopt {
class GapDetector;
struct GapNotices;
class TriggerManager;
class Tuner;
}  // namespace tamri::selfopt

namespace tamri::api {

// The objects behind the self-maintenance endpoints.
struct MaintenanceDeps {
  governance::ForgetPass* forget = nullptr;
  governance::Forgetter* forgetter = nullptr;
  selfopt::GapDetector* gaps = nullptr;
  selfopt::TriggerManager* triggers = nullptr;
  selfopt::Tuner* tuner = nullptr;
  // The dashboard's current rates.
  std::function<std::map<std::string, double>()> metrics;
};

// Longest agent type a caller may set.
inline constexpr size_t kMaxAgentTypeBytes = 64;

// Registers "/api/v1/admin/forget", "/api/v1/admin/forgetter/type", "/api/v1/gaps",
// "/api/v1/gaps/detect", "/api/v1/gaps/close/", "/api/v1/gaps/repair", "/api/v1/triggers",
// "/api/v1/triggers/fire", "/api/v1/admin/triggers/", "/api/v1/tuning/status",
// "/api/v1/tuning/run" and "/api/v1/tuning/analytics".
void RegisterMaintenanceRoutes(http::Router& router, MaintenanceDeps deps);

// How gap changes reach people: an opened gap is pushed as "gap.detected" to the clients of agent
// "system"; a closed one as "gap.filled" to them and as the webhook event "gap.filled"; repair
// notices go to every client.
selfopt::GapNotices MakeGapNotices(integrations::WSBus& ws, governance::NetworkEventBus& events);

}  // namespace tamri::api
