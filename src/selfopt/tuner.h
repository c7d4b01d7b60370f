#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"

namespace tamri::selfopt {

struct TuningConfig {
  double diversity = 0.5;
  double decay_rate = 0.015;
  int64_t gap_threshold = 3;
  int64_t distill_interval = 5;
  int64_t consolidate_after = 50;
};

// One change of a tuning parameter and why it was made.
struct TuningEvent {
  std::string parameter;
  double old_value = 0;
  double new_value = 0;
  std::string reason;
  TimePoint timestamp{};
};

OJson TuningConfigJSON(const TuningConfig& c);
OJson TuningEventJSON(const TuningEvent& e);

// The plain-language suggestions for the dashboard's rates, in a fixed order.
std::vector<std::string> TuningSuggestions(const std::map<std::string, double>& metrics);

// Tuner adjusts a few service parameters from the dashboard's rates when asked and keeps a
// bounded history of its changes (oldest out). A rule that would leave its parameter as it is
// changes and records nothing.
class Tuner {
 public:
  static constexpr size_t kMaxHistory = 1000;

  explicit Tuner(const Clock& clock) : clock_(clock) {}

  // Applies the rules in order and returns the changes made (empty: nothing to change).
  std::vector<TuningEvent> AutoTune(const std::map<std::string, double>& metrics);
  TuningConfig Config() const;
  std::vector<TuningEvent> History() const;

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  TuningConfig config_;              // guarded by mu_
  std::deque<TuningEvent> history_;  // guarded by mu_; oldest first
};

}  // namespace tamri::selfopt
