#include "api/consolidate_api.h"

#include <gtest/gtest.h>

#include "consolidation/fake_sidecar_test.h"
#include "store/mem_store.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

using namespace std::chrono_literals;

// A request that outlives its limit gets 408 while the run goes on and keeps its report; a
// caller of the same mode joins that run; another mode is told one is running.
TEST(ConsolidateAPI, TimedOutRequestLeavesTheRunAlone) {
  testing::TempDir dir;
  const std::string socket = dir.Join("s.sock");
  store::MemLanceClient store(nullptr);
  consolidation::PipelineDeps pd;
  pd.store = &store;
  pd.data_dir = dir.Join("lancedb");
  pd.sqlite_path = dir.Join("graph.db");
  consolidation::SidecarClient::Options co;
  co.env = [socket](const char* name) {
    return std::string(name) == "TAMRI_IPC_SOCKET" ? socket : std::string();
  };
  pd.client = consolidation::SidecarClient(co);
  consolidation::ConsolidationPipeline pipeline(std::move(pd));
  TaskRunner runner;
  consolidation::Consolidator consolidator(pipeline, &runner);
  http::Router router;
  ConsolidateAPIDeps deps;
  deps.consolidator = &consolidator;
  deps.limit = 50ms;
  deps.full_limit = 20s;
  RegisterConsolidateRoutes(router, deps);

  std::promise<void> release;
  consolidation::FakeSidecar fake(
      socket, consolidation::OkFrame(Json{{"mode", "cluster_only"}, {"clusters_found", 4}}),
      release.get_future().share());
  auto late = testing::ServeInProcess(router, "GET", "/api/v1/admin/consolidate");
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(Json::parse(late.body),
            (Json{{"error", "consolidation timeout"}, {"task", "cluster_only"}}));
  auto other = testing::ServeInProcess(router, "GET", "/api/v1/admin/consolidate", "", "task=full");
  EXPECT_EQ(other.status, 409) << other.body;

  // The run the late request left goes on: a caller of the same mode joins it and gets its
  // report once the sidecar answers.
  auto joined = consolidator.Start({consolidation::kModeClusterOnly});
  release.set_value();
  ASSERT_TRUE(joined.get().ok()) << joined.get().message();
  EXPECT_EQ(joined.get()->clusters_found, 4);
  EXPECT_TRUE(runner.WaitIdle(10s));
}

}  // namespace
}  // namespace tamri::api
