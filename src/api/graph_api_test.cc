// The graph endpoints, called through the registered routes of a router (no network), over a
// cached SQLite graph in a temporary directory.

#include "api/graph_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "graph/graph_cache.h"
#include "graph/graph_sqlite.h"
#include "http/router.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

// Gives each test its own database, router and API over one small graph: n_docker leads to n_redis
// ("uses", 0.5) and to ep_1 ("DERIVED_FROM", 0.9), and n_redis leads to n_cache (no relation,
// 0.7). The counts expected below follow from these three edges.
class GraphAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "graph_api_XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so dir_ holds the real path
    // afterwards.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    auto store = graph::SQLiteGraphStore::Open(dir_ + "/graph.db");
    ASSERT_TRUE(store.ok()) << store.message();
    graph_ = std::make_unique<graph::CachedGraphStore>(std::move(*store), clock_);
    api_ = std::make_unique<GraphAPI>(
        GraphAPIDeps{graph_.get(), graph::GraphCacheRef(graph_.get()), nullptr, &clock_});
    RegisterGraphRoutes(router_, *api_);

    graph_->AddNode("n_docker", "Docker", "software", "default");
    graph_->AddNode("n_redis", "Redis", "concept", "default");
    graph_->AddEdge("e1", "n_docker", "n_redis", "uses", "default", 0.5);
    // ep_1 and n_cache are never added as nodes, yet the statistics below count them: an edge is
    // enough to bring its ends into the graph.
    graph_->AddEdge("e2", "n_docker", "ep_1", "DERIVED_FROM", "default", 0.9);
    graph_->AddEdge("e3", "n_redis", "n_cache", "", "default", 0.7);
  }
  void TearDown() override {
    // The API holds a plain pointer to the graph and goes first; the graph is released before its
    // database directory is deleted.
    api_.reset();
    graph_.reset();
    std::filesystem::remove_all(dir_);
  }

  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& query = "") {
    return tamri::testing::ServeInProcess(router_, method, path, body, query);
  }
  // Checks the content type and the closing newline of every reply it parses, so it suits JSON
  // replies only. The plain-text errors have to be compared through w.body.
  static Json Body(const http::Response& w) {
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json") << w.body;
    EXPECT_EQ(w.body.back(), '\n');
    return Json::parse(w.body);
  }

  std::string dir_;
  ManualClock clock_;
  std::unique_ptr<graph::CachedGraphStore> graph_;
  std::unique_ptr<GraphAPI> api_;
  http::Router router_;
};

// Pins both the messages and their format, since clients see JSON errors from query, navigate and
// edge feedback but plain text from edge, nl_query and cleanup.
TEST_F(GraphAPITest, BadBodiesAndMethods) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // JSON error text, or the plain-text body
    // Selects the comparison: the raw text with its newline, or the "error" object.
    bool plain;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/graph/query", "not json", 400, "invalid body", false},
      {"POST", "/api/v1/graph/query", R"({"match": "x"})", 400, "invalid body", false},
      {"POST", "/api/v1/graph/navigate", R"({"max_hops": "2"})", 400, "invalid body", false},
      {"POST", "/api/v1/graph/navigate", R"({"source": "a"})", 400,
       "entity (or source+target) required", false},
      {"POST", "/api/v1/graph/edge/feedback", "[]", 400, "invalid body", false},
      {"POST", "/api/v1/graph/edge/feedback", R"({"helpful": true})", 400, "edge_id required",
       false},
      {"GET", "/api/v1/graph/edge", "", 405, "POST only\n", true},
      {"POST", "/api/v1/graph/edge", R"({"from": "a", "to": "b"})", 400,
       "from, to, relation required\n", true},
      {"GET", "/api/v1/graph/nl_query", "", 405, "POST only\n", true},
      {"POST", "/api/v1/graph/nl_query", "{", 400, "invalid body\n", true},
      {"POST", "/api/v1/graph/nl_query", R"({"query": "  "})", 400, "query is required\n", true},
      {"DELETE", "/api/v1/graph/cleanup", "", 405, "GET or POST only\n", true},
  };
  for (const auto& c : cases) {
    http::Response w = Call(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.body;
    if (c.plain) {
      EXPECT_EQ(w.body, c.reply) << c.path;
      EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(Body(w), (Json{{"error", c.reply}})) << c.path;
    }
  }
  // For this endpoint the parser's own message is passed on, so the test asks just for some text
  // and does not fix the wording.
  http::Response bad = Call("POST", "/api/v1/graph/edge", "nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.body.empty());
}

TEST_F(GraphAPITest, StatsQueryAndExport) {
  EXPECT_EQ(Body(Call("GET", "/api/v1/graph/stats")),
            (Json{{"node_count", 4}, {"edge_count", 3}, {"density", 0.25}}));

  Json q = Body(Call("POST", "/api/v1/graph/query", R"({"entity": "Docker", "relation": "uses"})"));
  EXPECT_EQ(q["count"], 1);
  EXPECT_EQ(q["results"][0]["target"], "n_redis");
  // An empty body queries n_unknown: nothing.
  EXPECT_EQ(Body(Call("POST", "/api/v1/graph/query", "{}")),
            (Json{{"count", 0}, {"results", nullptr}}));
  // Part of a label in another case is enough to find "Docker".
  Json label = Body(Call("POST", "/api/v1/graph/query", R"({"match": {"label": "dock"}})"));
  EXPECT_EQ(label["count"], 1);
  EXPECT_EQ(label["nodes"][0]["id"], "n_docker");
  Json type = Body(Call("POST", "/api/v1/graph/query", R"({"match": {"type": "concept"}})"));
  EXPECT_EQ(type["count"], 1);
  // An empty match object lists all nodes, unlike the empty body above.
  EXPECT_EQ(Body(Call("POST", "/api/v1/graph/query", R"({"match": {}})"))["count"], 4);

  // "x" is not a number, so the limit falls back to 0 and the whole graph is exported.
  Json all = Body(Call("GET", "/api/v1/graph/export", "", "limit=x"));
  EXPECT_EQ(all["count"], (Json{{"nodes", 4}, {"edges", 3}}));
  Json two = Body(Call("GET", "/api/v1/graph/export", "", "namespace=default&limit=2"));
  EXPECT_EQ(two["count"]["nodes"], 2);
  Json none = Body(Call("GET", "/api/v1/graph/export", "", "namespace=nobody"));
  // Empty lists are null here, and the counts are what tells a client that nothing was found.
  EXPECT_EQ(none, (Json{{"nodes", nullptr}, {"edges", nullptr},
                        {"count", Json{{"nodes", 0}, {"edges", 0}}}}));
}

TEST_F(GraphAPITest, NavigateGroupsAndSuggests) {
  Json r = Body(Call("POST", "/api/v1/graph/navigate", R"({"entity": "Docker", "max_hops": 0})"));
  EXPECT_EQ(r["normalized_entity"], "n_docker");
  EXPECT_EQ(r["entity"], "Docker");
  EXPECT_EQ(r["count"], 3);  // max_hops 0 means 2: docker -> redis, ep_1, then redis -> cache
  // The three groups are "uses", "DERIVED_FROM" and "_unknown".
  EXPECT_EQ(r["relation_count"], 3);
  EXPECT_EQ(r["grouped_by_relation"]["uses"],
            Json::array({Json{{"from", "docker"}, {"to", "redis"}, {"weight", 0.5}, {"hop", 1}}}));
  EXPECT_TRUE(r["grouped_by_relation"].contains("_unknown"));
  // ep_1 is reached too but is left out of the suggestions, and the other two have lost their "n_"
  // prefix.
  EXPECT_EQ(r["suggestions"], Json({"redis", "cache"}));
  EXPECT_TRUE(r["relation_filter"].is_null());

  Json f = Body(Call("POST", "/api/v1/graph/navigate",
                     R"({"entity": "n_docker", "relation_filter": ["uses"]})"));
  // The edge from n_redis to n_cache has no relation, so the filter stops the walk after the first
  // hop. The entity given as an id shows that normalizing leaves "n_docker" unchanged.
  EXPECT_EQ(f["count"], 1);
  EXPECT_EQ(f["relation_filter"], Json({"uses"}));

  Json bi = Body(Call("POST", "/api/v1/graph/navigate",
                      R"({"source": "Docker", "target": "Cache", "max_hops": 3})"));
  EXPECT_EQ(bi["bidirectional"], true);
  EXPECT_EQ(bi["source"], "Docker");
  // One record per meeting node on the path (n_redis and n_cache): the same path twice.
  EXPECT_EQ(bi["count"], 2);
  EXPECT_EQ(bi["paths"][0]["nodes"], Json({"n_docker", "n_redis", "n_cache"}));
  EXPECT_EQ(bi["paths"][1]["nodes"], bi["paths"][0]["nodes"]);
  // The score equals the product of the edge weights along the path: 0.5 * 0.7 = 0.35.
  EXPECT_DOUBLE_EQ(bi["paths"][0]["score"].get<double>(), 0.35);
  Json unreachable = Body(Call("POST", "/api/v1/graph/navigate",
                               R"({"source": "Cache", "target": "Docker"})"));
  // Edges are followed in their direction, so there is no way back from n_cache. The reply then
  // holds one record marked unreachable and not an empty list, which is why the count is 1.
  EXPECT_EQ(unreachable["count"], 1);
  EXPECT_EQ(unreachable["paths"][0]["unreachable"], true);
}

TEST_F(GraphAPITest, CallerGivenSizesAreClamped) {
  // Hop limits above the maximum are the maximum: one cache entry, hit twice.
  for (const char* hops : {"10", "11", "2147483647"}) {
    Json r = Body(Call("POST", "/api/v1/graph/navigate",
                       std::string(R"({"entity": "Docker", "max_hops": )") + hops + "}"));
    EXPECT_EQ(r["count"], 3) << hops;
  }
  EXPECT_EQ(graph_->CacheStats()["size"], 1);
  EXPECT_EQ(graph_->CacheStats()["total_hits"], 2);
  Json far = Body(Call("POST", "/api/v1/graph/navigate",
                       R"({"source": "Cache", "target": "Docker", "max_hops": 2147483647})"));
  EXPECT_EQ(far["paths"][0], (Json{{"unreachable", true},
                                   {"source", "n_cache"},
                                   {"target", "n_docker"},
                                   {"max_hops", GraphAPI::kMaxHops}}));

  int asked = 0;
  // deps() returns the API's own structure, so the function set here is used by the next request.
  // It stores the limit it receives, the one place where the clamped value can be seen.
  api_->deps().notes = [&](const std::vector<std::string>&, int max_notes) {
    asked = max_notes;
    return std::vector<Json>{};
  };
  Json notes = Body(Call("GET", "/api/v1/graph/notes", "",
                         "entity=Docker&max_hops=2147483647&max_notes=2147483647"));
  EXPECT_EQ(notes["paths_count"], 3);
  EXPECT_EQ(asked, GraphAPI::kMaxNotes);

  // A body nested deeper than any request needs is refused before anything walks it.
  const std::string deep =
      R"({"match": )" + std::string(150000, '[') + std::string(150000, ']') + "}";
  http::Response w = Call("POST", "/api/v1/graph/query", deep);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Body(w), (Json{{"error", "invalid body"}}));
}

TEST_F(GraphAPITest, AddingAnEdgeClearsTheNavigationCache) {
  // Nothing leads out of n_cache yet, so this caches an empty result. If adding the edge did not
  // clear it, the second navigation below would still find nothing.
  Body(Call("POST", "/api/v1/graph/navigate", R"({"entity": "cache"})"));
  EXPECT_EQ(graph_->CacheStats()["size"], 1);
  http::Response w = Call("POST", "/api/v1/graph/edge",
                          R"({"from": "n_cache", "to": "n_lru", "relation": "evicts"})");
  ASSERT_EQ(w.status, 200);
  Json r = Body(w);
  EXPECT_EQ(r["status"], "ok");
  // rfind with position 0 tests for a prefix; the number after it comes from the clock and is left
  // open.
  EXPECT_EQ(r["edge_id"].get<std::string>().rfind("e_n_cache_evicts_", 0), 0u);
  // Checked before the next navigation, which fills the cache again.
  EXPECT_EQ(graph_->CacheStats()["size"], 0);
  Json nav = Body(Call("POST", "/api/v1/graph/navigate", R"({"entity": "cache"})"));
  EXPECT_EQ(nav["count"], 1);
  // "cache" was normalized to n_cache, the id the new edge was stored with, so the edge is found
  // by name.
  EXPECT_EQ(nav["paths"][0]["to"], "n_lru");
  EXPECT_EQ(graph_->Query("n_cache", "evicts", "default").size(), 1u);  // stored under "default"

  // The one entry is the navigation just above; asking for statistics adds none.
  EXPECT_EQ(Body(Call("GET", "/api/v1/cache/stats"))["graph_cache"]["size"], 1);
  EXPECT_EQ(Body(Call("GET", "/api/v1/cache/stats"))["graph_cache"]["ttl"], "5m0s");
}

TEST_F(GraphAPITest, FeedbackPageRankEvidenceAndCleanup) {
  EXPECT_EQ(Body(Call("POST", "/api/v1/graph/edge/feedback", R"({"edge_id": "e1", "helpful": true})")),
            (Json{{"status", "ok"}}));

  Json pr = Body(Call("GET", "/api/v1/graph/pagerank"));
  // The two nodes known just from edges are ranked as well.
  EXPECT_EQ(pr["count"], 4);
  EXPECT_TRUE(pr["pagerank"].contains("n_docker"));

  EXPECT_EQ(Body(Call("GET", "/api/v1/graph/evidence/n_docker")),
            (Json{{"entity", "n_docker"}, {"evidence_count", 2}}));
  EXPECT_EQ(Body(Call("GET", "/api/v1/graph/evidence/")),
            (Json{{"entity", ""}, {"evidence_count", 0}}));

  // The one node that cleanup counts as noise; the fixture's nodes are not, so "removed" is 1.
  graph_->AddNode("junk", "broken (", "concept", "default");
  // "no" is not "false", so this remains a dry run, and the real run below can still find the
  // node.
  Json dry = Body(Call("POST", "/api/v1/graph/cleanup", "", "dry_run=no"));
  EXPECT_EQ(dry, (Json{{"dry_run", true}, {"removed", 1}, {"node_ids", Json({"junk"})},
                       {"message", "Found 1 noise nodes"}}));
  // Puts an entry in the cache first; without it the size of 0 after the real run would prove
  // nothing.
  Body(Call("POST", "/api/v1/graph/navigate", R"({"entity": "docker"})"));
  Json real = Body(Call("GET", "/api/v1/graph/cleanup", "", "dry_run=false"));
  EXPECT_EQ(real["dry_run"], false);
  EXPECT_EQ(real["removed"], 1);
  EXPECT_EQ(graph_->CacheStats()["size"], 0);
  // Without the parameter this is a dry run again. It finds nothing, which confirms the node is
  // gone, and the empty id list is null.
  Json clean = Body(Call("GET", "/api/v1/graph/cleanup"));
  EXPECT_EQ(clean["removed"], 0);
  EXPECT_TRUE(clean["node_ids"].is_null());
}

TEST_F(GraphAPITest, NotesAndNaturalLanguageQuestions) {
  // A request without an entity succeeds with an empty reply.
  Json none = Body(Call("GET", "/api/v1/graph/notes"));
  EXPECT_EQ(none, (Json{{"entity", ""}, {"graph_paths", nullptr}, {"notes", nullptr},
                        {"paths_count", 0}, {"notes_count", 0}}));
  Json notes = Body(Call("GET", "/api/v1/graph/notes", "", "entity=Docker&max_hops=1"));
  // One hop from n_docker reaches n_redis and ep_1; n_cache would take a second.
  EXPECT_EQ(notes["paths_count"], 2);
  EXPECT_TRUE(notes["notes"].is_null());
  std::vector<std::string> asked;
  api_->deps().notes = [&](const std::vector<std::string>& entities, int max_notes) {
    asked = entities;
    // The request sends max_notes=0, which is not positive and so becomes the default of 10.
    EXPECT_EQ(max_notes, 10);
    return std::vector<Json>{Json{{"title", "Docker notes"}}};
  };
  Json with = Body(Call("GET", "/api/v1/graph/notes", "", "entity=Docker&max_hops=1&max_notes=0"));
  EXPECT_EQ(with["notes_count"], 1);
  // The start entity, followed by both ends of each of the two paths; repeats are passed on.
  EXPECT_EQ(asked, (std::vector<std::string>{"n_docker", "n_docker", "n_redis", "n_docker", "ep_1"}));

  Json two = Body(Call("POST", "/api/v1/graph/nl_query",
                       R"({"query": " 请问Docker和Redis是什么关系？ "})"));
  // The echoed query loses the outer spaces but keeps "请问" and the question mark, which are cut
  // only for reading the names.
  EXPECT_EQ(two["query"], "请问Docker和Redis是什么关系？");
  EXPECT_EQ(two["entity_a"], "Docker");
  EXPECT_EQ(two["entity_b"], "Redis");
  EXPECT_EQ(two["direct_path"]["to"], "n_redis");
  EXPECT_EQ(two["paths_from_a"], 3);
  // From n_redis there is just the edge to n_cache, while from n_docker two hops cover all three
  // edges.
  EXPECT_EQ(two["paths_from_b"], 1);
  EXPECT_EQ(two["summary"], "Docker 与 Redis 存在 3 条关联路径");

  Json one = Body(Call("POST", "/api/v1/graph/nl_query", R"({"query": "Docker?"})"));
  EXPECT_EQ(one["entity"], "Docker");
  EXPECT_EQ(one["total_paths"], 3);
  // Sorted by bytes: the capital D comes before the small letters, and "unknown" before "uses".
  EXPECT_EQ(one["relation_summary"], Json({"DERIVED_FROM(1条)", "unknown(1条)", "uses(1条)"}));
  EXPECT_EQ(one["summary"], "Docker 共有 3 条关联，分布在 3 种关系类型");

  // "和" without "关系" or "关联" is one entity.
  Json single = Body(Call("POST", "/api/v1/graph/nl_query", R"({"query": "Docker和Redis"})"));
  EXPECT_EQ(single["entity"], "Docker和Redis");
  // No node has the joined name, so nothing is found and the relation summary is null.
  EXPECT_EQ(single["total_paths"], 0);
  EXPECT_TRUE(single["relation_summary"].is_null());
}

}  // namespace
}  // namespace tamri::api
