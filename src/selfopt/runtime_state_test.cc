// Dashboard, quality monitor, causal trace and decision values, in memory and against a real
// redis-server.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock.h"
#include "common/log.h"
#include "redis/redis_test_server.h"
#include "selfopt/causal.h"
#include "selfopt/dashboard.h"
#include "selfopt/quality_monitor.h"
#include "selfopt/vprop.h"
#include "store/mem_store.h"

namespace tamri::selfopt {
namespace {

using namespace std::chrono_literals;

class LiveRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    client_ = server_.Client();
    ASSERT_NE(client_, nullptr);
  }
  std::map<std::string, std::string> Hash(const std::string& key) {
    return client_->HGetAll(key).value();
  }
  int64_t TTL(const std::string& key) { return client_->Do({"TTL", key})->integer; }

  redis::testing::RedisServer server_;
  std::unique_ptr<redis::RedisClient> client_;
  ManualClock clock_;
};

// ---- Dashboard ----

TEST(Dashboard, RatesFromCounters) {
  Dashboard d;
  for (const auto& [k, v] : d.Metrics()) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ(d.Metrics().size(), 7u);
  EXPECT_EQ(d.QualityScore(), 0.5);

  d.RecordFeedback(true);
  d.RecordUseful();
  d.RecordFeedback(false);
  EXPECT_EQ(d.Metrics()["recall_usefulness_rate"], 0.67);
  EXPECT_NEAR(d.QualityScore(), 2.0 / 3.0, 1e-12);

  d.RecordRecall(true);
  d.RecordRecall(false);
  d.RecordRecall(false);
  d.RecordCorrection("yoral_correction");
  d.RecordCorrection("agent");
  d.RecordCorrection("Yoral_correction");
  for (int i = 0; i < 3; ++i) d.RecordDeprecation();
  d.RecordDistillLoss(0.125);
  d.RecordDistillLoss(0.25);
  d.RecordGapOpened();
  d.RecordGapOpened();
  d.RecordGapClosed();
  d.RecordConflictResolved(true);
  d.RecordConflictResolved(false);
  d.RecordConflictResolved(false);
  const auto m = d.Metrics();
  EXPECT_EQ(m.at("recall_hit_rate"), 0.33);
  EXPECT_EQ(m.at("cascade_fix_rate"), 0.33);
  EXPECT_EQ(d.Counters().total_fixes, 3);
  EXPECT_EQ(m.at("deprecated_per_day"), 3);
  EXPECT_EQ(m.at("avg_distill_loss"), 0.19);  // 0.1875 rounds half away from zero
  EXPECT_EQ(m.at("gap_closure_rate"), 0.5);
  EXPECT_EQ(m.at("auto_resolve_rate"), 0.33);
  EXPECT_EQ(Round2(0.125), 0.13);
  EXPECT_EQ(Round2(-0.125), -0.13);
}

TEST_F(LiveRedis, DashboardPersistsAndReloads) {
  {
    Dashboard d;
    d.EnableRedisPersistence(client_.get());
    d.RecordRecall(true);
    d.RecordFeedback(false);  // not persisted by itself
    d.RecordDistillLoss(0.25);
    d.RecordCorrection("yoral_correction");
  }
  auto h = Hash("tamri:dashboard");
  EXPECT_EQ(h.size(), 13u);
  EXPECT_EQ(h["total_recalls"], "1");
  EXPECT_EQ(h["not_useful_count"], "1");  // carried by the later writes
  EXPECT_EQ(h["distill_loss_sum"], "0.2500");
  EXPECT_EQ(h["cascade_fixed_total"], "1");
  EXPECT_EQ(TTL("tamri:dashboard"), 7776000);

  ASSERT_TRUE(client_->HSet("tamri:dashboard", "hit_count", "lots").ok());
  Dashboard again;
  again.EnableRedisPersistence(client_.get());
  const auto c = again.Counters();
  EXPECT_EQ(c.total_recalls, 1);
  EXPECT_EQ(c.hit_count, 0);  // unparsable: stays 0
  EXPECT_EQ(c.distill_loss_sum, 0.25);
  EXPECT_EQ(c.total_fixes, 1);
}

TEST(Dashboard, WithoutRedisStartsAtZero) {
  Dashboard d;
  d.EnableRedisPersistence(nullptr);
  d.RecordRecall(true);
  EXPECT_EQ(d.Counters().total_recalls, 1);
}

// ---- Quality monitor ----

TEST(QualityMonitor, WatchListLifecycle) {
  ManualClock clock;
  QualityDropMonitor q(clock);
  auto first = q.Check("m1", 2, 0.25);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, "notified");
  EXPECT_EQ(first->days_since_drop, 0);
  clock.Advance(8 * 24h);
  auto later = q.Check("m1", 2, 0.2);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->days_since_drop, 8);
  EXPECT_EQ(later->status, "deprecating");
  EXPECT_EQ(later->score, 0.2);
  EXPECT_EQ(later->notified_at, first->notified_at);

  EXPECT_FALSE(q.Check("m1", 1, 0.25).has_value());  // too few feedbacks: removed
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.Check("m2", 5, 0.3).has_value());  // exactly the threshold is not low
}

std::vector<std::string>* g_lines = nullptr;
void CaptureLine(std::string_view line) { g_lines->emplace_back(line); }

TEST(QualityMonitor, ScanFlagsLowScoresAndLogsDeprecatingOnes) {
  ManualClock clock;
  auto rec = [](const std::string& id, double q) {
    store::MemoryRecord m;
    m.id = id;
    m.quality_score = q;
    return m;
  };
  const std::vector<store::MemoryRecord> listed = {
      rec("short-id01", 0.1),                         // 10 bytes: logged whole
      rec("a-very-long-memory-identifier-xyz", 0.2),  // logged as its first 20 bytes
      rec("zero", 0),                                 // 0 is not "above 0"
      rec("fine", 0.8)};
  QualityDropMonitor q(clock);
  EXPECT_EQ(ScanMemories(listed, q), 2);
  // The in-memory store reports no per-hit quality, so a scan over it flags nothing.
  store::MemLanceClient store(nullptr, clock);
  store::MemoryRecord m = rec("m", 0.1);
  m.content = "x";
  ASSERT_TRUE(store.InsertMemory(m).ok());
  EXPECT_EQ(RunQualityScan(store, q), 0);
  std::vector<std::string> lines;
  g_lines = &lines;
  SetLogSinkForTest(&CaptureLine);
  clock.Advance(7 * 24h);
  EXPECT_EQ(ScanMemories(listed, q), 2);
  SetLogSinkForTest(nullptr);
  auto has = [&](const std::string& s) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("[quality] memory short-id01 quality=0.10 deprecating"));
  EXPECT_TRUE(has("[quality] memory a-very-long-memory-i quality=0.20 deprecating"));
  EXPECT_TRUE(has("[quality] scan: 2 low-quality memories flagged"));
}

// ---- Causal trace ----

TEST(Causal, VersionsAndAffectedMemories) {
  ManualClock clock;
  CausalTracker t(clock);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(t.RecordVersion("m", "v", "agent", "edit").version, i);
  EXPECT_EQ(t.Entries().at("m").size(), 3u);

  t.AddDependency("a", "b");  // a depends on b
  t.AddDependency("b", "c");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(t.GetAffected("c")), (std::vector<std::string>{"a", "b"}));
  t.AddDependency("c", "a");  // a cycle still ends
  EXPECT_EQ(sorted(t.GetAffected("c")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(t.GetAffected("lonely").empty());

  // A long chain is walked without deep recursion.
  for (int i = 0; i < 20000; ++i) {
    t.AddDependency("n" + std::to_string(i + 1), "n" + std::to_string(i));
  }
  EXPECT_EQ(t.GetAffected("n0").size(), 20000u);
}

TEST_F(LiveRedis, CausalPersistsOnlyTheChangedFieldAndReloads) {
  {
    CausalTracker t(clock_);
    t.EnableRedisPersistence(client_.get());
    t.RecordVersion("m1", "first", "agent", "commit");
    for (int correction = 0; correction < 3; ++correction) t.AddDependency("m1", "m2");
  }
  auto h = Hash("tamri:causal_entries");
  EXPECT_EQ(h["dep_:m1"], R"(["m2"])");
  EXPECT_EQ(h["m1"].rfind(R"([{"memory_id":"m1","version":1,"content":"first",)", 0), 0u);
  EXPECT_EQ(TTL("tamri:causal_entries"), 7776000);

  // A marker in m1's field survives a change to another memory: only m3's field is written.
  ASSERT_TRUE(client_->HSet("tamri:causal_entries", "m1", "marker").ok());
  CausalTracker t2(clock_);
  t2.EnableRedisPersistence(client_.get());  // "marker" does not decode: skipped
  EXPECT_EQ(t2.Entries().count("m1"), 0u);
  EXPECT_EQ(t2.Dependencies("m1"), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(t2.GetAffected("m2"), (std::vector<std::string>{"m1"}));
  t2.RecordVersion("m3", "x", "agent", "commit");
  EXPECT_EQ(Hash("tamri:causal_entries")["m1"], "marker");

  ASSERT_TRUE(client_->HSet("tamri:causal_entries", "dep_:", R"(["zz"])").ok());
  // A list written with repeats (by an older build) loads with each dependency once.
  ASSERT_TRUE(client_->HSet("tamri:causal_entries", "dep_:m4", R"(["m5","m5","m6"])").ok());
  CausalTracker t3(clock_);
  t3.EnableRedisPersistence(client_.get());
  EXPECT_EQ(t3.Dependencies("m4"), (std::vector<std::string>{"m5", "m6"}));
  EXPECT_EQ(t3.Entries().at("m3").at(0).content, "x");
  EXPECT_EQ(t3.Entries().count("dep_:"), 0u);  // the bare prefix is not a dependency field
}

// ---- Decision values ----

TEST(VProp, ValuesFromOutcomes) {
  ManualClock clock;
  VPropagator v(clock);
  EXPECT_EQ(v.GetMemVValue("never"), 0);
  v.RecordDecision("d1", {"a", "b"}, "answer", "success", "");
  EXPECT_EQ(v.GetMemVValue("a"), 0.5);
  v.RecordDecision("d2", {"a", "b"}, "answer", "partial", "");
  EXPECT_EQ(v.GetMemVValue("b"), 0.75);
  v.RecordDecision("d3", {"c"}, "answer", "whatever", "");
  EXPECT_EQ(v.GetMemVValue("c"), 0);

  // Replacing a decision keeps both contributions.
  v.RecordDecision("d1", {"a"}, "answer", "success", "");
  EXPECT_EQ(v.GetMemVValue("a"), 1.75);
  EXPECT_EQ(v.ListRecentDecisions(10).size(), 3u);
}

TEST(VProp, FadesWithTimeSinceLatestUse) {
  ManualClock clock;
  VPropagator v(clock);
  v.RecordDecision("d", {"m"}, "a", "success", "");
  clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(69.3 * 24h));
  EXPECT_EQ(v.GetMemVValue("m"), 0.5);
}

TEST(VProp, SuccessfulChildLiftsParent) {
  ManualClock clock;
  VPropagator v(clock);
  v.RecordDecision("p", {"m"}, "a", "failure", "");
  v.RecordDecision("c1", {"m"}, "a", "partial", "p");
  EXPECT_EQ(v.ListRecentDecisions(10).back().outcome, "failure");
  clock.Advance(1s);
  v.RecordDecision("c2", {"m"}, "a", "success", "p");
  auto list = v.ListRecentDecisions(10);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front().id, "c2");  // newest first
  const auto& parent = list.back();
  EXPECT_EQ(parent.id, "p");
  EXPECT_EQ(parent.outcome, "success");
  EXPECT_EQ(parent.v_value, 0.1);
  EXPECT_EQ(v.ListRecentDecisions(1).size(), 1u);
}

TEST_F(LiveRedis, VPropPersistsOnlyTouchedFieldsAndReloads) {
  {
    VPropagator v(clock_);
    v.EnableRedisPersistence(client_.get());
    v.RecordDecision("d1", {"a", "b"}, "act", "success", "");
    v.RecordDecision("d2", {"c"}, "act", "partial", "");
  }
  const std::string now = FormatRFC3339Nano(clock_.Now());
  EXPECT_EQ(Hash("tamri:vprop_values"), (std::map<std::string, std::string>{{"a", "0.5000"},
                                                                            {"b", "0.5000"},
                                                                            {"c", "0.5000"},
                                                                            {"used_:a", now},
                                                                            {"used_:b", now},
                                                                            {"used_:c", now}}));
  EXPECT_EQ(Hash("tamri:vprop_decisions").size(), 2u);
  EXPECT_EQ(TTL("tamri:vprop_values"), 7776000);
  EXPECT_EQ(TTL("tamri:vprop_decisions"), 7776000);

  ASSERT_TRUE(client_->HSet("tamri:vprop_decisions", "d1", "marker").ok());
  ASSERT_TRUE(client_->HSet("tamri:vprop_values", "a", "marker").ok());
  VPropagator v2(clock_);
  v2.EnableRedisPersistence(client_.get());
  EXPECT_EQ(v2.GetMemVValue("a"), 0);  // unparsable entries are skipped
  EXPECT_EQ(v2.GetMemVValue("c"), 0.5);
  v2.RecordDecision("d3", {"c"}, "act", "success", "d2");
  auto values = Hash("tamri:vprop_values");
  EXPECT_EQ(values["a"], "marker");  // untouched fields are not rewritten
  EXPECT_EQ(values["c"], "1.5000");
  auto decisions = Hash("tamri:vprop_decisions");
  EXPECT_EQ(decisions["d1"], "marker");
  EXPECT_NE(decisions["d2"].find(R"("outcome":"success","v_value":0.6)"), std::string::npos)
      << decisions["d2"];
}

TEST_F(LiveRedis, VPropLetsTheOldestDecisionsGoButKeepsTheirFadingAcrossRestart) {
  VPropagator v(clock_, VPropagator::kDefaultDecayRate, /*max_decisions=*/10);
  v.EnableRedisPersistence(client_.get());
  v.RecordDecision("old", {"m"}, "act", "success", "");
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(1s);
    v.RecordDecision("d" + std::to_string(i), {"x"}, "act", "success", "");
  }
  // 11 > 10: down to the 9 newest, here and in Redis.
  auto list = v.ListRecentDecisions(100);
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list.back().id, "d1");
  EXPECT_EQ(Hash("tamri:vprop_decisions").size(), 9u);
  EXPECT_EQ(Hash("tamri:vprop_decisions").count("old"), 0u);
  // "m" was only used by a decision that is gone: its value still fades from that use, and a
  // process started afterwards reads the same values.
  clock_.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(69.3 * 24h));
  EXPECT_EQ(v.GetMemVValue("m"), 0.5);
  VPropagator restarted(clock_);
  restarted.EnableRedisPersistence(client_.get());
  for (const char* m : {"m", "x"}) {
    EXPECT_EQ(restarted.GetMemVValue(m), v.GetMemVValue(m)) << m;
  }
  // Values stored without their latest use fade from the decisions that list them.
  ASSERT_TRUE(client_->HDelMany("tamri:vprop_values", {"used_:x"}).ok());
  VPropagator older_data(clock_);
  older_data.EnableRedisPersistence(client_.get());
  EXPECT_EQ(older_data.GetMemVValue("x"), v.GetMemVValue("x"));
}

TEST_F(LiveRedis, VPropBoundsMemoriesDecisionsAndLongIds) {
  VPropagator v(clock_, VPropagator::kDefaultDecayRate, /*max_decisions=*/10,
                /*max_memories=*/20);
  v.EnableRedisPersistence(client_.get());
  // Unique memory ids on every call: the memories used longest ago go, here and in Redis.
  for (int call = 0; call < 10; ++call) {
    clock_.Advance(1s);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back("c" + std::to_string(call) + "m" + std::to_string(i));
    v.RecordDecision("trace" + std::to_string(call), ids, "act", "success", "");
  }
  EXPECT_LE(v.memory_count(), 20u);
  EXPECT_LE(Hash("tamri:vprop_values").size(), 2 * 20u);
  EXPECT_EQ(v.GetMemVValue("c0m0"), 0);    // used longest ago: let go
  EXPECT_EQ(v.GetMemVValue("c9m0"), 0.2);  // the newest stay
  // Decisions listing many ids count against ten ids per decision on average.
  clock_.Advance(1s);
  std::vector<std::string> many(60, "shared-memory");
  v.RecordDecision("wide1", many, "act", "success", "");
  v.RecordDecision("wide2", many, "act", "success", "");
  EXPECT_LE(v.decision_count(), 2u);

  // A recall's id carries its query: a 1 MB query is kept under a short digest key, and the
  // same query again replaces that decision.
  const std::string id = "recall_" + std::string(1 << 20, 'q') + "_hermes-main";
  v.RecordDecision(id, {"r"}, "auto_recall", "success", "");
  v.RecordDecision(id, {"r"}, "auto_recall", "success", "");
  const auto recent = v.ListRecentDecisions(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].id, VPropagator::DecisionKey(id));
  EXPECT_LE(recent[0].id.size(), VPropagator::kMaxIDBytes);
  EXPECT_EQ(recent[0].id.rfind("recall_qqq", 0), 0u);
  EXPECT_NE(VPropagator::DecisionKey(id), VPropagator::DecisionKey(id + "x"));
  EXPECT_EQ(VPropagator::DecisionKey("useful_mem_1"), "useful_mem_1");
  for (const auto& [field, value] : Hash("tamri:vprop_decisions")) {
    EXPECT_LE(field.size(), VPropagator::kMaxIDBytes);
  }
  EXPECT_EQ(v.GetMemVValue("r"), 2);  // both contributions, as for any replaced decision
}

}  // namespace
}  // namespace tamri::selfopt
