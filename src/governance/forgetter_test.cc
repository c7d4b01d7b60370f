/*
 * Checks the forgetting policy from its arithmetic up to a whole pass. The score, the reading of
 * records and the entity lookup are tested directly with fixed inputs. The pass then runs against
 * an in-memory store and graph under a manual clock, so that weeks of idleness take no real time.
 */
#include "governance/forgetter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>

#include "common/time.h"
#include "graph/graph_mem.h"
#include "store/mem_store.h"

namespace tamri::governance {
namespace {

using std::chrono::hours;

// The rows sit close to the 0.2 limit. After 60 days at 0.015 retention is at its 0.1 floor: two
// recalls reach exactly 0.2 and keep the memory, degree 8 reaches 0.19 and degree 9 reaches 0.22.
// At rate 0.2, 3.9 days leave 0.22 and 4.1 days leave 0.18.
TEST(ShouldForget, Table) {
  struct Case {
    const char* name;
    double rate;
    std::optional<double> days;
    int64_t recalls;
    const char* tier;
    int64_t degree;
    bool want;
  } cases[] = {
      {"core stays whatever its age", 0.015, 10000, 0, "core", 0, false},
      {"never used, age unknown", 0.015, std::nullopt, 0, "", 0, false},
      {"fresh and never recalled", 0.015, 0.0, 0, "", 0, false},
      {"60 idle days, no recalls", 0.015, 60, 0, "", 0, true},
      {"60 idle days, 2 recalls", 0.015, 60, 2, "", 0, false},
      {"60 idle days, degree 9 saves", 0.015, 60, 0, "", 9, false},
      {"60 idle days, degree 8 does not", 0.015, 60, 0, "", 8, true},
      {"ephemeral at 3.9 days", 0.2, 3.9, 0, "", 0, false},
      {"ephemeral at 4.1 days", 0.2, 4.1, 0, "", 0, true},
  };
  for (const auto& c : cases) {
    ForgetInput in{c.days, c.recalls, c.tier, c.degree};
    EXPECT_EQ(ShouldForget(c.rate, in), c.want) << c.name;
  }
}

// Read from a store's listing maps, which come in several shapes.
TEST(ForgetPass, ReadCandidateMeasuresIdlenessFromLastUse) {
  // A fixed midnight with offsets in whole days gives exact day counts, which lets the test
  // compare doubles for equality.
  const TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
  auto at = [&](int days_ago) { return FormatRFC3339(now - hours(24 * days_ago)); };
  struct Case {
    const char* name;
    Json record;
    std::optional<double> idle;
    int64_t recalls;
  } cases[] = {
      {"created now, never recalled", {{"created_at", at(0)}, {"last_recalled_at", ""}}, 0.0, 0},
      {"created long ago, never recalled", {{"created_at", at(60)}}, 60.0, 0},
      {"recalled after creation",
       {{"created_at", at(100)}, {"last_recalled_at", at(1)}, {"recall_count", "3"}},
       1.0,
       3},
      {"neither time known", {{"last_recalled_at", "garbage"}, {"recall_count", 2.7}}, {}, 2},
      {"a time of another type, a count beyond int64",
       {{"created_at", 5}, {"recall_count", 1e300}},
       {},
       std::numeric_limits<int64_t>::max()},
  };
  // Each record goes through ForgetRecordFromJSON first, so the rows also pin its conversions: the
  // text "3" counts as 3, 2.7 is cut to 2, 1e300 is capped at the int64 maximum, and unreadable
  // times count as unknown.
  for (const auto& c : cases) {
    ForgetInput in = ForgetPass::ReadCandidate(store::ForgetRecordFromJSON(c.record), now);
    EXPECT_EQ(in.idle_days, c.idle) << c.name;
    EXPECT_EQ(in.recall_count, c.recalls) << c.name;
  }
}

TEST(ExtractTopEntityDegree, LooksUpNodeIds) {
  graph::InMemoryGraph g;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(g.AddEdge("e" + std::to_string(i), "n_postgres", "n_x" + std::to_string(i), "uses",
                          "shared", 1)
                    .ok());
  }
  ASSERT_TRUE(g.AddEdge("h", "n_数据库", "n_y", "uses", "shared", 1).ok());
  // The comma is trimmed and the name lower-cased on its way to "n_postgres", which has nine
  // edges.
  EXPECT_EQ(ExtractTopEntityDegree("we moved to Postgres, finally.", &g), 9);
  // "迁移" has no node and counts 0, so the one edge of "数据库" decides.
  EXPECT_EQ(ExtractTopEntityDegree("迁移 数据库。", &g), 1);
  EXPECT_EQ(ExtractTopEntityDegree("The weather", &g), 0);  // a stop word
  EXPECT_EQ(ExtractTopEntityDegree("Postgres", nullptr), 0);
}

class ForgetPassTest : public ::testing::Test {
 protected:
  std::string Add(const std::string& id, const std::string& content, const char* tier = "") {
    store::MemoryRecord m;
    m.id = id;
    m.ns = "a-main";
    m.content = content;
    m.tier = tier;
    EXPECT_TRUE(store_.InsertMemory(m).ok());
    return id;
  }
  // The ids the store still offers for forgetting. Core memories are not among them, so their
  // absence here does not mean deletion.
  std::set<std::string> Live() {
    std::set<std::string> ids;
    auto candidates = store_.GetCandidatesForForgetting();
    for (const auto& c : *candidates) ids.insert(c["id"]);
    return ids;
  }

  // The order of these members matters: store_ takes clock_, and pass_ takes the members above it,
  // so pass_ must come last.
  ManualClock clock_;
  store::MemLanceClient store_{nullptr, clock_};
  graph::InMemoryGraph graph_;
  Forgetter forgetter_;
  std::set<std::string> invalidated_;
  ForgetPass pass_{store_, &graph_, forgetter_, clock_,
                   [this](const std::string& ns) { invalidated_.insert(ns); }};
};

// On day 61 the three candidates part ways. m_old has only the 0.1 floor and goes. m_recalled has
// been idle for 11 days and scores 0.835 + 0.05. m_graph is as old as m_old, but its nine Kafka
// edges lift it to 0.1 + 0.12 = 0.22.
TEST_F(ForgetPassTest, ForgetsOnlyWhatIsIdleLongEnough) {
  Add("m_old", "an old note");
  Add("m_recalled", "a note in use");
  Add("m_graph", "talks about Kafka a lot");
  Add("m_core", "never goes", "core");
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(graph_
                    .AddEdge("e" + std::to_string(i), "n_kafka", "n_t" + std::to_string(i), "uses",
                             "shared", 1)
                    .ok());
  }

  // Nothing new is forgotten, however often the pass runs.
  auto first = pass_.Run();
  ASSERT_TRUE(first.ok());
  // Four memories were added; the core one is not listed as a candidate.
  EXPECT_EQ(first->scanned, 3);
  EXPECT_EQ(first->forgotten, 0);
  EXPECT_TRUE(invalidated_.empty());

  clock_.Advance(hours(24 * 50));
  ASSERT_TRUE(store_
                  .Update("memories", "m_recalled",
                          Json{{"recall_count", store::IncTextMarker()},
                               {"last_recalled_at", FormatRFC3339(clock_.Now())}})
                  .ok());
  clock_.Advance(hours(24 * 11));  // 61 days after creation, 11 after the recall

  auto second = pass_.Run();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->forgotten, 1);
  EXPECT_EQ(Live(), (std::set<std::string>{"m_recalled", "m_graph"}));
  EXPECT_EQ(invalidated_, std::set<std::string>{"a-main"});
  auto audit = store_.GetAuditLog(10);
  ASSERT_TRUE(audit.ok());
  // The single entry belongs to the soft delete of m_old; the recall update above adds none.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0]["reason"], kForgetReason);
}

TEST(Forgetter, TypeAndRateChangeTogether) {
  Forgetter f;
  EXPECT_EQ(f.Type(), (std::pair<std::string, double>{"default", 0.015}));
  f.SetType("ephemeral");
  EXPECT_EQ(f.Type(), (std::pair<std::string, double>{"ephemeral", 0.2}));
  // Coming from 0.2, this shows that an unknown type resets the rate to the default and does not
  // keep the previous one.
  f.SetType("gardener");
  EXPECT_EQ(f.Type(), (std::pair<std::string, double>{"gardener", 0.015}));
}

}  // namespace
}  // namespace tamri::governance
