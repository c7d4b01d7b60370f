#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/time.h"
#include "redis/redis_client.h"

namespace tamri::selfopt {

struct VDecision {
  std::string id;
  std::vector<std::string> memory_ids;
  std::string action;
  std::string outcome;
  double v_value = 0;
  std::string parent_id;
  TimePoint timestamp = kZeroTime;
};
OJson ToJSON(const VDecision& d);
Result<VDecision> VDecisionFromJSON(const Json& j);

// VPropagator credits memories with the outcomes of the decisions taken with their help; a
// memory's value fades with e^(-decay x days) since the latest decision that used it. With Redis
// the state lives in "tamri:vprop_decisions" (decision id -> JSON) and "tamri:vprop_values"
// (memory id -> value with four decimals); each change writes only the fields it touched.
//
// Decisions are kept up to a bound (every distinct recall query records one): past
// `max_decisions` the oldest go, down to 90 % of the bound, from memory and from Redis. A
// memory's value still fades from its latest use, including uses by decisions that were let go.
class VPropagator {
 public:
  static constexpr double kDefaultDecayRate = 0.01;  // per day
  static constexpr size_t kDefaultMaxDecisions = 20000;

  explicit VPropagator(const Clock& clock, double decay_rate = kDefaultDecayRate,
                       size_t max_decisions = kDefaultMaxDecisions)
      : clock_(clock), decay_rate_(decay_rate), max_decisions_(max_decisions) {}

  VDecision RecordDecision(const std::string& id, const std::vector<std::string>& memory_ids,
                           const std::string& action, const std::string& outcome,
                           const std::string& parent_id);
  // Accumulated value faded by the time since its latest decision, rounded to two decimals.
  double GetMemVValue(const std::string& memory_id) const;
  // Newest first, at most n.
  std::vector<VDecision> ListRecentDecisions(size_t n) const;

  // Keeps the client (null: nothing) and loads both hashes.
  void EnableRedisPersistence(redis::RedisClient* client);

  // The value provider installed in the recall pipeline.
  std::function<double(const std::string&)> ValueProvider() {
    return [this](const std::string& id) { return GetMemVValue(id); };
  }

 private:
  void IndexLocked(const VDecision& d);
  void UnindexLocked(const VDecision& d);
  // Lets the oldest decisions go when more than max_decisions_ are held; returns their ids.
  std::vector<std::string> TrimLocked();

  const Clock& clock_;
  const double decay_rate_;
  const size_t max_decisions_;
  mutable std::shared_mutex mu_;  // guards the fields below
  std::map<std::string, VDecision> decisions_;
  std::map<std::string, double> mem_values_;
  // memory id -> (timestamp, decision id) of the decisions listing it, for the latest use.
  std::map<std::string, std::set<std::pair<TimePoint, std::string>>> uses_;
  // memory id -> latest timestamp among the decisions let go by TrimLocked that listed it.
  std::map<std::string, TimePoint> retired_uses_;
  redis::RedisClient* client_ = nullptr;
  std::mutex persist_mu_;  // keeps Redis writes in the order of the changes
};

}  // namespace tamri::selfopt
