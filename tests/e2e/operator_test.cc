// The operator's road against the running service: commit and distil memories, back up, change
// and delete, restore, and have a damaged backup refused; on the SQLite store and in memory, with
// the graph in SQLite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Service;
using namespace std::chrono_literals;
using Models = testing::LocalModels;

constexpr const char* kNs = "ops-main";

class OperatorRoad : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start";
    Service::Options o;
    o.env["STORAGE_BACKEND"] = GetParam();
    o.env["VLLM_ENDPOINT"] = Models::Get().url() + "/v1/embeddings";
    o.env["RERANK_ENDPOINT"] = Models::Get().url() + "/v1/rerank";
    svc_ = Service::Start(o);
    ASSERT_NE(svc_, nullptr);
  }

  // Each request names a fresh agent, so polling never meets the per-agent rate limit.
  testing::TestClient::Headers Headers() const {
    auto h = Service::Auth();
    h.emplace_back("Content-Type", "application/json");
    return h;
  }
  std::pair<int, Json> Call(const std::string& method, const std::string& path,
                            const Json& body = nullptr) {
    auto r = svc_->client().Do(method, path, body.is_null() ? "" : body.dump(), Headers(), 60s);
    return {r.status, Json::parse(r.body, nullptr, false)};
  }

  // The memories of the namespace by id (id → content).
  std::map<std::string, std::string> Memories() {
    auto [status, body] = Call("GET", std::string("/api/v1/memories?limit=1000&namespace=") + kNs);
    EXPECT_EQ(status, 200);
    std::map<std::string, std::string> out;
    for (const auto& m : body["memories"]) out[m["id"]] = m["content"];
    return out;
  }
  // Commits `texts` and waits until each is a distilled memory; returns text → id. The engine
  // distils a lone episode at once and then waits for a full batch (or minutes): unrelated notes
  // are committed until the batch with `texts` in it has been distilled.
  std::map<std::string, std::string> CommitAndDistil(const std::vector<std::string>& texts) {
    for (const auto& t : texts) Commit(t);
    std::map<std::string, std::string> ids;
    for (int round = 0; round < 200; ++round) {
      ids.clear();
      for (const auto& [id, content] : Memories()) {
        if (std::find(texts.begin(), texts.end(), content) != texts.end()) ids[content] = id;
      }
      if (ids.size() == texts.size()) break;
      if (round % 10 == 0) {
        const std::string n = std::to_string(++fillers_);
        Commit("filler" + n + " quartz" + n + " meadow" + n + " lantern" + n);
      }
      std::this_thread::sleep_for(50ms);  // the flush runs in the background
    }
    EXPECT_EQ(ids.size(), texts.size()) << "not every episode was distilled";
    return ids;
  }
  void Commit(const std::string& text) {
    EXPECT_EQ(
        Call("POST", "/api/v1/commit", {{"agent_id", "ops"}, {"namespace", kNs}, {"content", text}})
            .first,
        201);
  }
  // Everything the restore must bring back exactly.
  Json State(const std::string& corrected_id) {
    Json s;
    s["memories"] = Memories();
    s["versions"] = Call("GET", "/api/v1/memory/" + corrected_id + "/versions").second;
    s["audit"] = Call("GET", "/api/v1/admin/audit").second;
    s["graph"] = Call("GET", "/api/v1/graph/export").second;
    return s;
  }
  std::vector<std::string> RecallIds(const std::string& query) {
    auto [status, body] = Call("POST", "/api/v1/recall", {{"query", query}, {"namespace", kNs}});
    EXPECT_EQ(status, 200);
    std::vector<std::string> out;
    for (const auto& r : body["results"]) out.push_back(r["id"]);
    return out;
  }

  std::unique_ptr<Service> svc_;
  int fillers_ = 0;
};

TEST_P(OperatorRoad, BackupChangeRestoreAndRefuseADamagedCopy) {
  auto ids = CommitAndDistil({"the build box uses gpu driver version 550",
                              "deploys run from the release branch every friday",
                              "the staging database lives on host pg-stage-2"});
  ASSERT_EQ(ids.size(), 3u);
  const std::string gpu = ids["the build box uses gpu driver version 550"];
  const std::string deploy = ids["deploys run from the release branch every friday"];
  const std::string db = ids["the staging database lives on host pg-stage-2"];
  ASSERT_EQ(Call("POST", "/api/v1/feedback/correct",
                 {{"memory_id", gpu}, {"new_content", "the build box uses gpu driver 555"}})
                .first,
            200);
  ASSERT_EQ(Call("DELETE", "/api/v1/distilled/" + db).first, 200);
  ASSERT_EQ(Call("POST", "/api/v1/graph/edge",
                 {{"from", "gpu"}, {"to", "driver"}, {"relation", "uses"}, {"namespace", kNs}})
                .first,
            200);
  const Json before = State(gpu);
  ASSERT_TRUE(before["memories"].contains(gpu) && !before["memories"].contains(db));
  ASSERT_EQ(before["audit"]["count"], 1);

  auto [bstatus, backup] = Call("POST", "/api/v1/admin/backup");
  ASSERT_EQ(bstatus, 200) << backup;
  const std::string name = backup["timestamp"];
  EXPECT_EQ(backup["status"], "ok");
  EXPECT_EQ(backup["path"], svc_->dir().Join("backups/" + name));

  // Changes after the backup: a correction, a deletion, a new memory, a new edge.
  ASSERT_EQ(Call("POST", "/api/v1/feedback/correct",
                 {{"memory_id", gpu}, {"new_content", "the build box uses gpu driver 560"}})
                .first,
            200);
  ASSERT_EQ(Call("DELETE", "/api/v1/distilled/" + deploy).first, 200);
  ASSERT_EQ(CommitAndDistil({"the office coffee machine is broken again"}).size(), 1u);
  ASSERT_EQ(Call("POST", "/api/v1/graph/edge",
                 {{"from", "gpu"}, {"to", "fan"}, {"relation", "has"}, {"namespace", kNs}})
                .first,
            200);
  ASSERT_TRUE(RecallIds("friday release branch deploys").empty() ||
              RecallIds("friday release branch deploys")[0] != deploy);

  auto [rstatus, restored] = Call("POST", "/api/v1/admin/restore", {{"timestamp", name}});
  ASSERT_EQ(rstatus, 200) << restored;
  EXPECT_EQ(restored["restored"], name);
  EXPECT_EQ(restored["status"], "ok");
  EXPECT_EQ(State(gpu), before);
  const auto found = RecallIds("friday release branch deploys");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], deploy);

  // A copy with flipped bytes is refused and the live data stays as it is.
  auto [b2status, second] = Call("POST", "/api/v1/admin/backup");
  ASSERT_EQ(b2status, 200) << second;
  const std::string file = GetParam() == "sqlite" ? "/orvelandrix.db" : "/memories.json";
  const std::string path = second["path"].get<std::string>() + file;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 64u);
  for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 16; ++i) bytes[i] ^= 0x21;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(Call("DELETE", "/api/v1/distilled/" + deploy).first, 200);
  const Json live = State(gpu);
  auto [bad_status, bad] =
      Call("POST", "/api/v1/admin/restore", {{"timestamp", second["timestamp"]}});
  EXPECT_EQ(bad_status, 422) << bad;
  EXPECT_EQ(bad["error"], "backup rejected: " + file.substr(1) + ": checksum mismatch");
  EXPECT_EQ(State(gpu), live);

  // Names that are no backup folder.
  for (const std::string n : {"../x", ".", "..", "a/b"}) {
    auto [status, body] = Call("POST", "/api/v1/admin/restore", {{"timestamp", n}});
    EXPECT_EQ(status, 404) << n;
    EXPECT_EQ(body["error"], "backup not found: " + n);
  }
  auto [lstatus, list] = Call("GET", "/api/v1/admin/backups");
  EXPECT_EQ(lstatus, 200);
  EXPECT_EQ(list["count"], 3);  // two taken here and the one taken before the restore
}

INSTANTIATE_TEST_SUITE_P(Stores, OperatorRoad, ::testing::Values("sqlite", "memory"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tamri
