// The road of one commit through distillation, against the running service: with the local model
// server as the language model a commit becomes distilled memories that recall finds, with its
// entities in the graph; without a reachable model it becomes one raw fact.
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Process;
using testing::Service;
using testing::TestClient;
using namespace std::chrono_literals;

// The local model server, shared by every test of this file.
using Models = testing::LocalModels;

class DistillRoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start"; }

  void Start(const std::string& llm_endpoint) {
    Service::Options o;
    o.env["STORAGE_BACKEND"] = "sqlite";
    o.env["VLLM_ENDPOINT"] = Models::Get().url("/v1/embeddings");
    o.env["RERANK_ENDPOINT"] = Models::Get().url("/v1/rerank");
    o.env["LLM_ENDPOINT"] = llm_endpoint;
    svc_ = Service::Start(o);
    ASSERT_NE(svc_, nullptr);
  }

  Json Post(const std::string& path, const Json& body, int want = 0) {
    auto r = svc_->client().Post(path, body.dump(), Service::Auth(agent_));
    if (want) {
      EXPECT_EQ(r.status, want) << path << ": " << r.body;
    }
    return Json::parse(r.body, nullptr, false);
  }
  Json Get(const std::string& path) {
    auto r = svc_->client().Get(path, Service::Auth(agent_));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // The distilled memories recall finds for `query`, polled until some appear or 30 s pass.
  Json DistilledRecall(const std::string& query) {
    Json found = Json::array();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      Json got = Post("/api/v1/recall", Json{{"query", query}, {"namespace", ns_}, {"limit", 10}});
      if (got.is_object() && got["results"].is_array()) {
        for (const auto& r : got["results"]) {
          if (r.value("category", "") == "distilled") found.push_back(r);
        }
      }
      if (!found.empty()) break;
      std::this_thread::sleep_for(50ms);  // the flush runs in the background
    }
    return found;
  }

  std::string agent_ = "distill-road-agent";
  std::string ns_ = "distill-road-main";
  std::unique_ptr<Service> svc_;
};

TEST_F(DistillRoad, CommitBecomesDistilledMemoriesAndGraphEntities) {
  Start(Models::Get().url("/v1/chat/completions"));
  const std::string text =
      "We decided to move the Redis cache to the new GPU4090 nodes next week. "
      "The migration of the session store is owned by the platform team.";
  Json c = Post("/api/v1/commit", Json{{"content", text}, {"namespace", ns_}, {"agent_id", agent_}},
                201);
  ASSERT_TRUE(c.is_object());

  Json mems = DistilledRecall("Redis cache GPU4090 nodes");
  ASSERT_FALSE(mems.empty()) << "no distilled memory became recallable";
  for (const auto& m : mems) {
    EXPECT_NE(m.value("content", ""), text) << "the model's facts, not the raw episode";
  }

  Json nodes = Post("/api/v1/graph/query",
                    Json{{"namespace", ns_}, {"match", Json{{"label", "Redis"}}}}, 200);
  EXPECT_GE(nodes.value("count", 0), 1) << nodes.dump();

  Json status = Get("/api/v1/distill/status");
  EXPECT_GE(status.value("daily_used", 0), 1) << status.dump();
  EXPECT_EQ(Get("/api/v1/distill/quota").value("status", ""), "normal");
}

TEST_F(DistillRoad, ForcedEpisodeReachesTheGraphThroughTheModel) {
  Start(Models::Get().url("/v1/chat/completions"));
  Json q = Post("/api/v1/admin/distill/force",
                Json{{"content", "The Kafka cluster was upgraded to version 3.7 by the data team."},
                     {"namespace", ns_}},
                200);
  ASSERT_EQ(q.value("status", ""), "queued");
  Json nodes;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    nodes = Post("/api/v1/graph/query", Json{{"namespace", ns_}, {"match", Json{{"label", "Kafka"}}}},
                 200);
    if (nodes.value("count", 0) > 0) break;
    std::this_thread::sleep_for(50ms);  // the flush runs in the background
  }
  EXPECT_GE(nodes.value("count", 0), 1) << nodes.dump();
  Json status = Get("/api/v1/distill/status");
  EXPECT_EQ(status.value("daily_used", 0), 1) << status.dump();
  EXPECT_EQ(status.value("queue_len", -1), 0);
}

TEST_F(DistillRoad, WithoutAModelTheEpisodeBecomesARawFact) {
  for (std::string endpoint : {std::string(), std::string("http://127.0.0.1:1/v1/chat")}) {
    Start(endpoint);
    const std::string text = "The nightly backup of the billing database finished at 03:10 today.";
    Post("/api/v1/commit", Json{{"content", text}, {"namespace", ns_}, {"agent_id", agent_}}, 201);
    Json mems = DistilledRecall("nightly backup billing database");
    ASSERT_EQ(mems.size(), 1u) << endpoint;
    EXPECT_EQ(mems[0].value("content", ""), text) << endpoint;
    svc_.reset();
  }
}

TEST_F(DistillRoad, ForceEndpointRejectsBadBodies) {
  Start("");
  auto r = svc_->client().Post("/api/v1/admin/distill/force", "{", Service::Auth(agent_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid request body\n");
  Json q = Post("/api/v1/admin/distill/force", Json{{"content", "你好"}}, 200);
  EXPECT_EQ(q.value("status", ""), "queued");
  EXPECT_EQ(Get("/api/v1/distill/queue").value("count", -1), 0);
}

}  // namespace
}  // namespace tamri
