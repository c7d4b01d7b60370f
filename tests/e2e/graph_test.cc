// The graph endpoints from outside: the real tamrid with its SQLite graph in a temporary
// directory, the fallback to the in-memory graph, and persistence across a restart.

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using testing::Service;
using testing::TempDir;

// Only GRAPH_PATH is set here, so the tests differ in nothing but where the graph should live.
Service::Options WithGraphPath(const std::string& path) {
  Service::Options o;
  o.env["GRAPH_PATH"] = path;
  return o;
}

// Parses without exceptions. A body that is not JSON is recorded as a failure together with its
// text, and the test carries on with a discarded value.
Json Parse(const http::ClientResponse& r) {
  auto v = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << r.body;
  return v;
}

TEST(GraphE2E, EdgesPersistInTheSQLiteGraph) {
  TempDir data;
  const std::string path = data.Join("graph.db");
  {
    // The inner scope ends the first service before the second one starts on the same path, so
    // what the second one reports has come from the file and not from memory.
    auto svc = Service::Start(WithGraphPath(path));
    ASSERT_NE(svc, nullptr);
    EXPECT_TRUE(svc->process().WaitForStderr("[tamrid] 图谱后端: SQLiteGraphStore — " + path, 5s));
    auto add = svc->client().Post("/api/v1/graph/edge",
                                  R"({"from": "n_docker", "to": "n_redis", "relation": "uses"})",
                                  Service::Auth());
    ASSERT_EQ(add.status, 200) << add.body;
    EXPECT_EQ(Parse(add)["status"], "ok");
    auto nav = svc->client().Post("/api/v1/graph/navigate", R"({"entity": "Docker"})",
                                  Service::Auth());
    ASSERT_EQ(nav.status, 200);
    // The entity was asked for as "Docker" while the edge joins n_docker and n_redis: the lookup
    // bridges prefix and case, and the suggestion comes back without its n_ prefix.
    EXPECT_EQ(Parse(nav)["suggestions"], Json({"redis"}));
    EXPECT_EQ(svc->client().Get("/api/v1/graph/edge", Service::Auth()).status, 405);
    EXPECT_EQ(svc->client().Get("/api/v1/graph/stats").status, 401);  // the API key is required
  }
  auto svc = Service::Start(WithGraphPath(path));
  ASSERT_NE(svc, nullptr);
  auto stats = svc->client().Get("/api/v1/graph/stats", Service::Auth());
  // Only an edge was posted, yet two nodes are counted: this store adds the endpoints itself,
  // unlike the in-memory graph in the next test.
  EXPECT_EQ(Parse(stats), (Json{{"node_count", 2}, {"edge_count", 1}, {"density", 0.5}}));
  auto evidence = svc->client().Get("/api/v1/graph/evidence/n_redis", Service::Auth());
  EXPECT_EQ(Parse(evidence)["evidence_count"], 1);
}

TEST(GraphE2E, FallsBackToTheInMemoryGraph) {
  TempDir data;
  // Nothing creates missing/dir, and SQLite does not make parent directories, so opening the
  // database fails while the service still has to come up.
  auto svc = Service::Start(WithGraphPath(data.Join("missing/dir/graph.db")));
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(svc->process().WaitForStderr("[tamrid] WARN: SQLite 图谱初始化失败 (", 5s));
  // The warning is matched in two halves because the error text between them is left open.
  EXPECT_NE(svc->process().Stderr().find("，降级为 InMemoryGraph"), std::string::npos);
  auto add = svc->client().Post("/api/v1/graph/edge",
                                R"({"from": "a", "to": "b", "relation": "r"})", Service::Auth());
  ASSERT_EQ(add.status, 200);
  // The in-memory graph does not create endpoint nodes for an edge.
  EXPECT_EQ(Parse(svc->client().Get("/api/v1/graph/stats", Service::Auth())),
            (Json{{"node_count", 0}, {"edge_count", 1}, {"density", 0}}));
  EXPECT_EQ(Parse(svc->client().Get("/api/v1/cache/stats", Service::Auth()))["graph_cache"]["max_size"],
            500);
}

}  // namespace
}  // namespace tamri
