/*
 * Runs the composed completion hook against a SQLite store in a temporary directory, together with
 * a graph, a validator, a recall cache, decision records and a dashboard. A fixture test passes
 * the hook a distillation result and its input, then reads the effects back: memory rows through a
 * second, read-only database connection, the rest through the collaborators' own accessors. The
 * collaborators that need a clock share one manual clock, so timestamps compare exactly. State
 * builds up across hook calls within a test, which the multi-episode tests rely on.
 */
#include "distill/hook.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <set>

#include "distill/wiring.h"
#include "graph/graph_auto.h"
#include "graph/graph_mem.h"
#include "retrieval/search_cache.h"
#include "selfopt/dashboard.h"
#include "selfopt/validator.h"
#include "selfopt/vprop.h"
#include "store/sqlite_store.h"
#include "tests/support/support.h"

namespace tamri::distill {
namespace {

using namespace std::chrono_literals;

// A deterministic unit vector per text, so the store can embed what the hook inserts.
Result<std::vector<float>> Embed(const std::string& text) {
  std::vector<float> v(store::kVectorDim, 0.0f);
  // Mixing the position into the bucket makes letter order count: before the modulo "ab" goes to
  // 3007 and 3039, "ba" to 3038 and 3008.
  for (size_t i = 0; i < text.size(); ++i) {
    v[(static_cast<unsigned char>(text[i]) * 31 + i) % v.size()] += 1.0f;
  }
  double n = 0;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  // Empty text has norm 0 and would otherwise give a zero vector. One component is set to 1, and
  // the loop below skips the division because n is still 0.
  if (n == 0) v[0] = 1;
  for (auto& x : v) x = n == 0 ? x : static_cast<float>(x / n);
  return v;
}

class HookTest : public ::testing::Test {
 protected:
  HookTest()
      : db_path_(dir_.Join("tamri.db")),
        store_(std::move(store::SQLiteClient::Open(db_path_, clock_, Embed).value())),
        updater_(&graph_, clock_),
        validator_(clock_),
        vprop_(clock_),
        cache_(100, 1h, nullptr, clock_) {
    // The dependencies come from the wiring helpers instead of hand-made lambdas, so the tests
    // cover those adapters as well as both hook layers.
    hook_ = WrapWithDecisionValues(
        MakeCompletionHook(MakeHookDeps(store_.get(), &updater_, &validator_, &cache_, clock_)),
        MakeDecisionHookDeps(&vprop_, &dash_));
  }

  // The stored rows of one namespace, read straight from the database file.
  std::vector<store::MemoryRecord> Memories(const std::string& ns) {
    // Bypasses the store's own read path, so a row counts only if it really reached the database.
    // The namespace is not selected, so ns stays unset in the returned records.
    std::vector<store::MemoryRecord> out;
    sqlite3* db = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function with a result.
    EXPECT_EQ(sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT id, agent_id, content, category, tier, quality_score, "
                                 "version, freshness, derived_from, created_at FROM memories "
                                 "WHERE namespace = ? ORDER BY id",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // Parameters count from 1, while the result columns read below count from 0.
    sqlite3_bind_text(st, 1, ns.c_str(), -1, SQLITE_TRANSIENT);
    // SQLite returns a null pointer for a NULL column, and building a std::string from null is
    // undefined, so NULL becomes an empty string.
    auto text = [&](int i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      store::MemoryRecord m;
      m.id = text(0);
      m.agent_id = text(1);
      m.content = text(2);
      m.category = text(3);
      m.tier = text(4);
      m.quality_score = sqlite3_column_double(st, 5);
      m.version = sqlite3_column_int64(st, 6);
      m.freshness = text(7);
      m.derived_from = text(8);
      m.created_at = ParseRFC3339(text(9)).value_or(kZeroTime);
      out.push_back(std::move(m));
    }
    // The statement must be finalized first: sqlite3_close refuses to close a connection that
    // still has an open statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Looks the memory up in the validator, not in the store, so tests can compare the two. A
  // missing record fails the test and yields -1, which also fails a later lower-bound check.
  double Confidence(const std::string& id) {
    for (const auto& r : validator_.GetRecords()) {
      if (r.memory_id == id) return r.confidence;
    }
    ADD_FAILURE() << "no validation record for " << id;
    return -1;
  }

  // Declaration order matters: members are initialized in this order, so the clock and directory
  // exist before what is built on them. Destruction runs in reverse, so hook_ goes before the
  // collaborators whose pointers it was built from.
  ManualClock clock_;
  tamri::testing::TempDir dir_;
  std::string db_path_;
  std::unique_ptr<store::SQLiteClient> store_;
  graph::InMemoryGraph graph_;
  graph::AutoGraphUpdater updater_;
  selfopt::PassiveValidator validator_;
  selfopt::VPropagator vprop_;
  selfopt::Dashboard dash_;
  retrieval::SearchCache cache_;
  CompletionHook hook_;
};

TEST_F(HookTest, FactsBecomeDistilledMemoriesAndFeedGraphCacheAndDashboard) {
  // Both entries differ only in namespace, so the later lookups show that invalidation is limited
  // to the episode's own namespace.
  cache_.Set("q", "team-main", 5, 0.3, Json{{"cached", true}});
  cache_.Set("q", "other-main", 5, 0.3, Json{{"cached", true}});

  auto episode = store_->InsertEpisode("agent-7", "team-main",
                                       "Redis runs the recall cache on GPU4090 nodes.", "note");
  ASSERT_TRUE(episode.ok());
  // Queued first, so that the empty queue checked at the end can only come from the hook's
  // distilled mark.
  ASSERT_TRUE(store_->MarkEpisodeQueued(*episode).ok());

  DistillResult r;
  r.facts = {"Redis runs the recall cache", "The cache moved to GPU4090 nodes"};
  r.entities = {{"Redis", "entity", {"llm_extracted"}}, {"GPU4090", "entity", {"llm_extracted"}}};
  r.overall = 0.8;
  DistillInput in{*episode, "Redis runs the recall cache on GPU4090 nodes.", "note", "team-main",
                  "agent-7"};
  hook_(r, in);

  auto mems = Memories("team-main");
  // Fatal on a wrong count, because mems[0] and mems[1] are indexed further down.
  ASSERT_EQ(mems.size(), 2u);
  std::set<std::string> contents;
  for (const auto& m : mems) {
    contents.insert(m.content);
    EXPECT_EQ(m.derived_from, *episode);
    // Taken word for word from the episode, the first fact does not confirm itself.
    EXPECT_DOUBLE_EQ(m.quality_score, 0.8) << m.content;
    EXPECT_EQ(m.category, "distilled");
    EXPECT_EQ(m.tier, "normal");
    EXPECT_EQ(m.freshness, "fresh");
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.agent_id, "agent-7");
    EXPECT_EQ(m.created_at, clock_.Now());
    EXPECT_TRUE(m.id.rfind("mem_", 0) == 0);
  }
  // Compared as a set, since the rows come back ordered by id and the test does not rely on that
  // matching fact order.
  EXPECT_EQ(contents, (std::set<std::string>{r.facts[0], r.facts[1]}));
  EXPECT_NE(mems[0].id, mems[1].id);

  // Entities reached the graph in the episode's namespace.
  std::set<std::string> node_ids;
  for (const auto& n : graph_.ListNodes("team-main")) node_ids.insert(n.value("id", ""));
  EXPECT_TRUE(node_ids.count("n_redis")) << ::testing::PrintToString(node_ids);

  // The namespace's cached recall answers are gone; others stay.
  EXPECT_FALSE(cache_.Get("q", "team-main", 5, 0.3).has_value());
  EXPECT_TRUE(cache_.Get("q", "other-main", 5, 0.3).has_value());

  // The episode is distilled: it is no longer listed as queued.
  auto queued = store_->QueuedEpisodes();
  ASSERT_TRUE(queued.ok());
  EXPECT_TRUE(queued->empty());

  auto decisions = vprop_.ListRecentDecisions(10);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].id, "distill_" + *episode);
  EXPECT_EQ(decisions[0].memory_ids, std::vector<std::string>{*episode});
  EXPECT_EQ(decisions[0].action, "distill");
  EXPECT_EQ(decisions[0].outcome, "success");
  auto c = dash_.Counters();
  EXPECT_EQ(c.useful_count, 1);
  EXPECT_EQ(c.distill_loss_count, 1);
  // The loss is 1 - 0.8 = 0.2, compared with a tolerance because the subtraction is not exact in
  // floating point.
  EXPECT_NEAR(c.distill_loss_sum, 0.2, 1e-9);
}

TEST_F(HookTest, DistillLossOnlyForScoredResultsAndClamped) {
  struct Case {
    double overall;
    int64_t losses;
    double loss_sum;
  };
  // The expected counters are running totals. Overall 0 records no loss; 1.2 gives -0.2, clamped
  // to 0, yet still counts as one; 0.3 adds 0.7 and makes the count two.
  const std::vector<Case> cases = {{0, 0, 0}, {1.2, 1, 0}, {0.3, 2, 0.7}};
  // Texts that confirm none of each other.
  const std::vector<std::string> texts = {"the nightly backup finished without errors today",
                                          "grafana dashboards were moved behind a proxy",
                                          "kafka retention was raised to fourteen days"};
  std::map<std::string, double> want_quality;  // by content
  int n = 0;
  for (const auto& c : cases) {
    const std::string text = texts.at(n);
    DistillResult r = RawFactResult(text);
    r.overall = c.overall;
    // Only the loss is clamped, not the stored score: the memory of the second case must come back
    // with quality 1.2.
    want_quality[r.facts.at(0)] = c.overall;
    // The raw fact is the episode text itself.
    hook_(r, {"ep_" + std::to_string(n++), text, "", "ns-main", "a"});
    auto counters = dash_.Counters();
    EXPECT_EQ(counters.distill_loss_count, c.losses) << c.overall;
    EXPECT_NEAR(counters.distill_loss_sum, c.loss_sum, 1e-9) << c.overall;
  }
  std::map<std::string, double> quality;
  for (const auto& m : Memories("ns-main")) quality[m.content] = m.quality_score;
  EXPECT_EQ(quality, want_quality);
  // The useful counter goes up once per hook call, including the call whose overall score is 0.
  EXPECT_EQ(dash_.Counters().useful_count, 3);
}

TEST_F(HookTest, ValidationWriteBackWritesOnlyChangedConfidences) {
  // A memory in another namespace that the validator already confirmed once.
  store::MemoryRecord m;
  m.id = "mem_other";
  m.ns = "other-main";
  m.content = "Redis listens on port 6379";
  m.quality_score = 0.5;
  m.category = "general";
  m.agent_id = "a";
  m.created_at = m.updated_at = clock_.Now();
  ASSERT_TRUE(store_->InsertMemory(m).ok());
  // Called directly, outside the hook, so the changed confidence waits in the validator until some
  // distillation collects it.
  validator_.Validate("Redis listens on port 6379 in production", {{m.id, m.content, 0.5}});
  double conf = Confidence(m.id);
  // If the confidence had stayed at 0.5, the stored score would match it below even without a
  // write.
  ASSERT_GT(conf, 0.5);

  DistillResult r;
  r.facts = {"Deployment finished on Monday"};
  r.overall = 0.9;
  // The episode belongs to ns-main, but the write-back updates by memory id, so the pending change
  // in other-main is written too.
  hook_(r, {"ep_1", "Deployment finished on Monday", "", "ns-main", "a"});
  EXPECT_DOUBLE_EQ(Memories("other-main").at(0).quality_score, conf);

  // Someone else changes the score; an unchanged confidence is not written again.
  ASSERT_TRUE(store_->Update("memories", m.id, Json{{"quality_score", 0.2}}).ok());
  hook_(r, {"ep_2", "Deployment finished on Monday", "", "ns-main", "a"});
  EXPECT_DOUBLE_EQ(Memories("other-main").at(0).quality_score, 0.2);

  // A new confirmation moves the confidence: the next distillation writes it.
  validator_.Validate("Redis listens on port 6379 in production", {{m.id, m.content, 0.5}});
  double conf2 = Confidence(m.id);
  // The new value must differ from the first one, or the last check could not tell the two
  // write-backs apart.
  ASSERT_NE(conf2, conf);
  hook_(r, {"ep_3", "Deployment finished on Monday", "", "ns-main", "a"});
  EXPECT_DOUBLE_EQ(Memories("other-main").at(0).quality_score, conf2);
}

// The episode confirms the namespace's earlier memories, never the facts taken from itself.
TEST_F(HookTest, ValidationSkipsTheEpisodesOwnFacts) {
  store::MemoryRecord m;
  m.id = "mem_earlier";
  m.ns = "ns-main";
  m.content = "Redis listens on port 6379";
  m.quality_score = 0.5;
  m.category = "general";
  m.agent_id = "a";
  ASSERT_TRUE(store_->InsertMemory(m).ok());

  const std::string text = "Redis listens on port 6379 since the Monday migration";
  DistillResult r;
  // Both facts would be confirmed by the episode if they were validated: one is its whole text,
  // the other repeats the earlier memory. Only their ids set them apart from mem_earlier.
  r.facts = {text, "Redis listens on port 6379"};
  r.overall = 0.7;
  hook_(r, {"ep_1", text, "", "ns-main", "a"});
  std::map<std::string, double> quality;  // by id
  for (const auto& mem : Memories("ns-main")) quality[mem.id] = mem.quality_score;
  ASSERT_EQ(quality.size(), 3u);
  // The earlier memory is confirmed and its confidence written back; the new facts keep the
  // overall score.
  const auto records = validator_.GetRecords();
  // A single record shows that the two new facts were never handed to the validator, not merely
  // that their scores stayed the same.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].memory_id, "mem_earlier");
  EXPECT_EQ(records[0].level, 1);
  for (const auto& [id, q] : quality) {
    EXPECT_DOUBLE_EQ(q, id == "mem_earlier" ? records[0].confidence : 0.7) << id;
  }
}

// With a null store the inner hook returns right after the graph step, and the outer hook checks
// each function before calling it. A null inner hook becomes an empty function, which the wrapper
// skips.
TEST(HookDeps, EveryCollaboratorIsOptional) {
  DistillResult r = RawFactResult("A raw fact that is long enough to keep.");
  CompletionHook hook = WrapWithDecisionValues(MakeCompletionHook(HookDeps{}), DecisionHookDeps{});
  hook(r, {"ep", "text", "", "ns", "a"});  // nothing to call, nothing fails
  CompletionHook outer_only = WrapWithDecisionValues(nullptr, DecisionHookDeps{});
  outer_only(r, {"ep", "text", "", "ns", "a"});
}

}  // namespace
}  // namespace tamri::distill
