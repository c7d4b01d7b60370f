#include "retrieval/recall_pipeline.h"

#include <gtest/gtest.h>

namespace tamri::retrieval {
namespace {

using store::RecallResult;
using store::RerankResult;

TEST(ComputeBM25Score, Table) {
  struct Case {
    const char* query;
    const char* doc;
    double want;
  } cases[] = {
      {"gpu driver", "GPU gpu and one Driver", 1.0},  // 3 hits over 2 terms, capped
      {"a cuda", "cuda toolkit", 0.5},                // one-byte term skipped but counted
      {"nginx port", "nginx listens", 0.5},
      {"redis", "nothing here", 0.0},
      {"", "anything", 0.0},
      {"服务器重启", "昨天服务器重启了", 1.0},  // no spaces: one term matched whole
      {"服务器 重启", "服务器", 0.5},
      {"aaa", "aaaaaaa", 1.0},  // non-overlapping: 2 hits, capped
      {"ÄRGER", "ärger und ärger", 1.0},  // Unicode lower case
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ComputeBM25Score(c.query, c.doc), c.want) << c.query << " / " << c.doc;
  }
}

TEST(JaccardBigramSimilarity, Table) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"hello", "hello", 1.0}, {"a", "hello", 0.0}, {"a", "b", 1.0},     {"", "", 1.0},
      {"abc", "abd", 1.0 / 3}, {"ab", "AB", 0.0},   {"服务器", "服务", 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(JaccardBigramSimilarity(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(MMRSelect, RelevanceOnlyKeepsRerankOrderAndNoveltyPicksLeastSimilar) {
  std::vector<std::string> contents = {"gpu driver version 550", "gpu driver version 551",
                                       "the weather is sunny"};
  std::vector<RerankResult> reranked = {{0, 0.9, ""}, {1, 0.8, ""}, {2, 0.1, ""}};
  EXPECT_EQ(MMRSelect(reranked, contents, 3, 0.0), (std::vector<int64_t>{0, 1, 2}));
  // Full novelty: the first pick is still the most relevant (all similarities are 0), the
  // second is the text least like it.
  EXPECT_EQ(MMRSelect(reranked, contents, 2, 1.0), (std::vector<int64_t>{0, 2}));
  EXPECT_TRUE(MMRSelect({}, contents, 3, 0.3).empty());
  EXPECT_EQ(MMRSelect(reranked, contents, 1, 0.3).size(), 1u);
  // Positions outside the candidate list are kept in the pool but never compared.
  std::vector<RerankResult> odd = {{7, 0.9, ""}, {0, 0.5, ""}};
  EXPECT_EQ(MMRSelect(odd, contents, 2, 0.5), (std::vector<int64_t>{7, 0}));
  // Equal values: the earlier pool entry wins.
  std::vector<RerankResult> tie = {{1, 0.5, ""}, {0, 0.5, ""}};
  EXPECT_EQ(MMRSelect(tie, {"x", "y"}, 1, 0.0), (std::vector<int64_t>{1}));
}

TEST(FilterRawCategories, KeepsEverythingWhenOnlyRawRemains) {
  std::vector<RecallResult> raw = {{"a", "x", "对话", 1, ""}, {"b", "y", "raw", 1, ""}};
  EXPECT_EQ(FilterRawCategories(raw).size(), 2u);
  std::vector<RecallResult> mixed = {{"a", "x", "episodic", 1, ""}, {"b", "y", "general", 1, ""}};
  auto kept = FilterRawCategories(mixed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "b");
}

Candidate Cand(std::string id, bool shared, std::string category = "general") {
  Candidate c;
  c.memory.id = std::move(id);
  c.memory.category = std::move(category);
  c.from_shared = shared;
  return c;
}

std::vector<std::string> Ids(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.memory.id);
  return out;
}

TEST(SelectCandidates, ConcatenationUpToTheLimitThenTurns) {
  // Few candidates: own first, then shared, duplicates keep the own copy.
  std::vector<Candidate> few = {Cand("o1", false), Cand("o2", false), Cand("o1", true),
                                Cand("s1", true)};
  auto got = SelectCandidates(few, 50);
  EXPECT_EQ(Ids(got), (std::vector<std::string>{"o1", "o2", "s1"}));
  EXPECT_FALSE(got[0].from_shared);

  // Exactly at the limit nothing changes.
  std::vector<Candidate> at = {Cand("o1", false), Cand("o2", false), Cand("s1", true)};
  EXPECT_EQ(Ids(SelectCandidates(at, 3)), (std::vector<std::string>{"o1", "o2", "s1"}));

  // Past the limit the lists alternate; an id taken from the own list is skipped in shared.
  std::vector<Candidate> many = {Cand("o1", false), Cand("o2", false), Cand("o3", false),
                                 Cand("o1", true),  Cand("s1", true),  Cand("s2", true)};
  EXPECT_EQ(Ids(SelectCandidates(many, 4)), (std::vector<std::string>{"o1", "s1", "o2", "s2"}));
  // One list running out leaves the rest to the other.
  std::vector<Candidate> lopsided = {Cand("o1", false), Cand("o2", false), Cand("o3", false),
                                     Cand("s1", true)};
  EXPECT_EQ(Ids(SelectCandidates(lopsided, 3)), (std::vector<std::string>{"o1", "s1", "o2"}));
}

TEST(SelectCandidates, RawCategoriesAreDroppedUnlessNothingElseRemains) {
  size_t filtered = 0;
  auto got = SelectCandidates({Cand("a", false, "对话"), Cand("b", false)}, 50, &filtered);
  EXPECT_EQ(Ids(got), (std::vector<std::string>{"b"}));
  EXPECT_EQ(filtered, 1u);
  got = SelectCandidates({Cand("a", false, "对话"), Cand("b", false, "raw")}, 50, &filtered);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(filtered, 0u);
}

TEST(RecallNamespaces, Table) {
  EXPECT_EQ(RecallNamespaces("claude-main"), (std::vector<std::string>{"claude-main", "shared"}));
  EXPECT_EQ(RecallNamespaces("shared"), (std::vector<std::string>{"shared"}));
  EXPECT_EQ(RecallNamespaces(""), (std::vector<std::string>{""}));
}

TEST(RecallResultsCoding, RoundTripAndRejects) {
  std::vector<RecallResult> rs = {{"m1", "text <b>", "general", 0.25, "2026-01-01T00:00:00Z"}};
  auto back = DecodeRecallResults(EncodeRecallResults(rs));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].content, "text <b>");
  EXPECT_DOUBLE_EQ((*back)[0].score, 0.25);
  EXPECT_FALSE(DecodeRecallResults("{\"a\":1}").has_value());
  EXPECT_FALSE(DecodeRecallResults("not json").has_value());
  EXPECT_FALSE(DecodeRecallResults("[{\"score\":\"high\"}]").has_value());
  EXPECT_TRUE(DecodeRecallResults("[]").has_value());
}

}  // namespace
}  // namespace tamri::retrieval
