#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/task_runner.h"
#include "governance/agent_registry.h"
#include "store/lancedb.h"

namespace tamri::governance {

// EphemeralCleaner removes the short-lived memories ("<agent>-ephemeral") of registered agents
// that have gone quiet: idle for more than kIdleAfter since their last request, or since they
// registered when they have made none. Agents that never registered are never cleaned.
class EphemeralCleaner {
 public:
  static constexpr std::chrono::milliseconds kIdleAfter{300000};
  static constexpr std::chrono::minutes kPeriod{5};
  static constexpr int64_t kBatch = 1000;  // memories fetched per namespace and pass
  static constexpr const char* kReason = "ephemeral_expired";

  // `invalidate` drops the cached recall answers of a namespace after deletions (may be empty).
  EphemeralCleaner(const AgentRegistry& registry, store::LanceDB& store, const Clock& clock,
                   std::function<void(const std::string&)> invalidate)
      : registry_(registry), store_(store), clock_(clock), invalidate_(std::move(invalidate)) {}

  // One pass: the namespaces in which at least one memory was deleted.
  std::vector<std::string> CleanOnce();
  // The pass every kPeriod, the first after kPeriod.
  void Start(TaskRunner& runner);

 private:
  const AgentRegistry& registry_;
  store::LanceDB& store_;
  const Clock& clock_;
  std::function<void(const std::string&)> invalidate_;
};

}  // namespace tamri::governance
