/*
 * Measures how well recall brings back the memories a query should find, and keeps the latest runs
 * for comparison. Run sends its queries one by one through the recall function, ScoreQuery turns
 * each answer into figures, InferCategory names the group they are averaged in, and the finished
 * run joins a bounded list under mu_. GetHistory copies that list and compares its last two runs.
 * Generate works the other way, taking what recall returns for fixed templates as the expected
 * ids. Recalls happen outside the lock, so concurrent callers need a recall function that allows
 * concurrent calls.
 */
#include "retrieval/recall_eval.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "common/time.h"

namespace tamri::retrieval {

namespace {

// The pipeline weighs diversity against relevance with this; at 0.5 the two count equally. Run and
// Generate share it so that gold ids are gathered under the setting they are later scored with.
constexpr double kEvalDiversity = 0.5;
// Limits the ranked picks, not the ids: the pipeline widens an answer of fewer than five through
// its graph when it has one, so a generated query can expect more than three ids.
constexpr int kGenerateTopK = 3;

struct CategoryKeywords {
  const char* category;
  std::vector<std::string_view> keywords;
};

// Tried in this order; the first category with a keyword in the query wins.
const std::vector<CategoryKeywords>& CategoryTable() {
  static const std::vector<CategoryKeywords> table = {
      {"system_fact", {"os", "系统", "gpu", "内存", "ram", "端口", "配置"}},
      {"user_pref", {"偏好", "风格", "喜欢", "Yoral"}},
      {"proj_context", {"项目", "路径", "代码", "设计文档"}},
      {"tool_usage", {"工具", "comfyui", "hermes", "opencode"}},
  };
  return table;
}

struct Template {
  const char* category;
  const char* difficulty;
  const char* query;
};

constexpr Template kTemplates[] = {
    {"system_fact", "easy", "Tamri是什么"},
    {"system_fact", "medium", "Tamri的图谱扩展机制是什么"},
    {"system_fact", "hard", "Tamri如何通过 E1 提取和 MMR 实现多样去重"},
    {"user_pref", "easy", "Yoral的偏好是什么"},
    {"user_pref", "medium", "Yoral喜欢什么样的工作方式"},
    {"user_pref", "hard", "如何根据Yoral的偏好调整记忆检索策略"},
    {"proj_context", "easy", "当前项目的技术栈是什么"},
    {"proj_context", "medium", "Tamri项目有哪些核心组件"},
    {"proj_context", "hard", "Tamri和其他记忆系统相比有什么架构优势"},
    {"tool_usage", "easy", "如何使用 recall 接口"},
    {"tool_usage", "medium", "Tamri有哪些管理工具"},
    {"tool_usage", "hard", "如何通过 API 扩展Tamri功能"},
};

bool IsASCII(std::string_view s) {
  // Plain char may be signed, so without the cast a byte of a Chinese character could be negative
  // and pass as below 0x80.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `keyword` occurs in `text`; an ASCII keyword only where no letter, digit or "_" touches
// it on either side.
bool ContainsKeyword(std::string_view text, std::string_view keyword) {
  const bool whole_word = IsASCII(keyword);
  // A rejected occurrence does not end the search: for "os" in "cost of os", the one inside "cost"
  // fails because "c" touches it, and the one at the end succeeds.
  for (size_t pos = text.find(keyword); pos != std::string_view::npos;
       pos = text.find(keyword, pos + 1)) {
    if (!whole_word) return true;
    const size_t end = pos + keyword.size();
    const bool left = pos == 0 || !IsWordByte(text[pos - 1]);
    const bool right = end == text.size() || !IsWordByte(text[end]);
    if (left && right) return true;
  }
  return false;
}

double Mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

std::map<std::string, double> Means(const std::map<std::string, std::vector<double>>& groups) {
  std::map<std::string, double> out;
  for (const auto& [key, values] : groups) out[key] = Mean(values);
  return out;
}

OJson DetailJSON(const EvalQueryDetail& d) {
  OJson o;
  o["query"] = d.query;
  o["expected_ids"] = d.expected_ids;
  o["hits"] = d.hits;
  o["misses"] = d.misses;
  o["recall_at_5"] = d.recall_at_5;
  o["precision_at_5"] = d.precision_at_5;
  return o;
}

}  // namespace

double ApproxLog2(double x) {
  int halvings = 0;
  while (x > 2) {
    x /= 2;
    ++halvings;
  }
  // ScoreQuery passes at least 2, for which this is 1, so its divisions by the result are never by
  // zero.
  return halvings + (x - 1);
}

QueryScores ScoreQuery(const std::vector<std::string>& result_ids,
                       const std::vector<std::string>& expected_ids) {
  QueryScores s;
  // The expected ids as a set, in their given order.
  std::vector<std::string> expected;
  std::set<std::string> want;
  for (const auto& id : expected_ids) {
    // Repeats are dropped so that they do not enlarge the denominator of recall: with "a" expected
    // twice and found once, recall is 1/1, not 1/2.
    if (want.insert(id).second) expected.push_back(id);
  }
  const size_t n = result_ids.size();
  // Asking for five does not bound the answer: four ranked results plus three from the graph make
  // seven, so the cut is made here.
  const size_t shown = std::min<size_t>(n, kEvalCutoff);
  std::set<std::string> hit;
  double dcg = 0;
  for (size_t k = 0; k < shown; ++k) {
    if (!want.count(result_ids[k])) continue;
    dcg += 1.0 / ApproxLog2(static_cast<double>(k) + 2);
    if (hit.insert(result_ids[k]).second) s.hits.push_back(result_ids[k]);
  }
  for (const auto& id : expected) {
    if (!hit.count(id)) s.misses.push_back(id);
  }
  if (shown > 0) s.precision = static_cast<double>(s.hits.size()) / static_cast<double>(shown);
  if (!expected.empty()) {
    s.recall = static_cast<double>(s.hits.size()) / static_cast<double>(expected.size());
  }
  for (size_t i = 0; i < n; ++i) {
    if (want.count(result_ids[i])) {
      s.reciprocal_rank = 1.0 / static_cast<double>(i + 1);
      break;
    }
  }
  double idcg = 0;
  // With two ids expected and only one found, in first place, dcg is 1, idcg is 1 + 1/1.5 and nDCG
  // is 0.6.
  const size_t ideal = std::min<size_t>(kEvalCutoff, expected.size());
  for (size_t k = 0; k < ideal; ++k) idcg += 1.0 / ApproxLog2(static_cast<double>(k) + 2);
  if (idcg > 0) s.ndcg = dcg / idcg;
  return s;
}

std::string InferCategory(std::string_view query, std::string_view fallback) {
  for (const auto& row : CategoryTable()) {
    for (std::string_view keyword : row.keywords) {
      if (ContainsKeyword(query, keyword)) return row.category;
    }
  }
  return std::string(fallback);
}

OJson ToJSON(const EvalRun& run) {
  OJson o;
  o["id"] = run.id;
  o["model"] = run.model;
  o["recall_at_5"] = run.recall_at_5;
  o["precision_at_5"] = run.precision_at_5;
  o["mean_reciprocal_rank"] = run.mean_reciprocal_rank;
  o["ndcg"] = run.ndcg;
  if (!run.recall_at_5_by_tag.empty()) o["recall_at_5_by_tag"] = run.recall_at_5_by_tag;
  if (!run.precision_at_5_by_tag.empty()) o["precision_at_5_by_tag"] = run.precision_at_5_by_tag;
  if (!run.recall_by_agent.empty()) o["recall_by_agent"] = run.recall_by_agent;
  if (!run.query_details.empty()) {
    OJson details = OJson::array();
    for (const auto& d : run.query_details) details.push_back(DetailJSON(d));
    o["query_details"] = std::move(details);
  }
  o["queries"] = run.queries;
  o["ran_at"] = FormatRFC3339Nano(run.ran_at);
  return o;
}

// The returned function holds a reference, so the pipeline must outlive it and any evaluator built
// on it.
RecallFn QuietRecall(RecallPipeline& pipeline) {
  return [&pipeline](const std::string& query, const std::string& ns, int top_k, double diversity) {
    return pipeline.Recall(query, ns, top_k, diversity, nullptr, RecallEffects::kNone);
  };
}

RecallEvaluator::RecallEvaluator(RecallFn recall, const Clock& clock)
    : recall_(std::move(recall)), clock_(clock) {}

Result<EvalRun> RecallEvaluator::Run(const std::vector<EvalQuery>& queries,
                                     const std::string& model, const std::string& ns_in) {
  if (queries.empty()) return Status::Error("at least one query required", kBadRequest);
  if (queries.size() > kMaxQueries) {
    return Status::Error("too many queries (at most " + std::to_string(kMaxQueries) + ")",
                         kBadRequest);
  }
  const std::string ns = ns_in.empty() ? "shared" : ns_in;
  EvalRun run;
  run.model = model;
  std::vector<double> recalls, precisions, rrs, ndcgs;
  std::map<std::string, std::vector<double>> recall_by_tag, precision_by_tag;
  for (const EvalQuery& q : queries) {
    auto got = recall_(q.query, ns, kEvalCutoff, kEvalDiversity);
    // A failed query adds to neither the sums nor the count: of three queries with one failing,
    // the means divide by two.
    if (!got.ok()) continue;
    std::vector<std::string> ids;
    for (const auto& r : *got) ids.push_back(r.id);
    QueryScores s = ScoreQuery(ids, q.expected_ids);
    recalls.push_back(s.recall);
    precisions.push_back(s.precision);
    rrs.push_back(s.reciprocal_rank);
    ndcgs.push_back(s.ndcg);
    const std::string category = InferCategory(q.query);
    recall_by_tag[category].push_back(s.recall);
    precision_by_tag[category].push_back(s.precision);
    run.query_details.push_back(EvalQueryDetail{q.query, q.expected_ids, std::move(s.hits),
                                                std::move(s.misses), s.recall, s.precision});
  }
  if (recalls.empty()) return Status::Error("all queries failed", kAllFailed);
  run.queries = static_cast<int>(recalls.size());
  run.recall_at_5 = Mean(recalls);
  run.precision_at_5 = Mean(precisions);
  run.mean_reciprocal_rank = Mean(rrs);
  run.ndcg = Mean(ndcgs);
  run.recall_at_5_by_tag = Means(recall_by_tag);
  run.precision_at_5_by_tag = Means(precision_by_tag);
  run.recall_by_agent[ns] = run.recall_at_5;

  // The time is read and the id chosen under the same lock as the append, so concurrent runs enter
  // the list in the order of their ids.
  std::unique_lock lock(mu_);
  // Ids are the run's local time to the second; a run within the second of the one before takes
  // the next free second, so ids never repeat and always increase.
  run.ran_at = clock_.Now();
  // With the last id at second 1000 and the clock still there, this gives 1001, while ran_at keeps
  // the clock's own time. A clock that was set back also continues from the last id.
  const int64_t second = std::max(UnixSeconds(run.ran_at), last_id_second_ + 1);
  last_id_second_ = second;
  run.id = FormatLocal(FromUnixSeconds(second), "%Y%m%d-%H%M%S");
  runs_.push_back(run);
  while (runs_.size() > kMaxRuns) runs_.pop_front();
  return run;
}

RecallEvaluator::History RecallEvaluator::GetHistory() const {
  History h;
  std::shared_lock lock(mu_);
  h.runs.assign(runs_.begin(), runs_.end());
  lock.unlock();
  if (h.runs.empty()) return h;
  h.trend = "stable";
  if (h.runs.size() >= 2) {
    const double last = h.runs.back().mean_reciprocal_rank;
    const double before = h.runs[h.runs.size() - 2].mean_reciprocal_rank;
    // Small changes stay "stable": from 0.50, the next run must exceed 0.525 or fall below 0.475.
    // After a run at 0, a positive value is an improvement and another 0 is stable.
    if (last > before * 1.05) {
      h.trend = "improving";
    } else if (last < before * 0.95) {
      h.trend = "degrading";
    }
  }
  return h;
}

std::vector<GoldQuery> RecallEvaluator::Generate(const std::string& ns_in) const {
  const std::string ns = ns_in.empty() ? "hermes" : ns_in;
  std::vector<GoldQuery> out;
  for (const Template& t : kTemplates) {
    GoldQuery g{t.query, {}, t.category, t.difficulty};
    // A failed recall still yields its template, with no expected ids, so the number and order of
    // entries do not depend on the pipeline.
    if (auto got = recall_(t.query, ns, kGenerateTopK, kEvalDiversity); got.ok()) {
      for (const auto& r : *got) {
        if (!r.id.empty()) g.expected_ids.push_back(r.id);
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace tamri::retrieval
