// The memory road with STORAGE_BACKEND=lancedb: tamrid, tamri-sidecar and the local model server
// as separate processes. Commit, distil, recall, feedback, correct and delete; the sidecar killed
// mid-run; both processes restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "common/json.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Service;
using testing::SidecarProcess;
using namespace std::chrono_literals;
using Models = testing::LocalModels;

// Runs one long scenario against real processes, with the fixture holding the current sidecar and
// service handles. Both are tied together by a socket path inside one temporary directory, which
// outlives each restart, so a newly started process finds what its predecessor left there. The
// test sees state only through HTTP: a commit goes in, polling recall yields an id-to-content map,
// and that same query is repeated after each disruption to compare two chosen ids. The sidecar has
// to be started before the service, and the model server must be up before either.
class SidecarRoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start"; }

  void StartSidecar() {
    // The right side runs first, so on a repeat call the new sidecar starts while the old handle
    // still exists; the old process must already have ended by then.
    sidecar_ = SidecarProcess::Start(dir_.path());
    ASSERT_NE(sidecar_, nullptr);
  }
  void StartService() {
    Service::Options o;
    o.env["STORAGE_BACKEND"] = "lancedb";
    o.env["LANCEDB_SOCKET"] = dir_.Join("s.sock");
    o.env["VLLM_ENDPOINT"] = Models::Get().url("/v1/embeddings");
    o.env["RERANK_ENDPOINT"] = Models::Get().url("/v1/rerank");
    o.env["LLM_ENDPOINT"] = Models::Get().url("/v1/chat/completions");
    svc_ = Service::Start(o);
    ASSERT_NE(svc_, nullptr);
  }
  http::ClientResponse Post(const std::string& path, const Json& body) {
    return svc_->client().Post(path, body.dump(), Service::Auth(agent_));
  }
  Json Recall(const std::string& query) {
    // A fresh agent per recall: the journey recalls faster than one agent's rate limit allows.
    auto r = svc_->client().Post(
        "/api/v1/recall", Json{{"query", query}, {"namespace", ns_}, {"limit", 20}}.dump(),
        Service::Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions off, a malformed body parses to a discarded value, which the next line turns
    // into an empty array, as it does a missing "results".
    Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() && body["results"].is_array() ? body["results"] : Json::array();
  }
  // id -> content of the distilled memories recall finds.
  std::map<std::string, std::string> Distilled(const std::string& query) {
    std::map<std::string, std::string> out;
    for (const auto& r : Recall(query)) {
      // Other categories are dropped, so the raw commit text cannot be counted as a distilled
      // memory.
      if (r.value("category", "") == "distilled") out[r["id"]] = r["content"];
    }
    return out;
  }
  std::string Backend() {
    auto r = svc_->client().Get("/api/v1/stats", Service::Auth(agent_));
    return Json::parse(r.body, nullptr, false).value("backend", "");
  }

  // Declared before the process handles and so destroyed after them: the service goes first, then
  // the sidecar, then the directory.
  testing::TempDir dir_;
  std::string agent_ = "sidecar-road";
  std::string ns_ = "sidecar-road-main";
  std::unique_ptr<SidecarProcess> sidecar_;
  std::unique_ptr<Service> svc_;
};

TEST_F(SidecarRoad, JourneyThroughKillAndRestarts) {
  StartSidecar();
  StartService();
  EXPECT_EQ(Backend(), "lancedb (Rust IPC)");
  const std::string query = "Redis cache GPU4090 nodes platform team";
  auto c = Post("/api/v1/commit",
                Json{{"content",
                      "We decided to move the Redis cache to the new GPU4090 nodes next week.\n"
                      "The migration of the session store is owned by the platform team."},
                     {"namespace", ns_},
                     {"agent_id", agent_}});
  ASSERT_EQ(c.status, 201) << c.body;

  std::map<std::string, std::string> mems;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Ends as soon as two memories are found, or after 60 seconds.
  while (mems.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    mems = Distilled(query);
    if (mems.size() < 2) std::this_thread::sleep_for(100ms);  // distillation runs in the background
  }
  // Must be fatal: with fewer than two entries, the iterators below would dereference the end of
  // the map.
  ASSERT_GE(mems.size(), 2u) << "distillation gave fewer than two memories";
  // The map is ordered by id, so which sentence gets corrected and which deleted depends on the
  // ids, not on the text.
  const std::string fixed = mems.begin()->first;
  const std::string gone = std::next(mems.begin())->first;

  EXPECT_EQ(Post("/api/v1/feedback/useful", Json{{"memory_id", fixed}}).status, 200);
  const std::string corrected = "The Redis cache moves to the GPU4090 nodes in March.";
  auto fix =
      Post("/api/v1/feedback/correct", Json{{"memory_id", fixed}, {"new_content", corrected}});
  ASSERT_EQ(fix.status, 200) << fix.body;
  ASSERT_EQ(Post("/api/v1/feedback/deprecate", Json{{"memory_id", gone}, {"reason", "old"}}).status,
            200);
  mems = Distilled(query);
  // A missing id yields an empty string here and fails the comparison, so this also proves recall
  // returned something and the absence checked next is meaningful.
  EXPECT_EQ(mems[fixed], corrected);
  EXPECT_FALSE(mems.count(gone));

  // The sidecar dies: recall answers from the mirror, stats say offline, commits fail visibly.
  sidecar_->process().Signal(SIGKILL);
  // Signal delivery is asynchronous; without this wait the recall below could still reach a living
  // sidecar.
  sidecar_->process().Wait(10s);
  mems = Distilled(query);
  EXPECT_EQ(mems[fixed], corrected);
  EXPECT_FALSE(mems.count(gone));
  EXPECT_EQ(Backend(), "lancedb (Rust IPC offline)");
  auto refused = Post("/api/v1/commit", Json{{"content", "written while the sidecar is away"},
                                             {"namespace", ns_},
                                             {"agent_id", agent_}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  // The text pins the failure to connecting for the episode insert, not to some other cause of a
  // 500.
  EXPECT_NE(refused.body.find("insert episode: ipc dial"), std::string::npos) << refused.body;

  // Back again (over the stale socket): writes resume.
  StartSidecar();
  EXPECT_EQ(Backend(), "lancedb (Rust IPC)");
  auto again =
      Post("/api/v1/commit", Json{{"content", "The session store migration starts Monday."},
                                  {"namespace", ns_},
                                  {"agent_id", agent_}});
  EXPECT_EQ(again.status, 201) << again.body;

  // Both restarted: the corrected memory is there with its new text, the deleted one stays gone.
  svc_->Stop();
  sidecar_->Stop();
  StartSidecar();
  StartService();
  mems = Distilled(query);
  EXPECT_EQ(mems[fixed], corrected);
  EXPECT_FALSE(mems.count(gone));
}

}  // namespace
}  // namespace tamri
