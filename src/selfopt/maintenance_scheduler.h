#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "common/status.h"
#include "common/task_runner.h"
#include "selfopt/trigger_manager.h"

namespace tamri::selfopt {

// The jobs the scheduler can run. An empty job is not available: its trigger fires, the job
// reports so and nothing else happens (no failure, no success, no notice).
struct MaintenanceJobs {
  std::function<Status()> cluster_consolidation;  // "distill"
  std::function<Status()> full_consolidation;     // "backtrack" and "consolidation"
  std::function<Status()> merge;                  // "merge"; empty keeps scheduled merging off
  std::function<Status()> prune;                  // "prune"
  std::function<Status()> decay;                  // "decay": the forgetting pass
  std::function<Status()> gap_scan;               // "gap_scan"
  // The outcome of a consolidation run as a trial of the skill "auto_distill".
  std::function<void(bool success)> skill_trial;
  // A job of the trigger ran.
  std::function<void(const std::string& trigger_id, const std::string& job)> fired;
};

// MaintenanceScheduler starts, every 30 s, the job of each maintenance trigger that may fire.
// Jobs run in background tasks, off the tick. A trigger whose previous job still runs is passed
// over (and not recorded as fired); consolidation runs, whatever their trigger, take turns.
class MaintenanceScheduler {
 public:
  static constexpr std::chrono::seconds kTick{30};

  MaintenanceScheduler(TriggerManager& triggers, MaintenanceJobs jobs, TaskRunner& runner);

  void Start();
  // One tick: starts the due jobs and returns at once.
  void Tick();
  // Whether a job of the trigger is running.
  bool Running(const std::string& trigger_id) const;

 private:
  void RunJob(const std::string& id, const std::string& job);

  TriggerManager& triggers_;
  const MaintenanceJobs jobs_;
  TaskRunner& runner_;
  mutable std::mutex mu_;
  std::set<std::string> running_;  // guarded by mu_; triggers whose job is under way
  std::mutex consolidation_mu_;    // held by every consolidation run
};

}  // namespace tamri::selfopt
