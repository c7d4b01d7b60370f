/*
 * Exercises the maintenance routes in process, from request to exact reply, against real
 * forgetting, gap, trigger and tuning objects. An in-memory store and a manual clock stand in for
 * the outside world. Each test gets a fresh fixture, so state carries over between the calls of
 * one test but not between tests.
 */
#include "api/maintenance_api.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "governance/forgetter.h"
#include "selfopt/dashboard.h"
#include "selfopt/gap_detector.h"
#include "selfopt/trigger_manager.h"
#include "selfopt/tuner.h"
#include "store/mem_store.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

using tamri::testing::ServeInProcess;

// Declaration order matters: pass_ is built from store_ and forgetter_, and gaps_ from the address
// of dash_, so those come first. router_ is last and is thus destroyed before the objects its
// handlers point to.
class MaintenanceAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The metrics callback reads dash_ on each call, so a tuning request sees the counters as
    // earlier requests left them.
    RegisterMaintenanceRoutes(router_,
                              MaintenanceDeps{&pass_, &forgetter_, &gaps_, &triggers_, &tuner_,
                                              [this] { return dash_.Metrics(); }});
  }
  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return ServeInProcess(router_, method, path, body);
  }

  ManualClock clock_;
  store::MemLanceClient store_{nullptr, clock_};
  governance::Forgetter forgetter_;
  governance::ForgetPass pass_{store_, nullptr, forgetter_, clock_};
  selfopt::Dashboard dash_;
  // The callback gives each topic the gap type "A", which the gap test looks for in the 201 reply.
  selfopt::GapDetector gaps_{[](const std::string&) { return std::string("A"); }, &dash_, clock_};
  selfopt::TriggerManager triggers_{clock_};
  selfopt::Tuner tuner_{clock_};
  http::Router router_;
};

TEST_F(MaintenanceAPITest, RepliesAndRefusals) {
  // The rows run in order on one fixture. The GET that carries "ephemeral" must still report
  // "default" at 0.015; the POST after it switches to 0.2. Swapping those two would break the
  // first.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;
  } cases[] = {
      {"POST", "/api/v1/gaps/detect", "{\"topic\":1}", 400, "{\"error\":\"invalid body\"}\n"},
      {"POST", "/api/v1/gaps/detect", "{}", 400, "{\"error\":\"topic required\"}\n"},
      {"POST", "/api/v1/gaps/detect", "{\"topic\":\"t\"}", 200,
       "{\"status\":\"tracking\",\"topic\":\"t\"}\n"},
      {"POST", "/api/v1/gaps/close/", "", 400, "{\"error\":\"topic required\"}\n"},
      {"POST", "/api/v1/admin/forgetter/type", "[", 400, "invalid request body\n"},
      {"GET", "/api/v1/admin/forgetter/type", "{\"agent_type\":\"ephemeral\"}", 200,
       "{\"agent_type\":\"default\",\"decay_rate\":0.015}\n"},
      {"POST", "/api/v1/admin/forgetter/type", "{\"agent_type\":\"ephemeral\"}", 200,
       "{\"agent_type\":\"ephemeral\",\"decay_rate\":0.2}\n"},
      {"POST", "/api/v1/triggers/fire", "{\"trigger_id\":\"nope\"}", 404,
       "{\"error\":\"trigger not found\"}\n"},
      {"POST", "/api/v1/admin/triggers/t_gap/stop", "", 404, "404 page not found\n"},
      {"POST", "/api/v1/admin/triggers/t_gap/pause/now", "", 404, "404 page not found\n"},
      {"POST", "/api/v1/admin/triggers/unknown/pause", "", 404,
       "{\"error\":\"trigger not found\"}\n"},
      {"POST", "/api/v1/admin/triggers/t_gap/pause", "", 200,
       "{\"status\":\"paused\",\"trigger_id\":\"t_gap\"}\n"},
      {"POST", "/api/v1/admin/forget", "", 200,
       "{\"forgotten\":0,\"scanned\":0,\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
  }
}

TEST_F(MaintenanceAPITest, GapsOpenAtTheThirdDetectAndCloseOnce) {
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Call("POST", "/api/v1/gaps/detect", R"({"topic":"x"})").status, 200);
  auto opened = Call("POST", "/api/v1/gaps/detect", R"({"topic":"x"})");
  EXPECT_EQ(opened.status, 201);
  EXPECT_EQ(Json::parse(opened.body)["gap"]["type"], "A");
  // A fourth miss on the open gap is back to 200: the gap is announced once.
  EXPECT_EQ(Call("POST", "/api/v1/gaps/detect", R"({"topic":"x"})").status, 200);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Call("POST", "/api/v1/gaps/close/x").body,
              "{\"status\":\"closed\",\"topic\":\"x\"}\n");
  }
  // Closing a topic that was never seen must not create a gap, so the list below still holds one
  // entry.
  Call("POST", "/api/v1/gaps/close/unknown");
  Json list = Json::parse(Call("GET", "/api/v1/gaps").body);
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["open"], 0);
  // Two closes of "x" and one of an unknown topic count as a single closed gap.
  EXPECT_EQ(dash_.Counters().closed_gaps, 1);
}

TEST_F(MaintenanceAPITest, TuningRunsUntilNothingChanges) {
  Json first = Json::parse(Call("POST", "/api/v1/tuning/run").body);
  EXPECT_EQ(first["status"], "tuned");
  EXPECT_EQ(first["count"], 2);
  // Together with the first run this makes five; the sixth, checked next, finds nothing left to
  // change.
  for (int i = 0; i < 4; ++i) Call("POST", "/api/v1/tuning/run");
  EXPECT_EQ(Call("POST", "/api/v1/tuning/run").body, "{\"status\":\"no_changes_needed\"}\n");
  Json status = Json::parse(Call("GET", "/api/v1/tuning/status").body);
  EXPECT_EQ(status["config"]["diversity"], 1);
  EXPECT_EQ(status["config"]["gap_threshold"], 2);
  // The first run made two changes, so the four runs after it added the other four entries. The
  // run without changes left no entry.
  EXPECT_EQ(status["history"].size(), 6u);
  Json analytics = Json::parse(Call("GET", "/api/v1/tuning/analytics").body);
  EXPECT_EQ(analytics["suggestions"].size(), 2u);
}

}  // namespace
}  // namespace tamri::api
