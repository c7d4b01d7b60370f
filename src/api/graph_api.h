#pragma once

// HTTP endpoints of the knowledge graph.
//
// Public names:
//   NoteSearchFn         the vault sync's note search by entity names (empty until it exists)
//   GraphAPIDeps         the cached graph, its cache handle, the note search, the clock
//   GraphAPI             one handler per endpoint
//   RegisterGraphRoutes  binds the routes below to a GraphAPI
//
// Routes: /api/v1/graph/stats, /api/v1/graph/query, /api/v1/graph/navigate,
// /api/v1/graph/edge/feedback, /api/v1/graph/edge (POST), /api/v1/graph/pagerank,
// /api/v1/graph/evidence/<entity>, /api/v1/graph/export, /api/v1/graph/notes,
// /api/v1/graph/nl_query (POST), /api/v1/graph/cleanup (GET or POST), /api/v1/cache/stats.

#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "graph/graph_cache.h"
#include "graph/graph_store.h"
#include "http/router.h"

namespace tamri::api {

// Notes of the vault that mention any of `entities`, at most `max_notes`.
using NoteSearchFn =
    std::function<std::vector<Json>(const std::vector<std::string>& entities, int max_notes)>;

struct GraphAPIDeps {
  graph::GraphStore* graph = nullptr;  // the cached graph; required
  graph::GraphCacheRef cache;          // may refer to no cache
  NoteSearchFn notes;                  // may be empty
  const Clock* clock = nullptr;        // null: the system clock
};

class GraphAPI {
 public:
  // Caller-given sizes are clamped to these: hop limits of navigation and path search, and the
  // number of vault notes of the notes endpoint.
  static constexpr int kMaxHops = 10;
  static constexpr int kMaxNotes = 100;

  explicit GraphAPI(GraphAPIDeps deps);

  void Stats(const http::Request& r, http::Response& w);
  void Query(const http::Request& r, http::Response& w);
  void Navigate(const http::Request& r, http::Response& w);
  void EdgeFeedback(const http::Request& r, http::Response& w);
  void AddEdge(const http::Request& r, http::Response& w);
  void PageRank(const http::Request& r, http::Response& w);
  void Evidence(const http::Request& r, http::Response& w);
  void Export(const http::Request& r, http::Response& w);
  void Notes(const http::Request& r, http::Response& w);
  void NLQuery(const http::Request& r, http::Response& w);
  void Cleanup(const http::Request& r, http::Response& w);
  void CacheStats(const http::Request& r, http::Response& w);

  // Objects built later in assembly (the vault sync) are filled in here before serving.
  GraphAPIDeps& deps() { return deps_; }

 private:
  const Clock& clock() const;

  GraphAPIDeps deps_;
};

void RegisterGraphRoutes(http::Router& router, GraphAPI& api);

}  // namespace tamri::api
