/*
 * Pins down the free helpers declared beside the core memory API with tables of inputs and exact
 * results, then drives the statistics route through a router. The helper tests call plain
 * functions and need no setup. The statistics test builds an API over a fixed store and fresh
 * metrics, serves one request in process, and compares both the reply and the two gauges with the
 * case.
 */
#include "api/core_api.h"

#include <gtest/gtest.h>

#include "selfopt/metrics.h"
#include "store/stats_store_test.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

TEST(ClassifyNamespace, Table) {
  // With 200 filler bytes in front, the keyword starts at offset 200, just outside the searched
  // prefix. The rows with 197 and 198 fillers pin the edge: 197 + 3 ends at byte 200 and matches,
  // 198 + 3 would need byte 201, so a keyword cut in two does not count.
  std::string far(200, 'x');
  struct Case {
    std::string category, agent, content, want;
  } cases[] = {
      {"user_pref", "claude", "likes tea", "shared"},
      {"infrastructure", "", "x", "shared"},
      {"general", "claude", "服务器重启了", "shared"},
      {"general", "claude", "the GPU is hot", "shared"},
      {"general", "claude", "the gpu is hot", "claude-main"},  // keywords are case-sensitive
      {"general", "claude", far + "GPU", "claude-main"},       // past the first 200 bytes
      {"general", "claude", std::string(197, 'x') + "GPU", "shared"},  // ends at byte 200
      {"general", "claude", std::string(198, 'x') + "GPU", "claude-main"},
      {"general", "hermes-a06", "plain note", "hermes-main"},
      {"general", "hermes", "plain note", "hermes-main"},
      {"general", "openclaw-7", "plain note", "openclaw-main"},
      {"general", "", "plain note", "default-main"},
      {"", "claude", "ok", "claude-main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyNamespace(c.category, c.agent, c.content), c.want)
        << c.category << " / " << c.agent << " / " << c.content.substr(0, 30);
  }
}

TEST(CosineSimilarity, Table) {
  EXPECT_DOUBLE_EQ(CosineSimilarity({1, 0}, {1, 0}), 1.0);
  EXPECT_DOUBLE_EQ(CosineSimilarity({1, 0}, {0, 1}), 0.0);
  EXPECT_DOUBLE_EQ(CosineSimilarity({0, 0}, {1, 1}), 0.0);
  // Over the two shared entries the dot product is 2 and the norms multiply to 2, giving 1.
  // Counting the 5 in the first norm would give about 0.27.
  EXPECT_DOUBLE_EQ(CosineSimilarity({1, 1, 5}, {1, 1}), 1.0);  // common length only
  EXPECT_DOUBLE_EQ(CosineSimilarity({}, {}), 0.0);
}

TEST(ConvertFallbackResults, Rows) {
  auto got = ConvertFallbackResults({
      Json{{"id", 42},
           {"source", "gpu"},
           {"relation", "uses"},
           {"target", "cuda"},
           {"pagerank", 0.12}},
      Json{{"name", "n"}, {"source", "a"}, {"relation", "r"}, {"target", "b"}, {"pagerank", 1}},
  });
  // Fatal on failure, since the checks below index both rows.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "42");
  EXPECT_EQ(got[0].content, "[graph] gpu --[uses]--> cuda");
  EXPECT_EQ(got[0].category, "graph_fallback");
  EXPECT_DOUBLE_EQ(got[0].score, 0.12);
  EXPECT_EQ(got[0].timestamp, "");
  EXPECT_EQ(got[1].content, "[graph] n: a --[r]--> b");
  EXPECT_DOUBLE_EQ(got[1].score, 0.5);  // an integer pagerank is not a real
  EXPECT_TRUE(ConvertFallbackResults({}).empty());
}

// The statistics reply is the store's object unchanged; its totals set the gauges when they are
// numbers, integers or reals.
TEST(CoreStats, GaugesFromNumericTotals) {
  for (const auto& c : store::testing::StoreGaugeCases()) {
    auto metrics = selfopt::ServiceMetrics::Create();
    ASSERT_TRUE(metrics.ok());
    store::testing::FixedStatsStore store(c.stats);
    // Just the store and the metrics are set; the other dependencies stay null for this route.
    CoreDeps deps;
    deps.store = &store;
    deps.metrics = metrics->get();
    CoreAPI api(std::move(deps));
    http::Router r;
    RegisterCoreRoutes(r, api);
    auto w = tamri::testing::ServeInProcess(r, "GET", "/api/v1/stats");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(Json::parse(w.body), c.stats);
    EXPECT_EQ((*metrics)->total_memories().Value(), c.memories) << c.stats.dump();
    EXPECT_EQ((*metrics)->total_episodes().Value(), c.episodes) << c.stats.dump();
  }
}

}  // namespace
}  // namespace tamri::api
