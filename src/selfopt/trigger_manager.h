#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"

namespace tamri::selfopt {

// One maintenance trigger as users see it. Condition, urgency, cooldown text and description are
// descriptive; the cooldown applied is that of the trigger's type.
struct Trigger {
  std::string id;
  std::string type;
  std::string condition;
  double urgency = 0;
  bool active = true;
  bool paused = false;
  std::string cooldown;
  int64_t fail_count = 0;
  TimePoint last_fired_at{};
  std::string description;
};

OJson TriggerJSON(const Trigger& t);

// The cooldown applied to triggers of a type (0 for an unknown type).
std::chrono::nanoseconds TriggerTypeCooldown(const std::string& type);

// TriggerManager holds the maintenance triggers: their last firing, pause and resume, and the
// automatic stop after three failed jobs in a row. The list is fixed at start.
class TriggerManager {
 public:
  static constexpr int64_t kMaxFailures = 3;

  explicit TriggerManager(const Clock& clock);

  // Fires the trigger when it may: known, active, not paused, fewer than three failures, and its
  // type's cooldown passed since the last firing. A trigger found with three failures is
  // deactivated.
  bool TryFire(const std::string& id);
  // A firing by hand: the last firing becomes now (no job runs). False for an unknown id.
  bool Fire(const std::string& id);
  // A job of the trigger failed; the third failure in a row deactivates it.
  void RecordFail(const std::string& id);
  // A job of the trigger ran without error: the failures start again from zero.
  void RecordSuccess(const std::string& id);
  bool Pause(const std::string& id);
  // Active again, not paused, no failures. False for an unknown id.
  bool Resume(const std::string& id);
  std::vector<Trigger> List() const;

 private:
  Trigger* FindLocked(const std::string& id);

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::vector<Trigger> triggers_;  // guarded by mu_
};

}  // namespace tamri::selfopt
