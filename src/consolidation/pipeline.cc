/*
 * Runs one consolidation of the memory store and keeps a second from starting meanwhile.
 * RunWithMode asks the sidecar when both paths are set; without them, or when the sidecar fails,
 * it reads the candidates once, merges, counts conflicts and patterns, and prunes the graph.
 * Gauges, the full mode's graph upkeep and the push follow on both routes. Consolidator guards
 * this with one slot under mu_: whoever claims it executes, requests for the same mode share its
 * future, and others are refused. The task at the end reads the report back, partly from its
 * pattern text.
 */
#include "consolidation/pipeline.h"

#include <algorithm>
#include <map>

#include "common/log.h"
#include "consolidation/merge.h"
#include "graph/entity_names.h"

namespace tamri::consolidation {

namespace {

// The last second of 2023 (UTC): a creation time after the epoch but not after this is taken
// for a clock that was not set.
constexpr int64_t kSaneSince = 1704067199;
constexpr size_t kTimestampSamples = 100;
// The conflict pass compares each memory with this many of its namespace.
constexpr size_t kConflictPeers = 50;
constexpr double kHeuristicPrune = 0.1;
// Higher than the heuristic threshold, so a full run that already pruned at 0.1 can still drop
// edges between the two values.
constexpr double kMaintenancePrune = 0.15;

std::string DecayText(const std::map<std::string, double>& rates) {
  std::string out = "decay_rates=map[";
  bool first = true;
  for (const auto& [k, v] : rates) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + FormatJSONNumber(v);
  }
  return out + "]";
}

// A number from the store's statistics under the first key present.
std::optional<double> StatNumber(const Json& stats, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = stats.find(k);
    if (it != stats.end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

}  // namespace

OJson ToJSON(const ConsolidationReport& r) {
  OJson j;
  j["started_at"] = FormatRFC3339Nano(r.started_at);
  j["finished_at"] = FormatRFC3339Nano(r.finished_at);
  j["duration"] = r.duration;
  j["merged"] = r.merged;
  j["conflicts_found"] = r.conflicts_found;
  j["patterns"] = r.patterns.empty() ? OJson() : OJson(r.patterns);
  j["graph_pruned"] = r.graph_pruned;
  j["clusters_found"] = r.clusters_found;
  j["noise_points"] = r.noise_points;
  j["quality_score"] = r.quality_score;
  if (!r.errors.empty()) j["errors"] = r.errors;
  return j;
}

std::string Summary(const ConsolidationReport& r) {
  return "merged=" + std::to_string(r.merged) + " conflicts=" + std::to_string(r.conflicts_found) +
         " patterns=" + std::to_string(r.patterns.size()) +
         " pruned=" + std::to_string(r.graph_pruned);
}

// ---- the pipeline ------------------------------------------------------------------------------

Result<ConsolidationReport> ConsolidationPipeline::RunWithMode(const std::string& mode) {
  const TimePoint started = Now();
  if (mode == kModeFull || mode == kModeClusterOnly) {
    auto [suspicious, sampled] = CheckTimestampSanity();
    if (suspicious > 0) {
      Logf("[WARN] timestamp 检查: {}/{} 条记忆时间戳可疑（可能是 epoch-0），结果仅供参考",
           suspicious, sampled);
    }
  }
  ConsolidationReport rep;
  if (!d_.data_dir.empty() && !d_.sqlite_path.empty()) {
    auto res = d_.client.Run(d_.data_dir, d_.sqlite_path, mode);
    if (!res.ok()) {
      Logf("[consolidation] sidecar 不可用 ({})，改用内置启发式整合", res.message());
      if (d_.metrics != nullptr) d_.metrics->consolidate_failures().Add(1);
      rep = RunHeuristic();
    } else {
      rep.clusters_found = res->clusters;
      rep.noise_points = res->noise;
      rep.quality_score = res->quality_score;
      rep.patterns.push_back(DecayText(res->decay_rates));
      if (res->clusters <= 1) {
        Logf("[ERROR] consolidate 生成 clusters={}（疑似 epoch-0 数据或聚类失效），结果可能无效",
             res->clusters);
        rep.patterns.push_back("⚠️ clusters=" + std::to_string(res->clusters) + " 可能异常");
      }
      if (res->quality) {
        // RunConsolidateTask finds this entry by its leading "quality_score=" and parses the
        // number after it, so the two must change together.
        rep.patterns.push_back(fmt::format("quality_score={:.2f} low_info={} hallucinations={}",
                                           res->quality_score, res->quality->low_info,
                                           res->quality->hallucinations));
      }
      Logf("[consolidation] sidecar 完成: clusters={} noise={}", res->clusters, res->noise);
    }
  } else {
    rep = RunHeuristic();
  }
  // Set only here because RunHeuristic returns a whole new report that would overwrite an earlier
  // value.
  rep.started_at = started;
  UpdateGauges();
  // Adds to what the heuristic pass removed: two nodes at 0.1 and two more at 0.15 report 4. After
  // a sidecar run the sum starts from zero.
  if (mode == kModeFull) rep.graph_pruned += GraphMaintenance();
  rep.finished_at = Now();
  rep.duration = FormatDuration(rep.finished_at - rep.started_at);
  if (d_.broadcast) d_.broadcast("consolidation.done", Json{{"report", Summary(rep)}});
  return rep;
}

Result<int64_t> ConsolidationPipeline::MergeSimilar() {
  return consolidation::MergeSimilar(*d_.store);
}

ConsolidationReport ConsolidationPipeline::RunHeuristic() {
  ConsolidationReport rep;
  // One read of the candidates serves the three passes; the conflict and pattern passes see
  // what the merge left.
  auto candidates = LoadCandidates(*d_.store);
  if (candidates.ok()) {
    rep.merged = MergeCandidates(*d_.store, *candidates);
    rep.conflicts_found = ScanConflicts(*candidates);
    rep.patterns = MinePatterns(*candidates);
  } else {
    rep.errors.push_back("merge: " + candidates.message());
    rep.errors.push_back("conflicts: " + candidates.message());
    rep.errors.push_back("patterns: " + candidates.message());
  }
  // Needs no candidates, so the graph is pruned even when the read failed and the report carries
  // three errors.
  rep.graph_pruned = PruneGraph(kHeuristicPrune);
  return rep;
}

int64_t ConsolidationPipeline::ScanConflicts(const std::vector<Candidate>& candidates) {
  if (d_.conflicts == nullptr) return 0;
  // The first memories of each namespace, with their entities, are what each is compared with.
  std::map<std::string, std::vector<std::pair<size_t, Json>>> peers;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto& list = peers[candidates[i].ns];
    // Later memories of a full namespace are not peers, but the loop below still compares them
    // with the first 50.
    if (list.size() >= kConflictPeers) continue;
    list.emplace_back(i, Json{{"content", candidates[i].content},
                              {"entities", graph::ExtractEntitiesFromText(candidates[i].content)}});
  }
  int64_t found = 0;
  std::vector<Json> others;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto entities = graph::ExtractEntitiesFromText(candidates[i].content);
    // Without entities the detector is not asked, though such a memory can still serve as a peer
    // for others.
    if (entities.empty()) continue;
    others.clear();
    for (const auto& [j, record] : peers[candidates[i].ns]) {
      if (j != i) others.push_back(record);
    }
    found +=
        static_cast<int64_t>(d_.conflicts->Scan(candidates[i].content, entities, others).size());
  }
  return found;
}

std::vector<std::string> ConsolidationPipeline::MinePatterns(
    const std::vector<Candidate>& candidates) {
  std::map<std::string, int64_t> counts;
  for (const auto& c : candidates) ++counts[c.category];
  std::vector<std::string> out;
  for (const auto& [category, n] : counts) {
    // Three is the smallest count reported: four memories of "general" with one merged away give
    // "pattern:general (count=3)". The map makes the order alphabetical.
    if (n > 2) out.push_back("pattern:" + category + " (count=" + std::to_string(n) + ")");
  }
  return out;
}

int64_t ConsolidationPipeline::PruneGraph(double min_weight) {
  if (d_.graph == nullptr) return 0;
  // Counts nodes, not edges: if dropping one weak edge takes its two end nodes with it, the result
  // is 2.
  const int64_t before = d_.graph->Stats().node_count;
  d_.graph->Prune(min_weight);
  return before - d_.graph->Stats().node_count;
}

int64_t ConsolidationPipeline::GraphMaintenance() {
  if (d_.graph == nullptr) return 0;
  Logf("[consolidation] 图谱维护开始...");
  const int64_t pruned = PruneGraph(kMaintenancePrune);
  auto ranks = d_.graph->PageRank(0.85, 20);
  if (!ranks.empty()) Logf("[consolidation] PageRank 更新: {} nodes", ranks.size());
  const int64_t after = d_.graph->Stats().node_count;
  Logf("[consolidation] 图谱维护完成: 修剪 {} 个节点，当前 {} 节点", pruned, after);
  return pruned;
}

void ConsolidationPipeline::UpdateGauges() {
  if (d_.metrics == nullptr) return;
  if (auto stats = d_.store->Stats(); stats.ok()) {
    if (auto n = StatNumber(*stats, {"total_memories", "memory_count"})) {
      d_.metrics->total_memories().Set(*n);
    }
    if (auto n = StatNumber(*stats, {"total_episodes", "episode_count"})) {
      d_.metrics->total_episodes().Set(*n);
    }
  }
  if (d_.dashboard != nullptr) d_.metrics->SyncFromDashboard(d_.dashboard->Metrics());
}

std::pair<int64_t, int64_t> ConsolidationPipeline::CheckTimestampSanity() {
  auto candidates = LoadCandidates(*d_.store);
  // An empty store must leave here, since the division below would otherwise be by zero.
  if (!candidates.ok() || candidates->empty()) return {0, 0};
  const size_t n = candidates->size();
  // At least 1, because the divisor is never above n. With 250 memories it is 250 / 100 = 2, which
  // samples 125 of them; fewer than 200 are all sampled.
  const size_t step = n / std::min(n, kTimestampSamples);
  int64_t suspicious = 0, sampled = 0;
  for (size_t i = 0; i < n; i += step) {
    ++sampled;
    const TimePoint t = (*candidates)[i].created_at;
    if (IsZeroTime(t)) continue;
    const int64_t s = UnixSeconds(t);
    // The epoch itself gives 0 and is not counted; 2023-12-31T23:59:59Z is the last time that is.
    if (s > 0 && s <= kSaneSince) ++suspicious;
  }
  return {suspicious, sampled};
}

// ---- one run at a time -------------------------------------------------------------------------

struct Consolidator::Slot {
  std::string mode;
  std::promise<Result<ConsolidationReport>> promise;
  Outcome outcome;
};

// Sets `owned` only when the caller has claimed the slot and must execute it. Check and claim
// happen under one lock, so two callers cannot both become the owner.
Consolidator::Outcome Consolidator::Claim(const std::string& mode, std::shared_ptr<Slot>& owned) {
  std::lock_guard lock(mu_);
  if (running_ != nullptr) {
    if (running_->mode == mode) return running_->outcome;
    // A refusal is a future that is already fulfilled, so callers wait on it as on a run and
    // return at once.
    std::promise<Result<ConsolidationReport>> refused;
    refused.set_value(Status::Error("consolidation already running (mode " + running_->mode + ")",
                                    kAlreadyRunning));
    return refused.get_future().share();
  }
  running_ = std::make_shared<Slot>();
  running_->mode = mode;
  // A promise gives out its future only once, so the shared copy is kept for those who join later.
  running_->outcome = running_->promise.get_future().share();
  owned = running_;
  return running_->outcome;
}

void Consolidator::Execute(const std::shared_ptr<Slot>& slot) {
  Result<ConsolidationReport> r = Status::Error("consolidation failed");
  try {
    r = pipeline_.RunWithMode(slot->mode);
  } catch (const std::exception& e) {
    r = Status::Error(std::string("consolidation failed: ") + e.what());
  }
  {
    std::lock_guard lock(mu_);
    // Freed before the result is set, so a waiter that wakes and asks for another run does not
    // meet the finished one. The caller's `slot` keeps the promise alive.
    running_.reset();
  }
  slot->promise.set_value(std::move(r));
}

Result<ConsolidationReport> Consolidator::Run(const Options& options) {
  std::shared_ptr<Slot> owned;
  Outcome outcome = Claim(options.mode, owned);
  if (owned) Execute(owned);
  return outcome.get();
}

Consolidator::Outcome Consolidator::Start(const Options& options) {
  std::shared_ptr<Slot> owned;
  Outcome outcome = Claim(options.mode, owned);
  // With no runner, or when it does not take the task, the run happens here; otherwise the slot
  // would stay claimed and its waiters would hang. The task holds `this`, so the Consolidator must
  // outlive it.
  if (owned &&
      (runner_ == nullptr || !runner_->Spawn("consolidation", [this, owned] { Execute(owned); }))) {
    Execute(owned);
  }
  return outcome;
}

Result<int64_t> Consolidator::MergeSimilar() {
  {
    // Claim is not used because it would let a second merge join the first; here any run under way
    // means a refusal.
    std::lock_guard lock(mu_);
    if (running_ != nullptr) {
      return Status::Error("consolidation already running (mode " + running_->mode + ")",
                           kAlreadyRunning);
    }
    running_ = std::make_shared<Slot>();
    running_->mode = "merge";
    running_->outcome = running_->promise.get_future().share();
  }
  Result<int64_t> merged = Status::Error("merge failed");
  try {
    merged = pipeline_.MergeSimilar();
  } catch (const std::exception& e) {
    merged = Status::Error(std::string("merge failed: ") + e.what());
  }
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    // The move empties running_ and keeps the slot for the promise, which is set below without the
    // lock.
    slot = std::move(running_);
  }
  // Whoever joined a run of mode "merge" sees the count as a report.
  if (merged.ok()) {
    ConsolidationReport rep;
    rep.merged = *merged;
    slot->promise.set_value(rep);
  } else {
    slot->promise.set_value(merged.status());
  }
  return merged;
}

// ---- the self-optimisation task ----------------------------------------------------------------

Status RunConsolidateTask(Consolidator& consolidator, selfopt::Dashboard& dashboard) {
  auto r = consolidator.Run(Consolidator::Options{kModeFull});
  if (!r.ok()) return r.status();
  // Ten merges give a loss of 0.02; from 25 on the loss stays at 0.05.
  if (r->merged > 0) dashboard.RecordDistillLoss(std::min(r->merged * 0.002, 0.05));
  if (r->conflicts_found > 0) dashboard.RecordConflictResolved(true);
  for (const auto& p : r->patterns) {
    constexpr std::string_view kPrefix = "quality_score=";
    // Heuristic patterns start with "pattern:", so they do not get past this test.
    if (p.size() <= kPrefix.size() || p.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    try {
      size_t used = 0;
      const double q = std::stod(p.substr(kPrefix.size()), &used);
      // stod stops at the space after the number: "0.75 low_info=3" gives 0.75 and a loss of 0.25.
      if (used > 0) dashboard.RecordDistillLoss(1 - q);
    } catch (const std::exception&) {
      // not a number: nothing to learn
    }
  }
  return Status::OK();
}

}  // namespace tamri::consolidation
