// The agent interfaces of a running service with the local model server: the MCP endpoint and
// the OpenAPI document driven by clients nobody here wrote (Node: the official MCP SDK and an
// OpenAPI validator), explained recall over distilled memories, and the latency histograms.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/json.h"
#include "retrieval/recall_pipeline.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Process;
using testing::Service;
using namespace std::chrono_literals;
using Models = testing::LocalModels;

const std::string kNodeDir = std::string(TAMRI_SOURCE_DIR) + "/tests/e2e/mcp_sdk";

class AgentInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start";
    Service::Options o;
    o.env["STORAGE_BACKEND"] = "sqlite";
    o.env["VLLM_ENDPOINT"] = Models::Get().url("/v1/embeddings");
    o.env["RERANK_ENDPOINT"] = Models::Get().url("/v1/rerank");
    o.env["LLM_ENDPOINT"] = Models::Get().url("/v1/chat/completions");
    svc_ = Service::Start(o);
    ASSERT_NE(svc_, nullptr);
  }

  http::ClientResponse Recall(const Json& body) {
    // A fresh caller each time: the polls below would use up one agent's rate limit.
    return svc_->client().Post("/api/v1/recall", body.dump(), Service::Auth());
  }

  // Runs one of the Node checks against the service; its exit status.
  int RunNode(const std::string& script, std::string& output) {
    Process::Options o;
    o.exe = "node";
    o.args = {kNodeDir + "/" + script};
    o.cwd = kNodeDir;
    o.env = {{"TAMRI_URL", svc_->url()}, {"TAMRI_KEY", Service::kApiKey}};
    auto p = Process::Start(o);
    if (!p) return -1;
    auto status = p->Wait(120s);
    output = p->Stdout() + p->Stderr();
    return status.value_or(-1);
  }

  std::string agent_ = "agent-if-e2e";
  std::unique_ptr<Service> svc_;
};

TEST_F(AgentInterfaces, ClientsNobodyHereWroteAcceptTheService) {
  ASSERT_TRUE(std::filesystem::exists(kNodeDir + "/node_modules"))
      << "the Node checks' packages are missing: run scripts/install-deps.sh";
  for (const char* script : {"openapi.mjs", "journey.mjs"}) {
    std::string output;
    EXPECT_EQ(RunNode(script, output), 0) << script << ":\n" << output;
  }
}

TEST_F(AgentInterfaces, ExplainedRecallTellsHowEachScoreWasMade) {
  const std::string ns = agent_ + "-main";
  for (const char* fact : {"The payment service retries failed webhooks three times.",
                           "The payment service runs on the Frankfurt cluster."}) {
    auto c = svc_->client().Post(
        "/api/v1/commit", Json{{"content", fact}, {"namespace", ns}, {"agent_id", agent_}}.dump(),
        Service::Auth(agent_));
    ASSERT_EQ(c.status, 201) << c.body;
  }
  const Json plain_body{{"query", "payment service"}, {"namespace", ns}};
  Json explain_body = plain_body;
  explain_body["explain"] = true;
  // Distillation runs in the background: poll until the facts answer and nothing changes
  // between a plain recall, an explained one and a second plain one (served from the cache).
  std::string plain, again;
  Json explained, stripped;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    plain = Recall(plain_body).body;
    auto r = Recall(explain_body);
    ASSERT_EQ(r.status, 200) << r.body;
    again = Recall(plain_body).body;
    explained = Json::parse(r.body);
    stripped = explained;
    stripped.erase("explain");
    for (auto& res : stripped["results"]) res.erase("explain");
    if (Json::parse(plain).value("count", 0) >= 1 && stripped == Json::parse(plain) &&
        again == plain) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Without its explanations the answer is the plain one, which stays byte for byte the same.
  ASSERT_GE(Json::parse(plain).value("count", 0), 1) << plain;
  EXPECT_EQ(stripped, Json::parse(plain));
  EXPECT_EQ(again, plain);
  EXPECT_EQ(explained["explain"]["cache"], "bypassed");
  EXPECT_EQ(explained["explain"]["ranker"], "api");
  for (size_t i = 0; i < explained["results"].size(); ++i) {
    const Json& res = explained["results"][i];
    const Json& x = res["explain"];
    EXPECT_EQ(x["source"], "namespace") << res.dump();
    EXPECT_EQ(x["mmr_position"], i + 1) << res.dump();
    EXPECT_EQ(x["ranker"], "api");
    EXPECT_GT(x["vector_similarity"].get<double>(), 0) << res.dump();
    const double relevance = x["rerank_score"].get<double>() +
                             retrieval::kIdentifierWeight * x["identifier_score"].get<double>();
    EXPECT_NEAR(res["score"].get<double>(), 0.3 * x["fused_score"].get<double>() + 0.7 * relevance,
                1e-9);
  }
}

TEST_F(AgentInterfaces, RequestAndModelLatenciesAreObservedByRoutePattern) {
  const auto auth = Service::Auth(agent_);
  ASSERT_EQ(Recall(Json{{"query", "anything at all"}}).status, 200);
  ASSERT_EQ(svc_->client().Get("/api/v1/memory/some-id/versions", auth).status, 200);
  ASSERT_EQ(svc_->client().Get("/api/v1/stats").status, 401);
  svc_->client().Do("BREW", "/api/v1/stats", "", auth);
  const std::string metrics = svc_->client().Get("/metrics").body;
  for (
      const char* line : {
          R"(tamri_http_request_duration_seconds_count{method="POST",route="/api/v1/recall",status="2xx"} 1)",
          R"(tamri_http_request_duration_seconds_count{method="GET",route="/api/v1/memory/",status="2xx"} 1)",
          R"(tamri_http_request_duration_seconds_count{method="GET",route="/api/v1/stats",status="4xx"} 1)",
          R"(tamri_http_request_duration_seconds_count{method="other",route="/api/v1/stats",status=")",
          R"(tamri_model_call_duration_seconds_count{call="embed"} )",
          R"(tamri_store_search_duration_seconds_count )",
      }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  EXPECT_EQ(metrics.find("some-id"), std::string::npos) << "a raw path became a label";
}

}  // namespace
}  // namespace tamri
