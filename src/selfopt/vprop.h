#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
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
// (memory id -> value with four decimals, and "used_:<memory id>" -> the time of its latest use,
// so a restart fades values exactly as before it); each change writes only the fields it touched.
//
// Everything held is bounded, since callers choose ids freely:
// - decisions: past `max_decisions`, or past ten memory ids per decision on average, the oldest
//   go, down to 90 % of the bound, from memory and from Redis. A memory's value still fades from
//   its latest use, including uses by decisions that were let go;
// - memories: past `max_memories`, those used longest ago go (they then read 0), down to 90 %;
// - decision ids longer than kMaxIDBytes (a recall's id carries its query) are keyed by their
//   first bytes and a SHA-256 digest of the whole id.
class VPropagator {
 public:
  static constexpr double kDefaultDecayRate = 0.01;  // per day
  static constexpr size_t kDefaultMaxDecisions = 20000;
  static constexpr size_t kDefaultMaxMemories = 100000;
  static constexpr size_t kRefsPerDecision = 10;  // memory ids held, on average, per decision
  static constexpr size_t kMaxIDBytes = 128;

  explicit VPropagator(const Clock& clock, double decay_rate = kDefaultDecayRate,
                       size_t max_decisions = kDefaultMaxDecisions,
                       size_t max_memories = kDefaultMaxMemories)
      : clock_(clock),
        decay_rate_(decay_rate),
        max_decisions_(max_decisions),
        max_refs_(max_decisions * kRefsPerDecision),
        max_memories_(max_memories) {}

  VDecision RecordDecision(const std::string& id, const std::vector<std::string>& memory_ids,
                           const std::string& action, const std::string& outcome,
                           const std::string& parent_id);
  // Accumulated value faded by the time since its latest use, rounded to two decimals.
  double GetMemVValue(const std::string& memory_id) const;
  // Newest first, at most n.
  std::vector<VDecision> ListRecentDecisions(size_t n) const;
  // The id a decision is kept under: `id` itself, or for a long one its first bytes, "#" and 32
  // hex digits of its SHA-256.
  static std::string DecisionKey(const std::string& id);

  // Keeps the client (null: nothing) and loads both hashes.
  void EnableRedisPersistence(redis::RedisClient* client);

  // The value provider installed in the recall pipeline.
  std::function<double(const std::string&)> ValueProvider() {
    return [this](const std::string& id) { return GetMemVValue(id); };
  }

  // Held counts, for bounds checks.
  size_t decision_count() const;
  size_t memory_count() const;

 private:
  struct MemValue {
    double value = 0;
    TimePoint last_used = kZeroTime;  // zero: never seen used (no fading)
  };
  // Lets the oldest decisions go when over a bound; returns their ids.
  std::vector<std::string> TrimDecisionsLocked();
  // Lets the memories used longest ago go when over the bound; returns their ids.
  std::vector<std::string> TrimMemoriesLocked();

  const Clock& clock_;
  const double decay_rate_;
  const size_t max_decisions_;
  const size_t max_refs_;
  const size_t max_memories_;
  mutable std::shared_mutex mu_;  // guards the fields below
  std::unordered_map<std::string, VDecision> decisions_;
  size_t refs_ = 0;  // memory ids listed by the held decisions
  std::unordered_map<std::string, MemValue> mems_;
  redis::RedisClient* client_ = nullptr;
  std::mutex persist_mu_;  // keeps Redis writes in the order of the changes
};

}  // namespace tamri::selfopt
