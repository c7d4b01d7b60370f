#pragma once

// Recall evaluation: gold queries with the memory ids that should come back are run through the
// recall pipeline and scored (recall, precision, reciprocal rank and nDCG over the first five
// results), per query, per query category, per namespace and overall. Runs are kept in memory.
//
// Public names:
//   EvalQuery, EvalQueryDetail, EvalRun, GoldQuery   the records (ToJSON writes EvalRun)
//   QueryScores, ScoreQuery, ApproxLog2              one query's figures
//   InferCategory                                    the category of a query text
//   RecallFn, QuietRecall                            how the evaluator recalls
//   RecallEvaluator                                  runs, history with its trend, generation

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "retrieval/recall_pipeline.h"
#include "store/records.h"

namespace tamri::retrieval {

struct EvalQuery {
  std::string query;
  std::vector<std::string> expected_ids;
};

struct EvalQueryDetail {
  std::string query;
  std::vector<std::string> expected_ids;
  std::vector<std::string> hits;
  std::vector<std::string> misses;
  double recall_at_5 = 0;
  double precision_at_5 = 0;
};

struct EvalRun {
  std::string id;  // local time of the run, "YYYYMMDD-HHMMSS"; strictly increasing
  std::string model;
  double recall_at_5 = 0;
  double precision_at_5 = 0;
  double mean_reciprocal_rank = 0;
  double ndcg = 0;
  std::map<std::string, double> recall_at_5_by_tag;
  std::map<std::string, double> precision_at_5_by_tag;
  std::map<std::string, double> recall_by_agent;  // by the namespace evaluated
  std::vector<EvalQueryDetail> query_details;
  int queries = 0;  // queries that ran
  TimePoint ran_at = TimePoint::min();
};

// The run as its JSON record; empty maps and an empty detail list are left out.
OJson ToJSON(const EvalRun& run);

// A generated gold query.
struct GoldQuery {
  std::string query;
  std::vector<std::string> expected_ids;
  std::string category;
  std::string difficulty;
};

inline constexpr int kEvalCutoff = 5;

// One query's figures. Hits are the expected ids among the first five results, in result order;
// misses the expected ids that are not hits, in the given order. Precision is over the results
// shown (at most five), recall over the expected ids; the reciprocal rank is that of the first
// expected id anywhere in the results; nDCG compares the first five results with the ideal order
// of min(5, expected) hits.
struct QueryScores {
  std::vector<std::string> hits;
  std::vector<std::string> misses;
  double precision = 0;
  double recall = 0;
  double reciprocal_rank = 0;
  double ndcg = 0;
};
QueryScores ScoreQuery(const std::vector<std::string>& result_ids,
                       const std::vector<std::string>& expected_ids);

// The evaluation's logarithm: halve x until it is at most 2, counting the halvings h; the value
// is h + (x - 1). Exact at powers of two (log2(3) counts as 1.5, log2(5) as 2.25).
double ApproxLog2(double x);

// The category of a query: the first category of the table (system_fact, user_pref,
// proj_context, tool_usage) with a keyword in the text; ASCII keywords count only as whole
// words ("os" is not found in "hosts"). `fallback` when none matches.
std::string InferCategory(std::string_view query, std::string_view fallback = "system_fact");

using RecallFn = std::function<Result<std::vector<store::RecallResult>>(
    const std::string& query, const std::string& ns, int top_k, double diversity)>;

// Recalls through the pipeline without side effects, so that measuring recall does not change
// what it measures (no recall counts, co-recall, prefetch, gap records or cache).
RecallFn QuietRecall(RecallPipeline& pipeline);

class RecallEvaluator {
 public:
  // Runs kept (oldest out) and queries accepted per run.
  static constexpr size_t kMaxRuns = 100;
  static constexpr size_t kMaxQueries = 100;
  // Status codes of Run's errors: the caller's request, or no query could be recalled.
  static constexpr int kBadRequest = 400;
  static constexpr int kAllFailed = 500;

  RecallEvaluator(RecallFn recall, const Clock& clock);

  // Runs each query (recall of 5 at diversity 0.5 in `ns`, "shared" when empty); a query whose
  // recall fails is left out. The run is kept in the history.
  Result<EvalRun> Run(const std::vector<EvalQuery>& queries, const std::string& model,
                      const std::string& ns);

  struct History {
    std::vector<EvalRun> runs;  // oldest first
    std::string trend;          // "" without runs; else "improving", "degrading" or "stable"
  };
  History GetHistory() const;

  // The twelve gold queries (four categories, three difficulties), each with the ids that a
  // recall of 3 in `ns` ("hermes" when empty) returns today.
  std::vector<GoldQuery> Generate(const std::string& ns) const;

 private:
  RecallFn recall_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::deque<EvalRun> runs_;    // guarded by mu_
  int64_t last_id_second_ = 0;  // guarded by mu_; Unix second of the last run id
};

}  // namespace tamri::retrieval
