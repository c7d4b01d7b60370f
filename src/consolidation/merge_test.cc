#include "consolidation/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "governance/conflicts.h"
#include "store/mem_store.h"
#include "store/sqlite_store.h"
#include "tests/support/support.h"

namespace tamri::consolidation {
namespace {

store::MemoryRecord Mem(const std::string& id, const std::string& ns, const std::string& content,
                        const std::string& tier = store::kTierNormal) {
  store::MemoryRecord m;
  m.id = id;
  m.ns = ns;
  m.content = content;
  m.category = store::kCategoryGeneral;
  m.tier = tier;
  return m;
}

// The reasons of the deletion audit, by deleted id.
std::map<std::string, std::string> Deleted(store::LanceDB& s) {
  std::map<std::string, std::string> out;
  auto log = s.GetAuditLog(1000);
  EXPECT_TRUE(log.ok());
  for (const auto& e : *log) out[e["original_id"]] = e["reason"];
  return out;
}

// Each store that lists candidates its own way.
class MergeTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<store::LanceDB> NewStore() {
    if (GetParam() == "memory") return std::make_unique<store::MemLanceClient>(nullptr);
    auto s = store::SQLiteClient::Open(dir_.Join("m" + std::to_string(++n_) + ".db"),
                                       SystemClock::Get(), nullptr);
    EXPECT_TRUE(s.ok()) << s.message();
    return std::move(s).value();
  }
  testing::TempDir dir_;
  int n_ = 0;
};

TEST_P(MergeTest, OnlyTrueNearDuplicatesMerge) {
  struct Pair {
    std::string a, b;
    bool merge;
  };
  const std::vector<Pair> pairs = {
      // Same words, other case, punctuation or stop words.
      {"Alice prefers dark mode in the editor.", "alice prefers dark mode in editor", true},
      {"The GPU driver crashed on node 3", "GPU driver crashed on node 3 yesterday", true},
      {"用户喜欢深色模式", "用户喜欢深色模式。", true},
      {"服务器在周一晚上宕机了，原因是磁盘写满", "服务器在周一晚上宕机了，原因是磁盘写满！", true},
      // A short text is not a duplicate of a detailed one that contains it.
      {"GPU", "GPU driver crashed on node 3", false},
      {"Postgres", "Postgres 15 runs on db-2 with 64 GB of RAM", false},
      // One different number, name or day is another fact.
      {"GPU driver crashed on node 3", "GPU driver crashed on node 4", false},
      {"the nightly backup of the billing database runs at 02:00 on server alpha",
       "the nightly backup of the billing database runs at 03:00 on server alpha", false},
      {"服务器在周一宕机", "服务器在周二宕机", false},
      {"张三负责前端开发", "李四负责前端开发", false},
      // A negated statement is the opposite, however many words it shares.
      {"the nightly backup job for the production billing database on server alpha is enabled",
       "the nightly backup job for the production billing database on server alpha is not enabled",
       false},
      {"我喜欢猫", "我不喜欢猫", false},
      // Words missing from both sides: each has a detail the other lacks.
      {"deploy the api to staging on friday after review",
       "deploy the api to staging on friday after tests", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.a + " | " + p.b);
    auto s = NewStore();
    ASSERT_TRUE(s->InsertMemory(Mem("a", "n", p.a)).ok());
    ASSERT_TRUE(s->InsertMemory(Mem("b", "n", p.b)).ok());
    auto merged = MergeSimilar(*s);
    ASSERT_TRUE(merged.ok()) << merged.message();
    EXPECT_EQ(*merged, p.merge ? 1 : 0);
    auto deleted = Deleted(*s);
    if (p.merge) {
      // The longer text survives; the other names it.
      const bool a_longer =
          MergeTokens(p.a).size() > MergeTokens(p.b).size() ||
          (MergeTokens(p.a).size() == MergeTokens(p.b).size() && p.a.size() > p.b.size());
      const std::string gone = a_longer ? "b" : "a", kept = a_longer ? "a" : "b";
      EXPECT_EQ(deleted, (std::map<std::string, std::string>{{gone, "merged_into_" + kept}}));
    } else {
      EXPECT_TRUE(deleted.empty());
    }
  }
}

TEST_P(MergeTest, NamespacesTiersAndChains) {
  auto s = NewStore();
  const std::string text = "the release train leaves every tuesday at noon";
  ASSERT_TRUE(s->InsertMemory(Mem("x1", "alpha-main", text)).ok());
  ASSERT_TRUE(s->InsertMemory(Mem("y1", "beta-main", text)).ok());  // another namespace
  ASSERT_TRUE(s->InsertMemory(Mem("c1", "alpha-main", text + ".", store::kTierCore)).ok());
  // Three copies in one namespace: both shorter ones go into the most complete.
  ASSERT_TRUE(s->InsertMemory(Mem("x2", "alpha-main", text + " (confirmed)")).ok());
  ASSERT_TRUE(
      s->InsertMemory(Mem("x3", "alpha-main", "The release train leaves every Tuesday at noon!"))
          .ok());
  auto merged = MergeSimilar(*s);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 2);
  EXPECT_EQ(Deleted(*s), (std::map<std::string, std::string>{{"x1", "merged_into_x2"},
                                                             {"x3", "merged_into_x2"}}));
  // A second pass finds nothing more: deleted memories are not candidates.
  EXPECT_EQ(*MergeSimilar(*s), 0);
}

// The planner finds candidate pairs through an index of rare words; it must plan exactly what
// trying every earlier survivor in turn plans. Texts from a small vocabulary, so that many sets
// overlap, nest and tie on size, and some are negated pairs.
TEST(PlanMerges, MatchesTryingEverySurvivor) {
  std::mt19937 rng(29);
  const std::vector<std::string> vocab = {"redis", "port",  "staging", "node",    "backup", "gpu",
                                          "disk",  "cache", "queue",   "nightly", "alpha",  "beta"};
  std::vector<Candidate> cs;
  for (int i = 0; i < 600; ++i) {
    std::string text;
    const int n = 3 + static_cast<int>(rng() % 6);
    for (int w = 0; w < n; ++w) text += vocab[rng() % 6 + (i % 2) * (rng() % 7)] + " ";
    if (rng() % 10 == 0) text += "not ";
    Candidate c;
    c.id = "m" + std::to_string(i);
    c.ns = i % 3 == 0 ? "other" : "main";
    c.category = "general";
    c.content = text;
    c.created_at = TimePoint(std::chrono::seconds(rng() % 50));
    cs.push_back(std::move(c));
  }
  // The rule tried against every earlier survivor, in the planner's order.
  std::vector<MergePlan> want;
  for (const std::string ns : {"main", "other"}) {
    std::vector<size_t> order;
    for (size_t i = 0; i < cs.size(); ++i) {
      if (cs[i].ns == ns) order.push_back(i);
    }
    std::map<size_t, std::vector<std::string>> words;
    for (size_t i : order) words[i] = MergeTokens(cs[i].content);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (words[a].size() != words[b].size()) return words[a].size() > words[b].size();
      if (cs[a].content.size() != cs[b].content.size()) {
        return cs[a].content.size() > cs[b].content.size();
      }
      if (cs[a].created_at != cs[b].created_at) return cs[a].created_at < cs[b].created_at;
      return cs[a].id < cs[b].id;
    });
    std::vector<size_t> survivors;
    for (size_t m : order) {
      if (words[m].empty()) continue;
      auto kept = std::find_if(survivors.begin(), survivors.end(), [&](size_t s) {
        return words[m].size() * 5 >= words[s].size() * 4 &&
               std::includes(words[s].begin(), words[s].end(), words[m].begin(), words[m].end()) &&
               !governance::IsContradiction(cs[s].content, cs[m].content);
      });
      if (kept != survivors.end()) {
        want.push_back(MergePlan{cs[m].id, cs[*kept].id});
      } else {
        survivors.push_back(m);
      }
    }
  }
  auto key = [](const MergePlan& p) { return p.dropped + ">" + p.kept; };
  std::set<std::string> got_keys, want_keys;
  for (const auto& p : PlanMerges(cs)) got_keys.insert(key(p));
  for (const auto& p : want) want_keys.insert(key(p));
  EXPECT_GT(want_keys.size(), 50u) << "too few merges to show anything";
  EXPECT_EQ(got_keys, want_keys);
}

INSTANTIATE_TEST_SUITE_P(Stores, MergeTest, ::testing::Values("memory", "sqlite"));

}  // namespace
}  // namespace tamri::consolidation
