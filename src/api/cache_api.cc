/*
 * Serves the search cache's statistics and two invalidation routes. Both invalidation routes share
 * one handler, which decodes the posted event, passes its namespace to the cache, logs it and lets
 * a route-specific function write the reply. The handlers hold the cache by reference, so it must
 * outlive the router.
 */
#include "api/cache_api.h"

#include <map>
#include <string>

#include "common/json.h"
#include "common/log.h"

namespace tamri::api {
namespace {

// Reads {"payload": {"namespace": ...}} (other keys ignored); false when the body is not such an
// object.
bool DecodeInvalidation(const std::string& body, std::string& ns) {
  auto obj = ParseJSONObject(body);
  if (!obj.ok()) return false;
  std::string type;
  std::map<std::string, std::string> payload;
  JsonDecoder d(*obj);
  d.Get("type", type).Get("payload", payload);
  if (!d.ok()) return false;
  auto it = payload.find("namespace");
  // An event without a namespace is not an error: {"payload": {}} yields an empty ns, which still
  // reaches Invalidate instead of a 400.
  ns = it == payload.end() ? "" : it->second;
  return true;
}

// The two invalidation routes differ only in their log line and their reply.
http::Handler InvalidationRoute(retrieval::SearchCache& cache, const char* log_label,
                                void (*reply)(http::Response&)) {
  // The label is kept as a bare pointer, so callers must pass text that outlives the route, such
  // as a string literal.
  return [&cache, log_label, reply](const http::Request& req, http::Response& w) {
    std::string ns;
    if (!DecodeInvalidation(req.body, ns)) {
      http::RespondText(w, 400, "invalid request body");
      return;
    }
    cache.Invalidate(ns);
    Logf("[cache] {}: {}", log_label, ns);
    reply(w);
  };
}

}  // namespace

void RegisterCacheRoutes(http::Router& router, retrieval::SearchCache& cache) {
  router.Handle("/api/v1/admin/cache", [&cache](const http::Request&, http::Response& w) {
    http::RespondJSON(w, 200, cache.Stats());
  });
  router.Handle("/api/v1/cache/invalidate",
                InvalidationRoute(cache, "跨 Agent 失效接收", [](http::Response& w) {
                  http::RespondJSON(w, 200, Json{{"status", "invalidated"}});
                }));
  router.Handle("/_internal/cache/invalidate",
                InvalidationRoute(cache, "内部跨 Agent 失效", [](http::Response& w) {
                  w.status = 200;
                  w.body.clear();
                }));
}

}  // namespace tamri::api
