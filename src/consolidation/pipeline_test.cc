/*
 * Tests the pipeline against an in-memory store and graph, with a fake sidecar on a socket in a
 * temporary directory. The fixture plants one duplicate pair of memories and three edges of
 * different weight, so that the counts in a report show which route ran and which thresholds
 * applied. Where a FakeSidecar listens, the run takes the sidecar route; without one the same
 * configuration falls back to the heuristic pass.
 */
#include "consolidation/pipeline.h"

#include <gtest/gtest.h>

#include "consolidation/fake_sidecar_test.h"
#include "graph/graph_mem.h"
#include "store/mem_store.h"
#include "tests/support/support.h"

namespace tamri::consolidation {
namespace {

using namespace std::chrono_literals;

class PipelineTest : public ::testing::Test {
 protected:
  // The three edges share no nodes, so an edge that goes takes at most its own two nodes with it
  // and the pruned counts stay easy to trace.
  void SetUp() override {
    // Edges pruned by the heuristic pass (0.1), by graph maintenance (0.15), and kept.
    for (auto [a, b, w] : {std::tuple{"a", "b", 0.05}, {"c", "d", 0.12}, {"e", "f", 0.5}}) {
      graph_.AddNode(a, a, "concept", "n");
      graph_.AddNode(b, b, "concept", "n");
      graph_.AddEdge(std::string(a) + b, a, b, "related_to", "n", w);
    }
    // The first two memories have the same text and merge into one, which leaves three in
    // "general", just enough for a pattern.
    for (int i = 0; i < 4; ++i) {
      store::MemoryRecord m;
      m.id = "m" + std::to_string(i);
      m.ns = "n";
      m.category = "general";
      m.content = i < 2 ? "the staging cluster runs kubernetes 1.29"
                        : "memory number " + std::to_string(i) + " about something else";
      EXPECT_TRUE(store_.InsertMemory(m).ok());
    }
  }
  // A pipeline; `sidecar` hands it the paths (the store is taken for the sidecar's own).
  ConsolidationPipeline Pipeline(bool sidecar) {
    PipelineDeps d;
    d.store = &store_;
    d.graph = &graph_;
    d.conflicts = &conflicts_;
    if (sidecar) {
      d.data_dir = "/srv/tamri/lancedb";
      d.sqlite_path = "/srv/tamri/graph.db";
    }
    SidecarClient::Options o;
    // Only the socket variable gets a value, so what this lookup returns does not depend on the
    // machine's own environment.
    o.env = [this](const char* name) {
      return std::string(name) == "TAMRI_IPC_SOCKET" ? socket_ : std::string();
    };
    d.client = SidecarClient(o);
    d.broadcast = [this](const std::string& type, const Json& data) {
      // The push comes from the thread that executes the run, which need not be the test's own
      // when a TaskRunner is used.
      std::lock_guard lock(mu_);
      pushes_.push_back(type + " " + data.dump());
    };
    d.metrics = metrics_.get();
    return ConsolidationPipeline(std::move(d));
  }
  std::vector<std::string> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }

  testing::TempDir dir_;
  std::string socket_ = dir_.Join("s.sock");
  store::MemLanceClient store_{nullptr};
  graph::InMemoryGraph graph_;
  governance::ConflictDetector conflicts_;
  std::unique_ptr<selfopt::ServiceMetrics> metrics_ = selfopt::ServiceMetrics::MustCreate();
  std::mutex mu_;
  std::vector<std::string> pushes_;
};

TEST_F(PipelineTest, SidecarReportSaysWhatHappened) {
  auto p = Pipeline(true);
  FakeSidecar fake(
      socket_,
      OkFrame(Json{
          {"mode", "cluster_only"},
          {"clusters_found", 5},
          {"noise_points", 12},
          {"decay_rates", {{"general", 0.015}, {"distilled", 0.2}}},
          {"quality", {{"score", 0.75}, {"low_info", 3}, {"total", 40}, {"hallucinations", 2}}},
          {"quality_score", 0.75}}));
  auto r = p.RunWithMode("cluster_only");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake.request()["lancedb_path"], "/srv/tamri/lancedb");
  EXPECT_EQ(fake.request()["sqlite_path"], "/srv/tamri/graph.db");
  EXPECT_EQ(r->merged, 0);  // the sidecar merges nothing
  EXPECT_EQ(r->clusters_found, 5);
  EXPECT_EQ(r->noise_points, 12);
  EXPECT_EQ(r->conflicts_found, 0);
  // Zero although the graph holds an edge below 0.1: the sidecar route skips the heuristic prune,
  // and this mode has no graph maintenance.
  EXPECT_EQ(r->graph_pruned, 0);
  EXPECT_EQ(r->patterns,
            (std::vector<std::string>{"decay_rates=map[distilled:0.2 general:0.015]",
                                      "quality_score=0.75 low_info=3 hallucinations=2"}));
  EXPECT_EQ(metrics_->total_memories().Value(), 4);  // the store's count
  EXPECT_EQ(store_.GetAuditLog(10)->size(), 0u);
  EXPECT_EQ(Pushes(),
            (std::vector<std::string>{
                R"(consolidation.done {"report":"merged=0 conflicts=0 patterns=2 pruned=0"})"}));
}

TEST_F(PipelineTest, WithoutSidecarTheHeuristicPassRunsOnce) {
  auto p = Pipeline(true);  // configured, but nobody listens
  auto r = p.RunWithMode("full");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->merged, 1);
  EXPECT_EQ(r->graph_pruned, 4);  // two nodes at 0.1, two more at 0.15
  EXPECT_EQ(r->patterns, std::vector<std::string>{"pattern:general (count=3)"});
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(ToJSON(*r).dump().find("\"errors\""), std::string::npos);
  EXPECT_EQ(metrics_->consolidate_failures().Value(), 1);  // the sidecar did not answer
  EXPECT_EQ(Pushes(),
            (std::vector<std::string>{
                R"(consolidation.done {"report":"merged=1 conflicts=0 patterns=1 pruned=4"})"}));
}

TEST_F(PipelineTest, OneRunAtATime) {
  auto p = Pipeline(true);
  TaskRunner runner;
  Consolidator c(p, &runner);
  std::promise<void> release;
  // The fake holds its reply until release is set, which keeps the first run under way for the
  // calls below.
  FakeSidecar fake(socket_, OkFrame(Json{{"mode", "full"}, {"clusters_found", 3}}),
                   release.get_future().share());
  auto first = c.Start({kModeFull});
  fake.request();  // the run is under way
  auto joined = c.Start({kModeFull});
  // Comes back at once with the refusal. Waiting for the running one would hang, since release is
  // set only afterwards.
  auto other = c.Run({kModeClusterOnly});
  auto merge = c.MergeSimilar();
  release.set_value();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.status().code(), Consolidator::kAlreadyRunning);
  EXPECT_EQ(other.message(), "consolidation already running (mode full)");
  ASSERT_FALSE(merge.ok());
  EXPECT_EQ(merge.status().code(), Consolidator::kAlreadyRunning);
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(first.get()->clusters_found, 3);
  EXPECT_EQ(joined.get()->started_at, first.get()->started_at);  // the same run
  // One push for the two Start calls: the second did not run the pipeline again.
  EXPECT_EQ(Pushes().size(), 1u);
  // Free again.
  auto m = c.MergeSimilar();
  // The merge is accepted right after the report arrived because the slot is freed before the
  // promise is fulfilled.
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 1);
}

TEST_F(PipelineTest, TimestampCheckSamplesAndJudges) {
  // The store takes creation times from this clock, so an insert is dated by setting it first.
  ManualClock clock;
  store::MemLanceClient s(nullptr, clock);
  auto insert = [&](int i, const char* at) {
    clock.Set(*ParseRFC3339(at));
    store::MemoryRecord m;
    m.id = "t" + std::to_string(i);
    m.content = "memory " + std::to_string(i);
    ASSERT_TRUE(s.InsertMemory(m).ok());
  };
  PipelineDeps d;
  d.store = &s;
  ConsolidationPipeline p(std::move(d));
  // The edges of the check: the last second of 2023 is suspicious, the next one is not, and
  // neither is the epoch itself, which gives 0 seconds.
  insert(0, "2023-12-31T23:59:59Z");
  insert(1, "2024-01-01T00:00:00Z");
  insert(2, "1970-01-01T00:00:00Z");
  EXPECT_EQ(p.CheckTimestampSanity(), (std::pair<int64_t, int64_t>{1, 3}));
  for (int i = 3; i < 250; ++i) insert(i, "2025-06-01T00:00:00Z");
  EXPECT_EQ(p.CheckTimestampSanity().second, 125);  // every second of 250
}

}  // namespace
}  // namespace tamri::consolidation
