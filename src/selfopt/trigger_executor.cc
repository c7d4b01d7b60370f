/*
 * Decides on a timer which built-in triggers fire and passes each one to a callback. A pass takes
 * the rates from the metrics callback, then under the lock skips triggers that are disabled or
 * cooling down, tests the rest, and stamps and copies those that fire. The callbacks run on the
 * copies after the lock is released. Firing state lives only in memory, so a new executor starts
 * with no trigger cooling down.
 */
#include "selfopt/trigger_executor.h"

#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/time.h"

namespace tamri::selfopt {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The rate `key` when present.
std::optional<double> Rate(const std::map<std::string, double>& m, const char* key) {
  auto it = m.find(key);
  // Absent is kept apart from 0: a rate of 0 satisfies a "below" test, while a missing one must
  // fire nothing.
  if (it == m.end()) return std::nullopt;
  return it->second;
}

double Threshold(const Json& condition) {
  // Integers and booleans give 0 here, so a threshold that matters needs its decimal point: 48.0
  // is read as 48 hours, while a plain 48 would be read as 0.
  return condition.is_number_float() ? condition.get<double>() : 0;
}

}  // namespace

std::vector<TriggerDef> DefaultTriggerDefs() {
  auto def = [](const char* id, const char* type, Json cond, const char* action,
                std::chrono::nanoseconds cooldown) {
    TriggerDef t;
    t.id = id;
    t.type = type;
    t.condition = std::move(cond);
    t.action = action;
    t.cooldown = cooldown;
    t.last_fired = kZeroTime;
    return t;
  };
  return {
      def("t1", "commit_count", 50, "consolidate", hours(24)),
      def("t2", "time_since", 48.0, "consolidate", hours(24)),
      def("t3", "recall_miss", 3, "gap_classify", minutes(30)),
      def("t4", "quality_drop", 0.3, "deprecate_review", hours(1)),
      def("t5", "gap_detected", true, "gap_fill", minutes(5)),
      def("t6", "conflict_pending", 3, "conflict_yoral", minutes(10)),
      def("t7", "v_value_low", 0.2, "mem_review", hours(12)),
      def("t8", "decay_critical", 0.1, "archive_or_boost", hours(6)),
  };
}

bool EvaluateTrigger(const TriggerDef& t, const std::map<std::string, double>& m, TimePoint now) {
  const double threshold = Threshold(t.condition);
  if (t.type == "time_since") {
    // A trigger that has never fired is due at once, so its first firing comes with the first
    // check.
    if (IsZeroTime(t.last_fired)) return true;
    // Hours are fractional: 47.5 is still short of 48. With t2's 24 h cooldown, a firing 30 h ago
    // is past the cooldown but not yet due.
    return std::chrono::duration<double, std::ratio<3600>>(now - t.last_fired).count() >= threshold;
  }
  if (t.type == "recall_miss") {
    auto hit = Rate(m, "recall_hit_rate");
    return hit && *hit > 0 && t.fire_count == 0;
  }
  if (t.type == "quality_drop" || t.type == "v_value_low") {
    auto useful = Rate(m, "recall_usefulness_rate");
    // Both types read the same rate and differ by threshold: 0.25 fires t4 (0.3) but not t7 (0.2).
    return useful && *useful < threshold;
  }
  if (t.type == "gap_detected") {
    auto closure = Rate(m, "gap_closure_rate");
    return closure && *closure < 0.5;
  }
  if (t.type == "conflict_pending") {
    auto resolve = Rate(m, "auto_resolve_rate");
    return resolve && *resolve < 0.5;
  }
  if (t.type == "decay_critical") {
    auto deprecated = Rate(m, "deprecated_per_day");
    return deprecated && *deprecated > 5;
  }
  return false;  // "commit_count" and unknown kinds
}

TriggerExecutor::TriggerExecutor(Metrics metrics, OnFire on_fire, const Clock& clock)
    : metrics_(std::move(metrics)),
      on_fire_(std::move(on_fire)),
      clock_(clock),
      triggers_(DefaultTriggerDefs()) {}

void TriggerExecutor::Start(TaskRunner& runner) {
  runner.Every("trigger-executor", std::chrono::duration_cast<TaskRunner::Duration>(kCheckInterval),
               [this] { CheckAll(); });
  Logf("[executor] 触发器执行器启动 ({} triggers)", Triggers().size());
}

void TriggerExecutor::CheckAll() {
  // Taken before the lock, so a slow metrics source doesn't hold up readers. Without a source the
  // map is empty and only time_since can hold.
  const auto metrics = metrics_ ? metrics_() : std::map<std::string, double>{};
  const TimePoint now = clock_.Now();
  std::vector<TriggerDef> fired;
  {
    std::unique_lock lock(mu_);
    for (auto& t : triggers_) {
      if (!t.enabled) continue;
      if (!IsZeroTime(t.last_fired) && now - t.last_fired < t.cooldown) continue;
      if (!EvaluateTrigger(t, metrics, now)) continue;
      // Stamped before the callback runs, so the cooldown counts from the decision, and the copy
      // handed out already includes this firing in its count.
      t.last_fired = now;
      ++t.fire_count;
      fired.push_back(t);
    }
  }
  for (const auto& t : fired) {
    // Called without mu_ held, so a callback may call Triggers() without deadlocking.
    if (on_fire_) on_fire_(t);
    Logf("[executor] trigger {} fired (count={})", t.id, t.fire_count);
  }
}

std::vector<TriggerDef> TriggerExecutor::Triggers() const {
  std::shared_lock lock(mu_);
  return triggers_;
}

}  // namespace tamri::selfopt
