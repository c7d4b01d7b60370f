#pragma once

#include "http/router.h"
#include "selfopt/dashboard.h"
#include "selfopt/metrics.h"
#include "store/lancedb.h"

namespace tamri::api {

// "/metrics" (Prometheus text), "/api/v1/metrics" (dashboard rates plus store totals as JSON)
// and "/api/v1/metrics/self" (dashboard rates). `store` may be null.
void RegisterMetricsRoutes(http::Router& router, selfopt::ServiceMetrics& metrics,
                           const selfopt::Dashboard& dash, store::LanceDB* store);

}  // namespace tamri::api
