/*
 * Runs the sidecar-backed store through the parameterized contract suite, then through cases of
 * its own for persistence, outages, slow replies and refused requests. A test gets either a
 * running sidecar process or a listening socket it drives by hand, and the fixture builds stores
 * on that socket. A store starts with an empty mirror, so tests open a second one on the same
 * socket when they need to see what the sidecar itself holds. Tests that restart the sidecar start
 * it again on the fixture's directory, which carries the data over.
 */
#include "store/sidecar_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cmath>
#include <thread>

#include "common/log.h"
#include "ipc/frame.h"
#include "ipc/socket.h"
#include "store/lancedb_contract.h"
#include "store/sidecar_protocol.h"
#include "tests/support/support.h"

namespace tamri::store {
namespace {

using namespace std::chrono_literals;
namespace proto = sidecar_protocol;
using contract::ContractParams;
using contract::LanceDBContract;
using contract::StoreEnv;
using contract::Vec;
using contract::VersionOrder;

// A sidecar store together with the real tamri-sidecar it talks to.
class SidecarBacked : public SidecarStore {
 public:
  // The base class is initialized before proc_, so proc still points to the process when its
  // socket path is read, and only then is it moved into the member. On destruction the order
  // reverses: proc_ goes first, and the store part after it.
  SidecarBacked(std::unique_ptr<testing::SidecarProcess> proc, EmbedFunc embed, const Clock& clock)
      : SidecarStore(OptionsFor(proc->socket()), std::move(embed), clock), proc_(std::move(proc)) {}
  static Options OptionsFor(const std::string& socket) {
    Options o;
    o.socket_path = socket;
    return o;
  }

 private:
  std::unique_ptr<testing::SidecarProcess> proc_;
};

ContractParams SidecarParams() {
  ContractParams p;
  p.name = "Sidecar";
  // Each call starts a process of its own, so contract cases share no sidecar state. A null result
  // means that the sidecar did not start. The clock is passed by reference and must outlive the
  // returned store.
  p.make = [](const StoreEnv& env) -> std::unique_ptr<LanceDB> {
    auto proc = testing::SidecarProcess::Start();
    if (!proc) return nullptr;
    return std::make_unique<SidecarBacked>(std::move(proc), env.embed, *env.clock);
  };
  p.duplicate_insert_replaces = true;
  p.score_uses_importance = true;
  p.search_fills_namespace_and_time = true;
  p.forgetting_maps_full = true;
  p.backend_label = SidecarStore::kBackendLabel;
  p.stats_has_tombstones = true;
  p.version_order = VersionOrder::kNone;
  p.update_keeps_recall_time = true;
  p.skill_candidates = true;
  return p;
}

INSTANTIATE_TEST_SUITE_P(Sidecar, LanceDBContract, ::testing::Values(SidecarParams()),
                         contract::ContractParamName);

TEST(SidecarQuality, EstimateBlendsRecencyRecallsQualityAndValue) {
  const TimePoint now = *ParseRFC3339("2026-03-01T12:00:00Z");
  struct Case {
    std::string last_recalled;
    int64_t recalls;
    bool volatile_flag;
    double quality, value, want;
  };
  // Rows that differ in one input show its effect, while the last two exercise the upper limit. In
  // the sixth row the sum is 0.3 * 2.386 + 0.47, about 1.19, so the comparison below lowers the
  // expected value to 1.0.
  const std::vector<Case> cases = {
      {"", 0, false, 0, 0, 0.5},                        // never recalled
      {"2026-03-01T11:00:00Z", 0, false, 0, 0, 1.0},    // an hour ago
      {"2026-02-19T12:00:00Z", 0, true, 0.8, 0, 0.58},  // volatile, 10 days
      {"2026-01-01T00:00:00Z", 0, false, 0, 0, 0.2},    // over 30 days
      {"not a time", 0, false, 0, 0, 0.5},              // unreadable: 30 days
      {"2026-03-01T11:00:00Z", 3, false, 0.5, 0.9, 0.3 * (std::log(4.0) + 1) + 0.27 + 0.2},
      {"2026-03-01T11:00:00Z", 100, false, 0.9, 0, 1.0},  // capped
  };
  for (const auto& c : cases) {
    // Text that does not parse becomes the zero time, so the empty row and the unreadable row take
    // the same path and both expect 0.5.
    EXPECT_NEAR(SidecarStore::QualityEstimate(ParseRFC3339(c.last_recalled).value_or(kZeroTime),
                                              c.recalls, c.volatile_flag, c.quality, c.value, now),
                std::min(c.want, 1.0), 1e-9)
        << c.last_recalled << " " << c.recalls;
  }
}

class SidecarStoreTest : public ::testing::Test {
 protected:
  // atoi stops at the first character that is not a digit, so "a3 wrong" gives axis 3 and "a900 s"
  // axis 900. Text that does not begin with 'a' lands on axis 0, and the remainder keeps a large
  // number inside the vector. Different axes are orthogonal, which makes the nearest memory
  // predictable.
  static Result<std::vector<float>> Embed(const std::string& text) {
    // Texts name their axis: "a3 ..." is the unit vector along axis 3.
    int axis = 0;
    if (text.size() > 1 && text[0] == 'a') axis = std::atoi(text.c_str() + 1) % kVectorDim;
    return Vec({{axis, 1}});
  }
  // Builds a client only; the caller owns the process or listener behind the socket, so several
  // stores can share one sidecar or outlast a restart. A test of a slow sidecar passes a shorter
  // io to keep its wait small.
  std::unique_ptr<SidecarStore> NewStore(const std::string& socket,
                                         std::chrono::milliseconds io = 5s) {
    SidecarStore::Options o;
    o.socket_path = socket;
    o.call.io_timeout = io;
    o.call.connect_timeout = 1s;
    return std::make_unique<SidecarStore>(o, &Embed, clock_);
  }
  // The vector stays empty, so the content decides it through Embed. Tests that read recall counts
  // back pass a quality of 0.9 instead of the default.
  MemoryRecord Mem(const std::string& id, const std::string& ns, const std::string& content,
                   double quality = 0.5) {
    MemoryRecord m;
    m.id = id;
    m.agent_id = "agent";
    m.ns = ns;
    m.content = content;
    m.category = "distilled";
    m.quality_score = quality;
    return m;
  }
  // The zero query favours no direction, so this reads what a namespace holds rather than what is
  // near something. At most k memories come back, so k must exceed the expected number for a full
  // listing; the set drops their order.
  std::set<std::string> List(SidecarStore& s, const std::string& ns, int64_t k = 50) {
    auto r = s.Search("memories", std::vector<float>(kVectorDim, 0.0f), k, ns);
    EXPECT_TRUE(r.ok());
    std::set<std::string> ids;
    for (const auto& m : *r) ids.insert(m.id);
    return ids;
  }
  // Reads the count through the skill candidates with a minimum of 0 recalls, so a memory never
  // recalled still qualifies. The result is -1 when the id is not among them, which keeps a
  // missing memory apart from one with a count of 0.
  int64_t RecallCount(SidecarStore& s, const std::string& id) {
    auto c = s.GetSkillCandidates(0, 1000);
    EXPECT_TRUE(c.ok()) << c.message();
    for (const auto& m : *c) {
      if (m.id == id) return m.recall_count;
    }
    return -1;
  }

  // Stores keep a reference to this clock; they are locals of the test bodies and so are gone
  // before the fixture is.
  ManualClock clock_;
  testing::TempDir dir_;
};

// Deletions and corrections reach the sidecar, and recall counts are counted once: a new client
// process and a restarted sidecar see exactly what was done.
TEST_F(SidecarStoreTest, DeletesCorrectionsAndCountsSurviveRestarts) {
  auto proc = testing::SidecarProcess::Start(dir_.path());
  ASSERT_NE(proc, nullptr);
  {
    // The scope ends this client, and its mirror with it, before the sidecar stops. What the later
    // store reports can then only come from the sidecar's files.
    auto s = NewStore(proc->socket());
    ASSERT_TRUE(s->InsertMemory(Mem("keep", "a-main", "a1 keep", 0.9)).ok());
    ASSERT_TRUE(s->InsertMemory(Mem("gone", "a-main", "a2 gone", 0.9)).ok());
    ASSERT_TRUE(s->InsertMemory(Mem("fix", "a-main", "a3 wrong", 0.9)).ok());
    ASSERT_TRUE(s->SoftDelete("gone", "manual_delete").ok());
    ASSERT_TRUE(s->UpdateMemoryContent("fix", "a4 right", "yoral_correction").ok());
    // "keep" is listed twice and gains 2 recalls, and the useful mark below adds a third; "fix"
    // gains 1.
    ASSERT_TRUE(s->RecordRecalls({"keep", "keep", "fix"}, "2026-01-01T00:00:00Z", "verified").ok());
    s->IncrementUseful("keep");
    EXPECT_EQ(RecallCount(*s, "keep"), 3);  // the mirror and the sidecar agree
  }
  ASSERT_EQ(proc->Stop(), 0);
  proc = testing::SidecarProcess::Start(dir_.path());
  ASSERT_NE(proc, nullptr);
  auto s = NewStore(proc->socket());
  EXPECT_EQ(List(*s, "a-main"), (std::set<std::string>{"keep", "fix"}));
  // The correction moved "fix" from axis 3 to axis 4. Finding it first on axis 4 shows that the
  // stored vector changed together with the text.
  auto hit = s->Search("memories", Vec({{4, 1}}), 1, "a-main");
  ASSERT_TRUE(hit.ok());
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ(hit->front().id, "fix");
  EXPECT_EQ(hit->front().content, "a4 right");
  EXPECT_EQ(RecallCount(*s, "keep"), 3);
  EXPECT_EQ(RecallCount(*s, "fix"), 1);
  EXPECT_EQ(RecallCount(*s, "gone"), -1);
}

// With the sidecar away: recall answers from the mirror, Stats says offline, refused writes are
// errors, counts wait and arrive once it is back.
TEST_F(SidecarStoreTest, SidecarAwayDegradesAndWritesResume) {
  auto proc = testing::SidecarProcess::Start(dir_.path());
  ASSERT_NE(proc, nullptr);
  auto s = NewStore(proc->socket());
  ASSERT_TRUE(s->InsertMemory(Mem("m", "a-main", "a1 m", 0.9)).ok());
  ASSERT_EQ(proc->Stop(), 0);

  // An unreachable sidecar does not make Stats fail: the call succeeds and carries the outage in
  // its backend and error fields.
  auto stats = s->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["backend"], SidecarStore::kOfflineLabel);
  EXPECT_NE((*stats)["error"].get<std::string>().find("ipc dial"), std::string::npos);
  auto hit = s->Search("memories", Vec({{1, 1}}), 5, "a-main");
  ASSERT_TRUE(hit.ok());
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ(hit->front().id, "m");
  EXPECT_FALSE(s->InsertEpisode("agent", "a-main", "text", "general").ok());
  EXPECT_FALSE(s->InsertMemory(Mem("late", "a-main", "a2 late")).ok());
  EXPECT_FALSE(s->SoftDelete("m", "manual_delete").ok());
  ASSERT_TRUE(s->RecordRecalls({"m", "m"}, "2026-01-01T00:00:00Z", "verified").ok());
  // The refused episode, insert and delete above are not queued, so the recall request is the only
  // one waiting.
  EXPECT_EQ(s->pending_updates(), 1u);  // one request counts both

  // The store keeps the socket path it was given at the start, so this works only because the new
  // process listens at the same place.
  proc = testing::SidecarProcess::Start(dir_.path());
  ASSERT_NE(proc, nullptr);
  ASSERT_TRUE(s->InsertMemory(Mem("late", "a-main", "a2 late")).ok());  // replays first
  EXPECT_EQ(s->pending_updates(), 0u);
  EXPECT_EQ(RecallCount(*s, "m"), 2);
  auto fresh = NewStore(proc->socket());
  // A store without a mirror shows the sidecar's own state: "m" is still there because the refused
  // delete was not replayed, and "late" is there once although its insert was tried twice.
  EXPECT_EQ(List(*fresh, "a-main"), (std::set<std::string>{"m", "late"}));
  stats = s->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["backend"], SidecarStore::kBackendLabel);
  EXPECT_EQ((*stats)["total_memories"], 2);
}

// A sidecar that accepts and never answers costs each call its deadline, never a mirror reader.
TEST_F(SidecarStoreTest, SilentSidecarCostsTheDeadlineOnly) {
  const std::string path = dir_.Join("silent.sock");
  // Nothing here calls accept. The kernel completes a connection to a listening socket by itself,
  // so connecting succeeds and it is the wait for a reply that runs into the 300 ms limit.
  auto listener = ipc::Listen(path);
  ASSERT_TRUE(listener.ok()) << listener.message();
  auto s = NewStore(path, 300ms);
  EXPECT_FALSE(s->InsertMemory(Mem("m", "a-main", "a1 m")).ok());
  // This write waits for its reply while the search below runs, so a mirror lock held across the
  // round trip would hold the search up too.
  std::thread updater([&] { (void)s->Update("memories", "m", Json{{"quality_score", 0.9}}); });
  const auto start = std::chrono::steady_clock::now();
  auto hit = s->Search("memories", Vec({{1, 1}}), 5, "a-main");
  ASSERT_TRUE(hit.ok());
  // The insert reported an error, yet the mirror kept the memory and the search finds it there.
  ASSERT_EQ(hit->size(), 1u);
  // The bound is ten times the I/O limit, which leaves room for a slow machine and still catches a
  // call that waits without end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto stats = s->Stats();
  EXPECT_EQ((*stats)["backend"], SidecarStore::kOfflineLabel);
  updater.join();
}

// A sidecar that does not know the batched recall count gets one update per id from its refusal
// on; a sidecar that knows it and fails it is not sent the counts again one by one.
TEST_F(SidecarStoreTest, RecallCountsFallBackToOneUpdatePerIdOnlyWhenBatchesAreUnknown) {
  struct Case {
    const char* error;
    std::vector<std::string> types;
  };
  // With two ids per call, the first case sends one batch, two single updates after its refusal,
  // and two more for the second call: five requests. In the second case each call sends its batch
  // and nothing else, so two.
  const std::vector<Case> cases = {
      {"unknown request type",
       {proto::kUpdateMany, proto::kUpdate, proto::kUpdate, proto::kUpdate, proto::kUpdate}},
      {"sqlite step: database is locked", {proto::kUpdateMany, proto::kUpdateMany}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string path = dir_.Join("old" + std::to_string(n++) + ".sock");
    auto listener = ipc::Listen(path);
    ASSERT_TRUE(listener.ok()) << listener.message();
    std::vector<std::string> types;
    std::thread server([&] {
      for (size_t i = 0; i < c.types.size(); ++i) {
        pollfd p{listener->get(), POLLIN, 0};
        // The wait is bounded so that a store sending fewer requests than expected ends the thread
        // and fails the comparison, instead of hanging the join.
        if (::poll(&p, 1, 5000) != 1) return;
        ipc::Fd conn(::accept(listener->get(), nullptr, nullptr));
        auto req = ipc::ReadJSONFrame(conn.get(), 1 << 20, ipc::After(5s));
        if (!req.ok()) return;
        types.push_back(req->value("type", ""));
        (void)ipc::WriteJSONFrame(conn.get(), proto::ErrorReply("update", c.error), 1 << 20,
                                  ipc::After(5s));
      }
    });
    auto s = NewStore(path, 5s);
    EXPECT_TRUE(s->RecordRecalls({"a", "b"}, "2026-01-01T00:00:00Z", "verified").ok());
    EXPECT_TRUE(s->RecordRecalls({"a", "b"}, "2026-01-01T00:00:00Z", "verified").ok());
    // The server thread fills types without a lock; the join makes reading it here free of a race.
    server.join();
    EXPECT_EQ(types, c.types);
    // A refusal is still an answer, so the sidecar counts as reached and nothing is kept for
    // replay.
    EXPECT_EQ(s->pending_updates(), 0u);
  }
}

// A small namespace among large ones lists all of its memories, even when the large ones hold
// every nearer vector.
TEST_F(SidecarStoreTest, SmallNamespaceListsWhole) {
  auto proc = testing::SidecarProcess::Start();
  ASSERT_NE(proc, nullptr);
  auto s = NewStore(proc->socket());
  // These 150 vectors lie exactly on the axis queried below, while the small namespace lies on
  // axis 900 and scores nothing against it. Taking the nearest few overall and filtering by
  // namespace afterwards would return none of the small ones.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(s->InsertMemory(Mem("big" + std::to_string(i), "big-main", "a1 big")).ok());
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s->InsertMemory(Mem("small" + std::to_string(i), "small-main", "a900 s")).ok());
  }
  auto fresh = NewStore(proc->socket());  // no mirror: the sidecar alone answers
  EXPECT_EQ(List(*fresh, "small-main", 10), (std::set<std::string>{"small0", "small1", "small2"}));
  auto near = fresh->Search("memories", Vec({{1, 1}}), 2, "small-main");
  ASSERT_TRUE(near.ok());
  EXPECT_EQ(near->size(), 2u);
  EXPECT_EQ(List(*fresh, "big-main", 200).size(), 150u);
}

// A vector whose length is not the index dimension is refused with the sidecar's reason.
TEST_F(SidecarStoreTest, WrongVectorLengthIsRefused) {
  auto proc = testing::SidecarProcess::Start();
  ASSERT_NE(proc, nullptr);
  auto s = NewStore(proc->socket());
  MemoryRecord m = Mem("short", "a-main", "a1 short");
  // A vector already set is sent as it is instead of one made from the content, which is how a
  // wrong length gets as far as the sidecar.
  m.vector = std::vector<float>(10, 0.1f);
  Status st = s->InsertMemory(m);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("vector of 10 values, want 1024"), std::string::npos) << st.message();
  auto fresh = NewStore(proc->socket());
  EXPECT_TRUE(List(*fresh, "a-main").empty());
  // A query of the wrong length must not turn into an error; what it returns is left unchecked.
  auto r = fresh->Search("memories", std::vector<float>(2000, 0.5f), 5, "");
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace tamri::store
