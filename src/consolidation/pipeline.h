#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "common/task_runner.h"
#include "common/time.h"
#include "consolidation/client.h"
#include "consolidation/merge.h"
#include "governance/conflicts.h"
#include "graph/graph_store.h"
#include "selfopt/dashboard.h"
#include "selfopt/metrics.h"
#include "store/lancedb.h"

namespace tamri::consolidation {

inline constexpr const char* kModeFull = "full";
inline constexpr const char* kModeClusterOnly = "cluster_only";

// What one consolidation run did.
struct ConsolidationReport {
  TimePoint started_at = kZeroTime;
  TimePoint finished_at = kZeroTime;
  std::string duration;
  int64_t merged = 0;  // memories merged into another (none on the sidecar path)
  int64_t conflicts_found = 0;
  std::vector<std::string> patterns;
  int64_t graph_pruned = 0;
  int64_t clusters_found = 0;       // sidecar path
  int64_t noise_points = 0;         // sidecar path
  double quality_score = 0;         // sidecar path
  std::vector<std::string> errors;  // steps of the heuristic pass that failed
};
// JSON form, keys in declared order; an empty pattern list is null, "errors" left out when empty.
OJson ToJSON(const ConsolidationReport& r);
// The one-line summary of the "consolidation.done" push.
std::string Summary(const ConsolidationReport& r);

struct PipelineDeps {
  store::LanceDB* store = nullptr;
  graph::GraphStore* graph = nullptr;  // may be null: no graph steps
  const governance::ConflictDetector* conflicts = nullptr;
  // Handed to the sidecar. The sidecar is asked only when both are set, which assembly does
  // when the memory store is the sidecar's own (the only rows it can cluster).
  std::string data_dir;
  std::string sqlite_path;
  SidecarClient client;
  // "consolidation.done" to every WebSocket client (type, data); may be empty.
  std::function<void(const std::string&, const Json&)> broadcast;
  selfopt::ServiceMetrics* metrics = nullptr;     // may be null
  const selfopt::Dashboard* dashboard = nullptr;  // may be null
  const Clock* clock = &SystemClock::Get();
};

// ConsolidationPipeline runs one consolidation of the memory store: through the sidecar when it
// is configured and answers (a configured sidecar that fails counts one consolidation failure
// in the metrics), else the built-in heuristic pass (merge near-duplicates, count
// conflicts and category patterns, prune the graph). Mode "full" also maintains the graph
// (prune, PageRank). Runs are not serialised here; Consolidator does that.
class ConsolidationPipeline {
 public:
  explicit ConsolidationPipeline(PipelineDeps deps) : d_(std::move(deps)) {}

  // Never fails on its own: the heuristic pass always yields a report.
  Result<ConsolidationReport> RunWithMode(const std::string& mode);
  // The heuristic merge alone (the maintenance scheduler's "merge" job).
  Result<int64_t> MergeSimilar();

  // Records checked by the time-stamp check: (suspicious, sampled). A record is suspicious when
  // created after the epoch but before 2024.
  std::pair<int64_t, int64_t> CheckTimestampSanity();

 private:
  ConsolidationReport RunHeuristic();
  int64_t ScanConflicts(const std::vector<Candidate>& candidates);
  std::vector<std::string> MinePatterns(const std::vector<Candidate>& candidates);
  int64_t PruneGraph(double min_weight);
  int64_t GraphMaintenance();
  void UpdateGauges();
  TimePoint Now() const { return d_.clock->Now(); }

  PipelineDeps d_;
};

// Consolidator serialises runs: one at a time, whoever asks (the admin endpoint, the task
// pipeline, the maintenance scheduler). A request for the mode already running joins that run
// and gets its report; a request for another mode, or a merge while a run is under way, is
// refused with kAlreadyRunning. A run started in the background owns its result: a caller that
// stops waiting does not disturb it.
class Consolidator {
 public:
  static constexpr int kAlreadyRunning = 409;
  struct Options {
    std::string mode = kModeClusterOnly;
  };
  using Outcome = std::shared_future<Result<ConsolidationReport>>;

  // `runner` runs Start's runs (null: Start runs on the caller's thread).
  Consolidator(ConsolidationPipeline& pipeline, TaskRunner* runner)
      : pipeline_(pipeline), runner_(runner) {}

  // Runs (or joins) and waits for the report.
  Result<ConsolidationReport> Run(const Options& options);
  // Starts (or joins) a run in the background.
  Outcome Start(const Options& options);
  // The heuristic merge, refused while a run is under way.
  Result<int64_t> MergeSimilar();

 private:
  struct Slot;
  // Claims the one slot for `mode`: the running slot's outcome to join, or a new slot to run
  // (owner = true), or a refusal.
  Outcome Claim(const std::string& mode, std::shared_ptr<Slot>& owned);
  void Execute(const std::shared_ptr<Slot>& slot);

  ConsolidationPipeline& pipeline_;
  TaskRunner* runner_;
  std::mutex mu_;
  std::shared_ptr<Slot> running_;  // guarded by mu_
};

// The "consolidate" task of the self-optimisation pipeline: a full run, then the dashboard
// learns from it (a distillation loss for merges and for the sidecar's quality, a resolved
// conflict when conflicts were found).
Status RunConsolidateTask(Consolidator& consolidator, selfopt::Dashboard& dashboard);

}  // namespace tamri::consolidation
