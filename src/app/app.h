#pragma once

#include <memory>
#include <string>

#include "app/config.h"
#include "common/clock.h"
#include "common/task_runner.h"
#include "distill/engine.h"
#include "graph/graph_auto.h"
#include "graph/graph_cache.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/types.h"

namespace tamri::api {
class GraphAPI;
}  // namespace tamri::api

namespace tamri::app {

// App owns every long-lived object of the service. NewServer builds them once, in the fixed
// assembly order, hands each the others it needs, registers the routes and starts the background
// jobs. Two Apps can live in one process (tests do this); nothing here is a global.
//
// Each component is a member below, grouped by assembly step. Members are declared in build
// order so that destruction runs in reverse: background work is stopped first (see ~App).
class App {
 public:
  explicit App(Config config, const Clock& clock = SystemClock::Get());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The root handler: CORS layer around the API-key and rate-limit layer around the router.
  const http::Handler& root() const { return root_; }
  const Config& config() const { return config_; }
  TaskRunner& runner() { return runner_; }
  http::Router& router() { return router_; }
  // The knowledge graph as every component sees it: the chosen store behind the navigation cache.
  graph::CachedGraphStore* graph() { return graph_.get(); }
  const graph::GraphCacheRef& graph_cache() const { return graph_cache_; }
  const graph::AutoGraphUpdater* graph_updater() const { return graph_updater_.get(); }
  const Clock& clock() const { return clock_; }
  // The distillation engine (step 16).
  distill::Engine* distill_engine() { return distill_.get(); }

  // Stops every background loop and waits for background tasks.
  void Shutdown();

 private:
  void Assemble();

  Config config_;
  const Clock& clock_;
  TaskRunner runner_;
  http::Router router_;
  http::Handler root_;
  // The per-agent token buckets of the access-control layer (step 30).
  http::RateLimiter limiter_{clock_};

  // ---- components, in assembly order (each helper adds its members in its step) ----
  // Step 5: the graph store chosen at start, wrapped in the navigation cache, and its handle.
  std::unique_ptr<graph::CachedGraphStore> graph_;
  graph::GraphCacheRef graph_cache_;
  // Step 9: the graph updater and the graph endpoints.
  std::unique_ptr<graph::AutoGraphUpdater> graph_updater_;
  std::unique_ptr<api::GraphAPI> graph_api_;
  // Step 16: the distillation engine; its completion hook is installed at steps 17 and 19.
  std::unique_ptr<distill::Engine> distill_;
};

// NewServer builds the App from the configuration; it never fails: backends that cannot be
// opened are replaced by in-memory ones.
std::unique_ptr<App> NewServer(Config config);

}  // namespace tamri::app
