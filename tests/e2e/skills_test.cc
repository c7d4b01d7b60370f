// Skills and the world model in a running service with Redis and the local model server: skills
// registered and tried, a well-recalled memory crystallised through the model and executed with
// its memory in the prompt, and what survives a restart (skills, through Redis) and what does not
// (additions to the world model).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/json.h"
#include "store/sqlite_store.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Service;
using Models = testing::LocalModels;

constexpr const char* kMemoryId = "mem_gpu_restart";
constexpr const char* kMemoryText = "Restart the GPU node with systemctl after driver updates";

class SkillsJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start";
    redis_ = testing::RedisServer::Start();
    ASSERT_NE(redis_, nullptr);
    // A memory agents recalled often and rated well, already in the store the service opens.
    auto store = store::SQLiteClient::Open(db_path());
    ASSERT_TRUE(store.ok()) << store.message();
    store::MemoryRecord m;
    m.id = kMemoryId;
    m.agent_id = "ops";
    m.ns = "ops-main";
    m.content = kMemoryText;
    m.category = "config";
    m.quality_score = 0.9;
    m.vector = std::vector<float>(store::kVectorDim, 0.0f);
    m.vector[0] = 1;
    ASSERT_TRUE((*store)->InsertMemory(m).ok());
    for (int i = 0; i < 6; ++i) (*store)->IncrementUseful(kMemoryId);
  }

  std::string db_path() const { return dir_.Join("tamri.db"); }

  void StartService() {
    Service::Options o;
    o.env["STORAGE_BACKEND"] = "sqlite";
    o.env["SQLITE_PATH"] = db_path();
    o.env["REDIS_ADDR"] = redis_->addr();
    o.env["VLLM_ENDPOINT"] = Models::Get().url("/v1/embeddings");
    o.env["LLM_API_ENDPOINT"] = Models::Get().url("/v1/chat/completions");
    svc_ = Service::Start(o);
    ASSERT_NE(svc_, nullptr);
  }

  Json Call(const std::string& method, const std::string& path, int want,
            const std::string& body = "") {
    auto r = svc_->client().Do(method, path, body, Service::Auth());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::RedisServer> redis_;
  std::unique_ptr<Service> svc_;
};

TEST_F(SkillsJourney, RegisterTryCrystalliseExecuteAndRestart) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_EQ(Call("GET", "/api/v1/skills/stats", 200), (Json{{"active", 0},
                                                            {"persisted", true},
                                                            {"probation", 0},
                                                            {"redis_connected", true},
                                                            {"retired", 0},
                                                            {"total", 0}}));

  // Registered, then tried three times with success: active.
  Json s =
      Call("POST", "/api/v1/skills", 200,
           R"({"name":"deploy","prompt_template":"Deploy {service}","linked_entities":["CI"]})");
  EXPECT_EQ(s["status"], "probation");
  for (int i = 0; i < 3; ++i)
    s = Call("POST", "/api/v1/skills/deploy/trial", 200, R"({"success":true})");
  EXPECT_EQ(s["alpha"], 4);
  EXPECT_EQ(s["eta"], 0.8);
  EXPECT_EQ(s["status"], "active");

  // Bad requests change nothing.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  } bad[] = {
      {"POST", "/api/v1/skills/deploy/trial", "{}", 400, "success required"},
      {"POST", "/api/v1/skills/deploy/trial", "not json", 400, "invalid body"},
      {"POST", "/api/v1/skills/deploy/trial", R"({"success":"yes"})", 400, nullptr},
      {"POST", "/api/v1/skills/stats/trial", R"({"success":true})", 400, nullptr},
      {"POST", "/api/v1/skills", R"({"name":"a/b"})", 400, nullptr},
      {"POST", "/api/v1/skills", R"({"prompt_template":"x"})", 400, "name required"},
      {"POST", "/api/v1/skills", "[1]", 400, nullptr},
      {"GET", "/api/v1/skills/nope", "", 404, "skill not found: nope"},
      {"DELETE", "/api/v1/skills/nope", "", 404, "skill not found: nope"},
      {"POST", "/api/v1/skills/nope/execute", "", 404, "skill not found: nope"},
      {"GET", "/api/v1/crystallize/memory/mem_gpu_restart", "", 405, "POST required"},
      {"POST", "/api/v1/crystallize/memory/unknown", "", 404,
       "memory not found or not a candidate"},
  };
  for (const auto& b : bad) {
    Json e = Call(b.method, b.path, b.status, b.body);
    if (b.error != nullptr) {
      EXPECT_EQ(e["error"], b.error) << b.path;
    }
  }
  EXPECT_EQ(Call("GET", "/api/v1/skills/deploy", 200)["trials"], 3);

  // The well-recalled memory is a candidate until it becomes a skill through the model.
  Json cands = Call("GET", "/api/v1/crystallize/candidates", 200);
  ASSERT_EQ(cands["count"], 1);
  EXPECT_EQ(cands["candidates"][0]["id"], kMemoryId);
  Json made = Call("POST", std::string("/api/v1/crystallize/memory/") + kMemoryId, 200);
  const std::string name = made["name"].get<std::string>();
  EXPECT_NE(made["prompt_template"].get<std::string>().find("{context}"), std::string::npos)
      << made.dump();
  EXPECT_EQ(made["linked_memory_ids"], Json::array({kMemoryId}));
  EXPECT_EQ(Call("GET", "/api/v1/crystallize/candidates", 200)["count"], 0);

  Json run = Call("POST", "/api/v1/skills/" + name + "/execute", 200);
  const std::string prompt = run["enriched_prompt"].get<std::string>();
  EXPECT_NE(prompt.find(std::string("## 关联记忆\n- [config] ") + kMemoryText), std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("{context}"), std::string::npos);
  ASSERT_EQ(run["linked_memories"].size(), 1u);
  EXPECT_EQ(run["linked_memories"][0]["id"], kMemoryId);

  // The world model grows at run time.
  Json world = Call("GET", "/api/v1/l3/worldmodel", 200);
  const size_t rules = world["implicit_rules"].size();
  for (int i = 0; i < 2; ++i) Call("POST", "/api/v1/l3/worldmodel", 200, R"({"add_rules":["x"]})");
  world = Call("GET", "/api/v1/l3/worldmodel", 200);
  ASSERT_EQ(world["implicit_rules"].size(), rules + 2);
  EXPECT_EQ(world["implicit_rules"].back(), "x");
  EXPECT_EQ(Call("POST", "/api/v1/l3/worldmodel", 400, "nope")["error"], "invalid body");
  EXPECT_EQ(svc_->client().Do("PUT", "/api/v1/l3/worldmodel", "", Service::Auth()).status, 404);

  // The scheduler's first tick runs the consolidation jobs, each counted as a trial of
  // "auto_distill".
  Json auto_distill;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(500))) {  // poll with a deadline
    auto r = svc_->client().Do("GET", "/api/v1/skills/auto_distill", "", Service::Auth());
    if (r.status == 200) {
      auto_distill = Json::parse(r.body);
      break;
    }
  }
  ASSERT_TRUE(auto_distill.is_object()) << "no consolidation run was counted";
  EXPECT_GE(auto_distill["trials"], 1);

  // After a restart the skills come back from Redis; the world model is the built-in one again.
  ASSERT_EQ(svc_->Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(StartService());
  Json again = Call("GET", "/api/v1/skills/deploy", 200);
  EXPECT_EQ(again["alpha"], 4);
  EXPECT_EQ(again["status"], "active");
  EXPECT_EQ(again["prompt_template"], "Deploy {service}");
  EXPECT_EQ(Call("GET", "/api/v1/skills/" + name, 200)["linked_memory_ids"],
            Json::array({kMemoryId}));
  Json list = Call("GET", "/api/v1/skills", 200);
  EXPECT_GE(list["count"], 3);  // with "auto_distill", which may have run again
  EXPECT_EQ(list["count"], list["skills"].size());
  EXPECT_EQ(Call("GET", "/api/v1/skills/bayes", 200), list["skills"]);
  EXPECT_EQ(Call("GET", "/api/v1/l3/worldmodel", 200)["implicit_rules"].size(), rules);
}

}  // namespace
}  // namespace tamri
