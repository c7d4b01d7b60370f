/*
 * Serves quality figures in three forms: the metrics object's own text, and the dashboard's rates
 * as a flat JSON object, with or without the store's totals. The handlers hold the metrics,
 * dashboard and store by reference or raw pointer, so these must outlive them.
 */
#include "api/metrics_api.h"

#include "common/json.h"

namespace tamri::api {
namespace {

Json RatesJSON(const selfopt::Dashboard& dash) {
  Json out = Json::object();
  for (const auto& [k, v] : dash.Metrics()) out[k] = v;
  return out;
}

}  // namespace

void RegisterMetricsRoutes(http::Router& router, selfopt::ServiceMetrics& metrics,
                           const selfopt::Dashboard& dash, store::LanceDB* store) {
  router.Handle("/metrics", [&metrics](const http::Request&, http::Response& w) {
    w.status = 200;
    w.SetHeader("Content-Type", selfopt::kMetricsContentType);
    w.body = metrics.Expose();
  });
  router.Handle("/api/v1/metrics", [&dash, store](const http::Request&, http::Response& w) {
    Json out = RatesJSON(dash);
    if (store != nullptr) {
      auto stats = store->Stats();
      // A failed or non-object reply only leaves the totals out; the rates still go out with 200.
      if (stats.ok() && stats->is_object()) {
        for (const char* key : {"total_memories", "total_episodes"}) {
          auto it = stats->find(key);
          if (it != stats->end() && it->is_number()) out[key] = *it;
        }
      }
    }
    http::RespondJSON(w, 200, out);
  });
  router.Handle("/api/v1/metrics/self", [&dash](const http::Request&, http::Response& w) {
    http::RespondJSON(w, 200, RatesJSON(dash));
  });
}

}  // namespace tamri::api
