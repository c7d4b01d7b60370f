/*
 * Drives the distillation routes through an in-process router over a real engine and a background
 * runner, with a manual clock. The fixture's two hooks record which inputs finish distillation and
 * which pipeline tasks are asked for. Flushing happens on the runner, so a test sends its request,
 * waits for the runner to go idle, and then looks at the records or the counters.
 */
#include "api/distill_api.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/json.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

using namespace std::chrono_literals;

class DistillAPITest : public ::testing::Test {
 protected:
  DistillAPITest() {
    distill::EngineConfig cfg;
    // Large enough that the second episode of a test stays queued instead of completing a batch.
    cfg.batch_size = 100;
    engine_ = std::make_unique<distill::Engine>(cfg, clock_, runner_);
    engine_->SetCompletionHook([this](const distill::DistillResult&,
                                      const distill::DistillInput& in) {
      std::lock_guard lock(mu_);
      emitted_.push_back(in);
    });
    engine_->SetPipelineEnqueue(
        [this](const std::string& type, const std::map<std::string, std::string>&) {
          std::lock_guard lock(mu_);
          tasks_.push_back(type);
        });
    RegisterDistillRoutes(router_, *engine_, clock_);
  }
  // Stopping here, before the members are destroyed, matters because the engine, the mutex and the
  // vectors are declared after the runner and so go first; a task still running would use them
  // after that.
  ~DistillAPITest() override { runner_.Stop(); }

  http::Response Call(const std::string& path, const std::string& body = "",
                      const std::string& method = "POST") {
    return tamri::testing::ServeInProcess(router_, method, path, body);
  }

  ManualClock clock_;
  TaskRunner runner_;
  http::Router router_;
  std::unique_ptr<distill::Engine> engine_;
  std::mutex mu_;
  std::vector<distill::DistillInput> emitted_;  // guarded by mu_
  std::vector<std::string> tasks_;              // guarded by mu_
};

TEST_F(DistillAPITest, ForceValidatesAndQueues) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact body, or "" to skip
  };
  const std::vector<Case> cases = {
      {"not json", 400, "invalid request body\n"},
      {R"({"content": 5})", 400, "invalid request body\n"},
      {R"({"content": ""})", 400, "{\"error\":\"content required\"}\n"},
      {R"({"category": "x"})", 400, "{\"error\":\"content required\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = Call("/api/v1/admin/distill/force", c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.reply) << c.body;
  }

  // Rejected by the hard rules: still "queued", but nothing is queued and no graph task is made.
  auto w = Call("/api/v1/admin/distill/force", R"({"content": "你好"})");
  EXPECT_EQ(w.status, 200);
  Json j = Json::parse(w.body);
  EXPECT_EQ(j["status"], "queued");
  // rfind with position 0 looks at the start alone, so this is a prefix test.
  EXPECT_EQ(j["episode_id"].get<std::string>().rfind("ep_manual_", 0), 0u);
  EXPECT_EQ(engine_->QueueLen(), 0);

  // GET with a body works too, since the route takes any method. The greeting above must not have
  // used up the immediate flush: this episode is the one emitted.
  w = Call("/api/v1/admin/distill/force",
           R"({"content": "The deploy script now pins Redis to version 7.2 on every host."})",
           "GET");
  ASSERT_EQ(w.status, 200);
  std::string id = Json::parse(w.body)["episode_id"];
  // The hooks fill the vectors from background work, so reading them before the runner is idle
  // could find them empty.
  ASSERT_TRUE(runner_.WaitIdle(10s));
  std::lock_guard lock(mu_);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].episode_id, id);
  EXPECT_EQ(emitted_[0].ns, "hermes-main");
  EXPECT_EQ(emitted_[0].agent_id, "hermes-a06");
  EXPECT_EQ(tasks_, std::vector<std::string>{"graph_update"});
}

TEST_F(DistillAPITest, StatusQueueAndQuota) {
  // The first accepted episode is flushed at once; the next ones wait for a batch.
  Call("/api/v1/admin/distill/force", R"({"content": "First episode that flushes right away."})");
  ASSERT_TRUE(runner_.WaitIdle(10s));
  Call("/api/v1/admin/distill/force",
       R"({"content": "Second episode waits in the queue for its batch.", "category": "ops"})");

  Json status = Json::parse(Call("/api/v1/distill/status").body);
  EXPECT_EQ(status["queue_len"], 1);
  EXPECT_EQ(status["batch_size"], 100);
  // One of the two accepted episodes has been flushed, and just that one counts: 5000 - 1 = 4999
  // remain.
  EXPECT_EQ(status["daily_used"], 1);
  EXPECT_EQ(status["daily_limit"], 5000);
  EXPECT_EQ(status["daily_remaining"], 4999);
  EXPECT_TRUE(status["last_distill"].is_string());

  Json queue = Json::parse(Call("/api/v1/distill/queue").body);
  EXPECT_EQ(queue["count"], 1);
  ASSERT_EQ(queue["queue"].size(), 1u);
  EXPECT_EQ(queue["queue"][0]["category"], "ops");
  EXPECT_EQ(queue["queue"][0]["content"], "Second episode waits in the queue for its batch.");

  Json quota = Json::parse(Call("/api/v1/distill/quota").body);
  // The percentage is already scaled by 100: 1 / 5000 = 0.0002, reported as 0.02.
  EXPECT_EQ(quota, Json::parse(R"({"limit":5000,"near_limit":false,"percent":0.02,
                                   "remaining":4999,"status":"normal","used":1})"));
}

}  // namespace
}  // namespace tamri::api
