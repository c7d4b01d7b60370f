/*
 * Checks the evaluation's arithmetic and bookkeeping against values worked out by hand, with no
 * real pipeline involved. The scoring and category tests call the free functions directly. The
 * evaluator tests put TableRecall in the pipeline's place: a test fills its map with answers, runs
 * the evaluator, and can then check both the arguments that recall received and the figures that
 * came of its answers. ManualClock stands in for real time, which makes the run ids predictable.
 */
#include "retrieval/recall_eval.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/time.h"

namespace tamri::retrieval {
namespace {

using Ids = std::vector<std::string>;

// Between powers of two the value runs in a straight line: 6 is halved to 3 and then 1.5, giving 2
// + 0.5, where the true logarithm is about 2.585.
TEST(ApproxLog2, PiecewiseLinearBetweenPowersOfTwo) {
  const std::pair<double, double> cases[] = {{2, 1}, {3, 1.5}, {4, 2}, {5, 2.25}, {6, 2.5}, {8, 3}};
  for (const auto& [x, want] : cases) EXPECT_DOUBLE_EQ(ApproxLog2(x), want) << x;
}

// In the first case "y" is second of three, so its gain is 1 / ApproxLog2(3) = 1/1.5 against an
// ideal of 1. The figures are compared with a tolerance because the order of the floating-point
// steps can change the last digits.
TEST(ScoreQuery, HandComputedFigures) {
  struct Case {
    const char* what;
    Ids results;
    Ids expected;
    Ids hits, misses;
    double precision, recall, rr, ndcg;
  } cases[] = {
      {"second of three", {"x", "y", "z"}, {"y"}, {"y"}, {}, 1.0 / 3, 1, 0.5, 1 / 1.5},
      {"nothing found", {}, {"a"}, {}, {"a"}, 0, 0, 0, 0},
      {"nothing expected", {"a"}, {}, {}, {}, 0, 0, 0, 0},
      // Seven results (a graph expansion added two): precision is over the five shown, and the
      // seventh result counts for the reciprocal rank only.
      {"expanded answer",
       {"a", "b", "c", "d", "e", "f", "g"},
       {"a", "g"},
       {"a"},
       {"g"},
       1.0 / 5,
       0.5,
       1,
       1 / (1 + 1 / 1.5)},
      {"late expected id", {"a", "b", "c", "d", "e", "f"}, {"f"}, {}, {"f"}, 0, 0, 1.0 / 6, 0},
      // One result, three expected: the ideal answer would have shown all three.
      {"short answer",
       {"a"},
       {"a", "b", "c"},
       {"a"},
       {"b", "c"},
       1,
       1.0 / 3,
       1,
       1 / (1 + 1 / 1.5 + 1 / 2.0)},
      // More expected ids than fit in five: the ideal is five hits, and nDCG stays within 1.
      {"many expected",
       {"a", "b", "c", "d", "e"},
       {"a", "b", "c", "d", "e", "f", "g"},
       {"a", "b", "c", "d", "e"},
       {"f", "g"},
       1,
       5.0 / 7,
       1,
       1},
      {"repeated expected id", {"b", "a"}, {"a", "a"}, {"a"}, {}, 0.5, 1, 0.5, 1 / 1.5},
  };
  for (const auto& c : cases) {
    QueryScores s = ScoreQuery(c.results, c.expected);
    EXPECT_EQ(s.hits, c.hits) << c.what;
    EXPECT_EQ(s.misses, c.misses) << c.what;
    EXPECT_NEAR(s.precision, c.precision, 1e-12) << c.what;
    EXPECT_NEAR(s.recall, c.recall, 1e-12) << c.what;
    EXPECT_NEAR(s.reciprocal_rank, c.rr, 1e-12) << c.what;
    EXPECT_NEAR(s.ndcg, c.ndcg, 1e-12) << c.what;
  }
}

TEST(InferCategory, FirstCategoryInTableOrderWithWholeAsciiWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"hermes 的配置在哪", "system_fact"},  // tool and system keywords: system comes first
      {"comfyui 的风格", "user_pref"},       // preference before tool
      {"opencode路径", "proj_context"},      // project before tool
      {"the cost of hermes", "tool_usage"},  // "os" inside "cost" is no word
      {"用opencode写代码", "proj_context"},  // CJK around an ASCII word is a boundary
      {"用 opencode", "tool_usage"},
      {"Yoralx 的看法", "system_fact"},  // "Yoral" is not a whole word here: the default
      {"which os runs here", "system_fact"},
      {"gpu_driver", "system_fact"},  // no keyword as a word: the default
      {"Yoral 的习惯", "user_pref"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(InferCategory(query), want) << query;
  // The default is itself system_fact, so above, a match in the first row and no match look alike;
  // a different fallback shows that no row matched.
  EXPECT_EQ(InferCategory("nothing matches", "other"), "other");
}

// A recall that answers from a table (query -> result ids) and fails for unknown queries.
struct TableRecall {
  // The function holds this, so the table must outlive the evaluator and stay where it is. Tests
  // declare it first, and may change the answers between runs.
  RecallFn fn() {
    return [this](const std::string& q, const std::string& ns, int top_k, double diversity) {
      // Recorded before the lookup, so failing queries count as calls too.
      calls.push_back({q, ns, top_k, diversity});
      auto it = answers.find(q);
      // Both returns spell out the Result type because the lambda's return type is deduced and has
      // to be the same for each.
      if (it == answers.end()) return Result<std::vector<store::RecallResult>>(Status::Error("x"));
      std::vector<store::RecallResult> out;
      for (const auto& id : it->second) {
        store::RecallResult r;
        r.id = id;
        out.push_back(r);
      }
      return Result<std::vector<store::RecallResult>>(out);
    };
  }
  struct Call {
    std::string query, ns;
    int top_k;
    double diversity;
  };
  std::map<std::string, Ids> answers;
  std::vector<Call> calls;
};

// The keywords "gpu" and 偏好 put the two answered queries in different categories, so each tag's
// mean is one query's own figure. The third query has no answer in the table and must not enter
// the figures.
TEST(RecallEvaluator, RunFiguresByTagAndNamespace) {
  TableRecall recall;
  recall.answers = {{"gpu driver", {"x", "y", "z"}}, {"Yoral 的偏好", {"p"}}};
  ManualClock clock;
  RecallEvaluator eval(recall.fn(), clock);
  auto run = eval.Run({{"gpu driver", {"y"}}, {"Yoral 的偏好", {"p", "q"}}, {"fails", {"a"}}},
                      "bge-m3", "claude-main");
  ASSERT_TRUE(run.ok()) << run.message();
  ASSERT_EQ(recall.calls.size(), 3u);
  EXPECT_EQ(recall.calls[0].ns, "claude-main");
  EXPECT_EQ(recall.calls[0].top_k, 5);
  EXPECT_DOUBLE_EQ(recall.calls[0].diversity, 0.5);
  // Two queries ran: (recall 1, precision 1/3, rr 1/2, ndcg 2/3) and (1/2, 1, 1, 1/(1+2/3)).
  EXPECT_EQ(run->queries, 2);
  EXPECT_DOUBLE_EQ(run->recall_at_5, 0.75);
  EXPECT_DOUBLE_EQ(run->precision_at_5, (1.0 / 3 + 1) / 2);
  EXPECT_DOUBLE_EQ(run->mean_reciprocal_rank, 0.75);
  EXPECT_DOUBLE_EQ(run->ndcg, (1 / 1.5 + 0.6) / 2);
  EXPECT_EQ(run->recall_at_5_by_tag,
            (std::map<std::string, double>{{"system_fact", 1}, {"user_pref", 0.5}}));
  EXPECT_EQ(run->precision_at_5_by_tag,
            (std::map<std::string, double>{{"system_fact", 1.0 / 3}, {"user_pref", 1}}));
  EXPECT_EQ(run->recall_by_agent, (std::map<std::string, double>{{"claude-main", 0.75}}));
  ASSERT_EQ(run->query_details.size(), 2u);
  EXPECT_EQ(run->query_details[1].misses, (Ids{"q"}));

  OJson j = ToJSON(*run);
  std::vector<std::string> keys;
  // The keys are compared as a list, not a set, so a change in the order in which ToJSON writes
  // them fails here.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "model", "recall_at_5", "precision_at_5",
                                            "mean_reciprocal_rank", "ndcg", "recall_at_5_by_tag",
                                            "precision_at_5_by_tag", "recall_by_agent",
                                            "query_details", "queries", "ran_at"}));
  EXPECT_EQ(j["model"], "bge-m3");

  // The namespace defaults to "shared".
  recall.calls.clear();
  // A query that expects nothing scores 0 but still counts as having run, so the call succeeds.
  ASSERT_TRUE(eval.Run({{"gpu driver", {}}}, "", "").ok());
  EXPECT_EQ(recall.calls[0].ns, "shared");
}

TEST(RecallEvaluator, RefusalsAndFailures) {
  TableRecall recall;
  ManualClock clock;
  RecallEvaluator eval(recall.fn(), clock);
  struct Case {
    size_t queries;
    const char* message;
    int code;
  } cases[] = {
      {0, "at least one query required", RecallEvaluator::kBadRequest},
      {RecallEvaluator::kMaxQueries + 1, "too many queries (at most 100)",
       RecallEvaluator::kBadRequest},
      {2, "all queries failed", RecallEvaluator::kAllFailed},
  };
  for (const auto& c : cases) {
    // The table is empty, so a recall would fail, but the counts of 0 and 101 are refused before
    // any recall and report their own error.
    auto run = eval.Run(std::vector<EvalQuery>(c.queries, {"unknown", {"a"}}), "", "");
    ASSERT_FALSE(run.ok()) << c.queries;
    EXPECT_EQ(run.message(), c.message);
    EXPECT_EQ(run.status().code(), c.code);
  }
  EXPECT_TRUE(eval.GetHistory().runs.empty());
  EXPECT_EQ(eval.GetHistory().trend, "");
}

TEST(RecallEvaluator, RunIdsIncreaseAndHistoryIsBounded) {
  TableRecall recall;
  recall.answers = {{"q", {"a"}}};
  // The clock is never moved, so run i gets the id of second 1,800,000,000 + i, one past the id
  // before it.
  ManualClock clock(FromUnixSeconds(1'800'000'000));
  RecallEvaluator eval(recall.fn(), clock);
  std::string last;
  for (size_t i = 0; i < RecallEvaluator::kMaxRuns + 5; ++i) {
    auto run = eval.Run({{"q", {"a"}}}, "m" + std::to_string(i), "");
    ASSERT_TRUE(run.ok());
    // Ids have a fixed width with the largest unit first, so comparing them as strings compares
    // their times; the empty start value is below any id.
    EXPECT_GT(run->id, last);  // the clock stands still, the ids still rise
    EXPECT_EQ(run->id.size(), 15u);
    last = run->id;
  }
  // The id of this 106th run lies 105 seconds ahead of the clock, so only the date part is
  // compared. The run also pushes out one more: m0 to m5 are gone, which leaves m6 in front.
  EXPECT_EQ(eval.Run({{"q", {"a"}}}, "", "")->id.substr(0, 9), FormatLocal(clock.Now(), "%Y%m%d-"));
  auto h = eval.GetHistory();
  ASSERT_EQ(h.runs.size(), RecallEvaluator::kMaxRuns);
  EXPECT_EQ(h.runs.front().model, "m6");  // the oldest went first
  EXPECT_EQ(h.trend, "stable");
}

// With a single expected id, its place sets the reciprocal rank: first is 1, second is 0.5. Both
// changes lie far outside the 5% band that counts as stable.
TEST(RecallEvaluator, TrendComparesTheLastTwoRuns) {
  struct Case {
    std::vector<Ids> answers;  // one run per entry, each of the query "q" expecting "a"
    const char* want;
  } cases[] = {
      {{{"a"}}, "stable"},
      {{{"b", "a"}, {"a"}}, "improving"},  // 0.5 then 1
      {{{"a"}, {"b", "a"}}, "degrading"},  // 1 then 0.5
      {{{"a"}, {"a"}}, "stable"},
  };
  for (const auto& c : cases) {
    TableRecall recall;
    ManualClock clock;
    RecallEvaluator eval(recall.fn(), clock);
    for (const auto& ids : c.answers) {
      recall.answers["q"] = ids;
      ASSERT_TRUE(eval.Run({{"q", {"a"}}}, "", "").ok());
    }
    EXPECT_EQ(eval.GetHistory().trend, c.want) << c.answers.size();
  }
}

TEST(RecallEvaluator, GenerateUsesEveryTemplateInOrder) {
  TableRecall recall;
  // Only the first template has an answer; the other eleven recalls fail and must still produce
  // their entries.
  recall.answers = {{"Tamri是什么", {"m1", "", "m2"}}};
  ManualClock clock;
  RecallEvaluator eval(recall.fn(), clock);
  auto gold = eval.Generate("");
  ASSERT_EQ(gold.size(), 12u);
  EXPECT_EQ(gold[0].query, "Tamri是什么");
  EXPECT_EQ(gold[0].expected_ids, (Ids{"m1", "m2"}));  // empty ids are dropped
  EXPECT_TRUE(gold[1].expected_ids.empty());           // a failed recall gives none
  std::map<std::string, int> per_category;
  std::set<std::string> difficulties;
  for (const auto& g : gold) {
    ++per_category[g.category];
    difficulties.insert(g.difficulty);
  }
  EXPECT_EQ(per_category,
            (std::map<std::string, int>{
                {"proj_context", 3}, {"system_fact", 3}, {"tool_usage", 3}, {"user_pref", 3}}));
  EXPECT_EQ(difficulties, (std::set<std::string>{"easy", "hard", "medium"}));
  EXPECT_EQ(gold[11].query, "如何通过 API 扩展Tamri功能");
  for (const auto& call : recall.calls) {
    EXPECT_EQ(call.ns, "hermes");
    EXPECT_EQ(call.top_k, 3);
  }
  EXPECT_TRUE(eval.GetHistory().runs.empty());  // generating is no run
}

}  // namespace
}  // namespace tamri::retrieval
