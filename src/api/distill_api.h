#pragma once

#include "common/clock.h"
#include "distill/engine.h"
#include "http/router.h"

namespace tamri::api {

// The distillation endpoints (any method):
//   /api/v1/admin/distill/force  queue one text for distillation now
//   /api/v1/distill/status       queue length, batch size, last flush, daily counters
//   /api/v1/distill/queue        the queued episodes
//   /api/v1/distill/quota        the daily quota
void RegisterDistillRoutes(http::Router& router, distill::Engine& engine, const Clock& clock);

}  // namespace tamri::api
