// Consolidation from outside: tamrid with tamri-sidecar clusters the sidecar's memories; tamrid
// without a sidecar merges only true near-duplicates; model-guided consolidation against the
// local model server replaces the older of two memories.
#include <gtest/gtest.h>

#include <set>

#include "common/json.h"
#include "ipc/socket.h"
#include "retrieval/embedder.h"
#include "store/sidecar_protocol.h"
#include "store/sqlite_store.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Service;
using testing::SidecarProcess;
using namespace std::chrono_literals;
using Models = testing::LocalModels;

// Each test seeds memories, starts a real tamrid over them, asks an admin or consolidation
// endpoint to do its work, and compares the reported counts with the deletion audit. The tests
// differ in where the seeds live: one sends embedded rows to a running sidecar over its socket,
// the others write a SQLite file directly before the service opens it. Seeding has to finish
// before the service starts, and the SQLite store used for it is closed by its enclosing block
// first. The last test also stops the service and reopens the file, to check the surviving text as
// well as the counts.
store::MemoryRecord Mem(const std::string& id, const std::string& ns, const std::string& content) {
  store::MemoryRecord m;
  m.id = id;
  m.ns = ns;
  m.content = content;
  m.category = store::kCategoryDistilled;
  m.tier = store::kTierNormal;
  m.quality_score = 0.8;
  return m;
}

// The deletion audit: deleted id -> reason.
std::map<std::string, std::string> Audit(Service& svc) {
  auto r = svc.client().Get("/api/v1/admin/audit", Service::Auth());
  EXPECT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::string> out;
  const Json body = Json::parse(r.body);
  // Keyed by id, so callers can compare the whole map and an unexpected deletion fails as surely
  // as a missing one. Two entries for one id would collapse into the later.
  for (const auto& e : body["audit_logs"]) out[e["original_id"]] = e["reason"];
  return out;
}

TEST(Consolidation, SidecarFindsThePlantedTopics) {
  ASSERT_TRUE(Models::Get().up());
  // Declared before the service, so it is destroyed after it and the service never outlives its
  // storage peer.
  auto sidecar = SidecarProcess::Start();
  ASSERT_NE(sidecar, nullptr);
  // Three topics of near-identical memories and unrelated ones, embedded by the model server and
  // stored in the sidecar as the sidecar store would store them.
  const std::vector<std::vector<std::string>> topics = {
      {"The payment service timed out because the database connection pool was exhausted",
       "Payment service timeouts came from an exhausted database connection pool",
       "The database connection pool was exhausted, so the payment service timed out",
       "Payment service timed out: database connection pool exhausted again",
       "An exhausted database connection pool made the payment service time out"},
      {"Alice prefers dark mode and a large font in the code editor",
       "In the code editor Alice prefers dark mode with a large font",
       "Alice likes dark mode and large fonts in her code editor",
       "Dark mode and a large font are what Alice prefers in the code editor",
       "Alice prefers the code editor in dark mode with a large font"},
      {"用户每天早上七点去公园跑步五公里", "用户每天早上七点在公园跑步五公里",
       "每天早上七点用户去公园跑五公里", "用户早上七点去公园跑步，每天五公里",
       "用户每天七点早上去公园跑步五公里"},
  };
  // These share no subject with the topics or with each other, so each should stay outside every
  // cluster.
  const std::vector<std::string> noise = {
      "Quarterly tax filings are due on the fifteenth of April",
      "The greenhouse tomatoes need watering twice per week in summer",
      "Kubernetes upgrade to version 1.29 is scheduled for the staging cluster",
      "火星探测器传回了新的地质照片"};
  auto embedder = retrieval::Embedder::NewEmbedder(Models::Get().url("/v1/embeddings"));
  Json rows = Json::array();
  int n = 0;
  auto add = [&](const std::string& text) {
    // A failed assertion here leaves only the lambda, not the test: that text is skipped and the
    // later counts fall short. The id counter advances after the check, so ids stay consecutive.
    auto v = embedder->EncodeSingle(text);
    ASSERT_TRUE(v.ok()) << v.message();
    store::MemoryRecord m = Mem("mem_" + std::to_string(n++), "team-main", text);
    m.vector = *v;
    rows.push_back(store::sidecar_protocol::MemoryRow(m));
  };
  for (const auto& t : topics) {
    for (const auto& text : t) add(text);
  }
  for (const auto& text : noise) add(text);
  // The rows travel as a JSON string inside the request, not as a nested array. Success is then
  // checked twice: once for the call itself and once for the status the sidecar reports.
  auto inserted =
      ipc::Call(sidecar->socket(),
                Json{{"type", "lancedb_insert"}, {"table", "memories"}, {"records", rows.dump()}},
                ipc::CallOptions{});
  ASSERT_TRUE(inserted.ok()) << inserted.message();
  ASSERT_EQ((*inserted)["status"], "ok") << inserted->dump();

  Service::Options o;
  o.env["STORAGE_BACKEND"] = "lancedb";
  // Both socket settings name the one sidecar that already holds the seeded rows.
  o.env["LANCEDB_SOCKET"] = sidecar->socket();
  o.env["TAMRI_IPC_SOCKET"] = sidecar->socket();
  o.env["VLLM_ENDPOINT"] = Models::Get().url("/v1/embeddings");
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);
  auto r = svc->client().Get("/api/v1/admin/consolidate", Service::Auth());
  ASSERT_EQ(r.status, 200) << r.body;
  Json report = Json::parse(r.body);
  // The 15 topic texts should form one cluster per topic, which leaves the 4 unrelated texts as
  // noise.
  EXPECT_EQ(report["clusters_found"], 3) << r.body;
  EXPECT_EQ(report["noise_points"], static_cast<int>(noise.size())) << r.body;
  EXPECT_EQ(report["merged"], 0);
  ASSERT_TRUE(report["patterns"].is_array());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rates that follow may vary.
  EXPECT_EQ(report["patterns"][0].get<std::string>().rfind("decay_rates=map[distilled:", 0), 0u)
      << r.body;
  EXPECT_TRUE(Audit(*svc).empty());  // clustering deletes nothing
  // 3 topics of 5 texts plus 4 noise texts make 19.
  EXPECT_TRUE(sidecar->process().WaitForStderr("consolidation \"cluster_only\": 19 memories"));
}

TEST(Consolidation, WithoutSidecarOnlyTrueNearDuplicatesMerge) {
  testing::TempDir dir;
  const std::string db = dir.Join("tamri.db");
  struct Pair {
    // When a merge is expected, `kept` must survive and `other` must be deleted; otherwise both
    // must stay.
    std::string kept, other;
    bool merge;
  };
  // The refused pairs are close in wording but not in meaning: a different node number, an added
  // negation, another weekday. "GPU" shows that being contained in the longer text is not enough,
  // although the second pair merges after losing only "The" and "yesterday".
  const std::vector<Pair> pairs = {
      {"Alice prefers dark mode in the editor.", "alice prefers dark mode in editor", true},
      {"The GPU driver crashed on node 3 yesterday", "GPU driver crashed on node 3", true},
      {"用户喜欢深色模式。", "用户喜欢深色模式", true},
      {"GPU driver crashed on node 3", "GPU", false},
      {"GPU driver crashed on node 3", "GPU driver crashed on node 4", false},
      {"the billing backup runs nightly on server alpha",
       "the billing backup does not run nightly on server alpha", false},
      {"服务器在周一宕机", "服务器在周二宕机", false},
      {"我喜欢猫", "我不喜欢猫", false},
  };
  {
    auto s = store::SQLiteClient::Open(db, SystemClock::Get(), nullptr);
    ASSERT_TRUE(s.ok()) << s.message();
    for (size_t i = 0; i < pairs.size(); ++i) {
      // Each pair needs its own namespace because texts repeat across pairs: k3, k4 and o1 are all
      // "GPU driver crashed on node 3" and could otherwise merge with one another.
      const std::string ns = "pair" + std::to_string(i) + "-main";
      ASSERT_TRUE((*s)->InsertMemory(Mem("k" + std::to_string(i), ns, pairs[i].kept)).ok());
      ASSERT_TRUE((*s)->InsertMemory(Mem("o" + std::to_string(i), ns, pairs[i].other)).ok());
    }
    // The same text in another namespace is another agent's memory.
    ASSERT_TRUE((*s)->InsertMemory(Mem("x0", "elsewhere-main", pairs[0].kept)).ok());
  }
  Service::Options o;
  o.env["STORAGE_BACKEND"] = "sqlite";
  o.env["SQLITE_PATH"] = db;
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);
  auto r = svc->client().Get("/api/v1/admin/consolidate?task=full", Service::Auth());
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::string> want;
  // The first three pairs merge, giving o0 -> merged_into_k0 and so on, and a merged count of 3.
  // x0 is left out, so its deletion would fail the audit comparison.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].merge) want["o" + std::to_string(i)] = "merged_into_k" + std::to_string(i);
  }
  EXPECT_EQ(Json::parse(r.body)["merged"], static_cast<int>(want.size())) << r.body;
  EXPECT_EQ(Audit(*svc), want);
}

TEST(Consolidation, ModelGuidedReplacesTheOlderMemory) {
  ASSERT_TRUE(Models::Get().up());
  testing::TempDir dir;
  const std::string db = dir.Join("tamri.db");
  {
    ManualClock clock;
    auto s = store::SQLiteClient::Open(db, clock, nullptr);
    ASSERT_TRUE(s.ok()) << s.message();
    // Moves the clock for all inserts that follow, until the next call. The parsed time is
    // dereferenced unchecked, so the literal must be valid RFC 3339.
    auto at = [&](const char* t) { clock.Set(*ParseRFC3339(t)); };
    // Newer memories are stored first, so list order alone would pick the wrong target.
    at("2026-03-01T00:00:00Z");
    // Says the user no longer lives where old-home says they do, so the two conflict and the older
    // must go.
    ASSERT_TRUE((*s)->InsertMemory(Mem("new-home", "ops-main", "用户不再住在北京的朝阳区了")).ok());
    // Adds a theme to what old-editor says without contradicting it, so the older memory should be
    // updated rather than deleted.
    ASSERT_TRUE((*s)->InsertMemory(Mem("new-editor", "ops-main",
                                       "Alice uses Vim with the Dracula theme for Go code"))
                    .ok());
    at("2025-01-01T00:00:00Z");
    ASSERT_TRUE((*s)->InsertMemory(Mem("old-home", "ops-main", "用户住在北京的朝阳区")).ok());
    ASSERT_TRUE(
        (*s)->InsertMemory(Mem("old-editor", "ops-main", "Alice uses Vim for Go code")).ok());
    // Unrelated to the other four; it must come through unchanged.
    ASSERT_TRUE(
        (*s)->InsertMemory(Mem("hobby", "ops-main", "The team lunch is on Thursdays at noon"))
            .ok());
  }
  Service::Options o;
  o.env["STORAGE_BACKEND"] = "sqlite";
  o.env["SQLITE_PATH"] = db;
  o.env["LLM_ENDPOINT"] = Models::Get().url("/v1/chat/completions");
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->client().Get("/api/v1/consolidate/memory", Service::Auth()).status, 405);
  // The limit is far above the five stored memories, and the request must still succeed.
  auto r = svc->client().Post("/api/v1/consolidate/memory",
                              Json{{"namespace", "ops-main"}, {"limit", 100000}}.dump(),
                              Service::Auth());
  ASSERT_EQ(r.status, 200) << r.body;
  Json counts = Json::parse(r.body);
  EXPECT_EQ(counts["deleted"], 1) << r.body;
  EXPECT_EQ(counts["updated"], 1) << r.body;
  // The total counts memories before the deletion: 5 are considered and 4 remain.
  EXPECT_EQ(counts["total_memories"], 5) << r.body;
  // Only the deletion is audited; the update of old-editor leaves no entry.
  EXPECT_EQ(Audit(*svc),
            (std::map<std::string, std::string>{{"old-home", "consolidate: conflict"}}));
  // The service is stopped before the file is reopened, so the checks below read what it left on
  // disk.
  svc->Stop();

  auto s = store::SQLiteClient::Open(db, SystemClock::Get(), nullptr);
  ASSERT_TRUE(s.ok());
  // A zero vector favours no memory, so the search serves as a listing. The limit of 10 leaves
  // room for all five, so a memory that was wrongly kept would show.
  auto left = (*s)->Search("memories", std::vector<float>(store::kVectorDim, 0.0f), 10, "ops-main");
  ASSERT_TRUE(left.ok());
  std::map<std::string, std::string> contents;
  for (const auto& m : *left) contents[m.id] = m.content;
  // The size is checked before the lookups because indexing the map inserts an empty entry for a
  // missing id.
  EXPECT_EQ(contents.size(), 4u);
  EXPECT_EQ(contents["new-home"], "用户不再住在北京的朝阳区了");
  EXPECT_EQ(contents["new-editor"], "Alice uses Vim with the Dracula theme for Go code");
  // Only the added detail is required, since the exact wording of the updated text comes from the
  // model.
  EXPECT_NE(contents["old-editor"].find("Dracula"), std::string::npos) << contents["old-editor"];
  EXPECT_EQ(contents["hobby"], "The team lunch is on Thursdays at noon");
}

}  // namespace
}  // namespace tamri
