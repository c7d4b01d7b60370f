/*
 * Turns due maintenance triggers into background jobs and reports how each job ended. A tick walks
 * a fixed table, claims each trigger that may fire in running_, and spawns a task that runs the
 * job and then gives the claim back. The outcome goes to the trigger manager first and to the
 * optional callbacks afterwards.
 */
#include "selfopt/maintenance_scheduler.h"

#include <array>
#include <utility>

#include "common/log.h"

namespace tamri::selfopt {
namespace {

// The scheduled triggers and their jobs, in tick order ("t_conflict" is never scheduled).
constexpr std::array<std::pair<const char*, const char*>, 7> kSchedule{{
    {"t_distill", "distill"},
    {"t_merge", "merge"},
    {"t_prune", "prune"},
    {"t_decay", "decay"},
    {"t_backtrack", "backtrack"},
    {"t_gap", "gap_scan"},
    {"t_consolidation", "consolidation"},
}};

}  // namespace

MaintenanceScheduler::MaintenanceScheduler(TriggerManager& triggers, MaintenanceJobs jobs,
                                           TaskRunner& runner)
    : triggers_(triggers), jobs_(std::move(jobs)), runner_(runner) {}

void MaintenanceScheduler::Start() {
  runner_.Every("maintenance-scheduler", std::chrono::duration_cast<TaskRunner::Duration>(kTick),
                [this] { Tick(); });
}

bool MaintenanceScheduler::Running(const std::string& trigger_id) const {
  std::lock_guard lock(mu_);
  return running_.contains(trigger_id);
}

void MaintenanceScheduler::Tick() {
  for (const auto& [id, job] : kSchedule) {
    {
      std::lock_guard lock(mu_);
      if (running_.contains(id)) continue;
      // Asked only after the running check, because a successful TryFire records a firing: in the
      // other order a trigger that is passed over would lose its turn to the cooldown.
      if (!triggers_.TryFire(id)) continue;
      running_.insert(id);
    }
    std::string trigger = id, name = job;
    bool spawned = runner_.Spawn("maintenance-" + name, [this, trigger, name] {
      RunJob(trigger, name);
      std::lock_guard lock(mu_);
      running_.erase(trigger);
    });
    // Without a task nobody else would give the claim back, and the trigger would count as running
    // for good.
    if (!spawned) {
      std::lock_guard lock(mu_);
      running_.erase(id);
    }
  }
}

void MaintenanceScheduler::RunJob(const std::string& id, const std::string& job) {
  const bool consolidation = job == "distill" || job == "backtrack" || job == "consolidation";
  const std::function<Status()>* fn = nullptr;
  if (job == "distill") fn = &jobs_.cluster_consolidation;
  if (job == "backtrack" || job == "consolidation") fn = &jobs_.full_consolidation;
  if (job == "merge") fn = &jobs_.merge;
  if (job == "prune") fn = &jobs_.prune;
  if (job == "decay") fn = &jobs_.decay;
  if (job == "gap_scan") fn = &jobs_.gap_scan;
  // Covers a job name that matched nothing as well as an empty function; returning here skips both
  // the outcome and the callbacks.
  if (fn == nullptr || !*fn) {
    Logf("[scheduler] {}: {} not available", id, job);
    return;
  }
  Status s = Status::OK();
  if (consolidation) {
    // Held for the job alone, so the callbacks below run without it.
    std::lock_guard lock(consolidation_mu_);
    s = (*fn)();
  } else {
    s = (*fn)();
  }
  if (s.ok()) {
    triggers_.RecordSuccess(id);
  } else {
    Logf("[scheduler] {}: {} failed: {}", id, job, s.message());
    triggers_.RecordFail(id);
  }
  // "backtrack" runs the same function as "consolidation" but is not counted as a trial.
  if ((job == "distill" || job == "consolidation") && jobs_.skill_trial) jobs_.skill_trial(s.ok());
  if (jobs_.fired) jobs_.fired(id, job);
}

}  // namespace tamri::selfopt
