// The road of one commit through distillation, against the running service: with the local model
// server as the language model a commit becomes distilled memories that recall finds, with its
// entities in the graph; without a reachable model it becomes one raw fact.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "common/json.h"
#include "distill/canned_http_server_test.h"
#include "http/client.h"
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
      "We decided to move the Redis cache to the new GPU4090 nodes next week.\n"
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
    nodes = Post("/api/v1/graph/query",
                 Json{{"namespace", ns_}, {"match", Json{{"label", "Kafka"}}}}, 200);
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

// The language model behind a pause: each call waits, then goes to the local model server.
class SlowModel {
 public:
  explicit SlowModel(std::chrono::milliseconds delay)
      : server_([delay](const distill::testing::ReceivedRequest& req) {
          std::this_thread::sleep_for(delay);  // the slow peer itself
          http::HttpClient client;
          auto r = client.PostJSON(Models::Get().url("/v1/chat/completions"), req.body, 30s);
          return r.ok() ? r->body : std::string("{}");
        }) {}
  std::string url() const { return server_.url(); }

 private:
  distill::testing::CannedHttpServer server_;
};

// An episode of its own words, so that no episode or fact is a near duplicate of another.
std::string RestartEpisode(int i) {
  static const char* const kTeams[] = {"falcon", "otter", "maple", "cobalt", "quartz",
                                       "willow", "ember", "delta", "harbor", "summit"};
  static const char* const kThings[] = {"billing", "search", "ledger", "gateway", "mailer"};
  return fmt::format(
      "The {} crew shipped release {} of the {} {} service after audit round {}; the rollout "
      "checklist number {} passed.",
      kTeams[i % 10], 100 + 7 * i, kThings[i % 5], kTeams[(i / 10 + 3 * i) % 10], i * 13 + 5,
      i * 31 + 2);
}

// Episodes (of `ids`) with at least one memory derived from them, and the count of memories
// whose (episode, content) pair occurs more than once, read beside the running service.
std::pair<int, int> DerivedCounts(const std::string& db_path, const std::vector<std::string>& ids) {
  sqlite3* db = nullptr;
  std::pair<int, int> out{0, 0};
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM memories WHERE derived_from=?", -1, &st,
                         nullptr) == SQLITE_OK) {
    for (const auto& id : ids) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) > 0) ++out.first;
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT COALESCE(SUM(n), 0) FROM (SELECT COUNT(*) AS n FROM memories "
                         "GROUP BY derived_from, content HAVING COUNT(*) > 1)",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    out.second = static_cast<int>(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Episodes accepted while the model is slow survive a stop (graceful or killed): after the next
// start every one of them is distilled, and none twice.
class DistillRestart : public ::testing::TestWithParam<int> {};

TEST_P(DistillRestart, EveryAcceptedEpisodeIsDistilledExactlyOnce) {
  ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start";
  testing::TempDir data;
  const std::string db = data.Join("tamri.db");
  SlowModel slow(150ms);
  auto start = [&](const std::string& llm) {
    Service::Options o;
    o.env["STORAGE_BACKEND"] = "sqlite";
    o.env["SQLITE_PATH"] = db;
    o.env["VLLM_ENDPOINT"] = Models::Get().url("/v1/embeddings");
    o.env["RERANK_ENDPOINT"] = Models::Get().url("/v1/rerank");
    o.env["LLM_ENDPOINT"] = llm;
    return Service::Start(o);
  };
  auto svc = start(slow.url());
  ASSERT_NE(svc, nullptr);
  std::vector<std::string> episodes;
  for (int i = 0; i < 50; ++i) {
    Json body{{"agent_id", "restart-agent"},
              {"namespace", "restart-main"},
              {"content", RestartEpisode(i)}};
    auto r = svc->client().Post("/api/v1/commit", body.dump(), Service::Auth());
    ASSERT_EQ(r.status, 201) << i << ": " << r.body;
    episodes.push_back(Json::parse(r.body).value("episode_id", ""));
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  svc->process().Signal(GetParam());
  auto status = svc->process().Wait(30s);
  ASSERT_TRUE(status.has_value()) << "tamrid did not stop";
  if (GetParam() == SIGTERM) {
    EXPECT_EQ(*status, 0);
    // The flushes in hand finish within the grace period of the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 7s);
  }
  svc.reset();
  // A clean stop leaves the vector index beside the database for the next starts; a killed
  // process that never stopped cleanly leaves none (the next start reads the rows).
  EXPECT_EQ(std::filesystem::exists(db + ".index"), GetParam() == SIGTERM);
  const int before = DerivedCounts(db, episodes).first;
  ASSERT_LT(before, 50) << "everything was distilled before the stop: the restart proves nothing";

  svc = start(Models::Get().url("/v1/chat/completions"));
  ASSERT_NE(svc, nullptr);
  std::pair<int, int> counts;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    counts = DerivedCounts(db, episodes);
    if (counts.first == 50) break;
    std::this_thread::sleep_for(100ms);  // distillation runs in the background
  }
  EXPECT_EQ(counts.first, 50) << before << " were distilled before the stop";
  EXPECT_TRUE(svc->process().WaitForStderr("[distill] resuming"));
  EXPECT_EQ(counts.second, 0) << "memories stored twice";
  // The memories distilled after the restart were logged against the snapshot, which stays.
  EXPECT_EQ(std::filesystem::exists(db + ".index"), GetParam() == SIGTERM);
  if (GetParam() == SIGTERM) EXPECT_TRUE(svc->process().WaitForStderr("向量索引从快照载入"));
  Json queue =
      Json::parse(svc->client().Get("/api/v1/distill/queue", Service::Auth()).body, nullptr, false);
  EXPECT_EQ(queue.value("count", -1), 0) << queue.dump();
}

INSTANTIATE_TEST_SUITE_P(Stops, DistillRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGKILL");
                         });

}  // namespace
}  // namespace tamri
