#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/task_runner.h"

namespace tamri::selfopt {

// One built-in self-optimisation trigger: a condition on the dashboard's rates and the task it
// puts on the task pipeline when the condition holds outside its cooldown.
struct TriggerDef {
  std::string id;
  std::string type;
  Json condition;  // the threshold; read only when it is a real number
  std::string action;
  TimePoint last_fired{};  // zero until the first firing
  std::chrono::nanoseconds cooldown{};
  bool enabled = true;
  int64_t fire_count = 0;
};

// The eight built-in triggers, t1 to t8, in check order.
std::vector<TriggerDef> DefaultTriggerDefs();

// Whether a trigger's condition holds for the dashboard rates at `now`.
bool EvaluateTrigger(const TriggerDef& t, const std::map<std::string, double>& metrics,
                     TimePoint now);

// TriggerExecutor is the self-optimisation loop: every five minutes it tests the triggers
// against the dashboard's rates and hands each one that fires (outside its cooldown) to
// `on_fire`, which queues the trigger's action on the task pipeline.
class TriggerExecutor {
 public:
  static constexpr std::chrono::minutes kCheckInterval{5};
  using Metrics = std::function<std::map<std::string, double>()>;
  using OnFire = std::function<void(const TriggerDef&)>;

  TriggerExecutor(Metrics metrics, OnFire on_fire, const Clock& clock);

  // Starts the loop; the first check runs one interval after start.
  void Start(TaskRunner& runner);
  // One pass over the triggers (what the loop runs).
  void CheckAll();
  std::vector<TriggerDef> Triggers() const;

 private:
  const Metrics metrics_;
  const OnFire on_fire_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::vector<TriggerDef> triggers_;  // guarded by mu_; the list itself never changes
};

}  // namespace tamri::selfopt
