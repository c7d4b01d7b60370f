/*
 * Walks the registered agents, soft-deletes the ephemeral memories of those idle too long, and
 * invalidates a namespace only when something in it was deleted.
 */
#include "governance/ephemeral_cleaner.h"

#include <algorithm>

#include "common/log.h"
#include "common/time.h"
#include "store/records.h"

namespace tamri::governance {

std::vector<std::string> EphemeralCleaner::CleanOnce() {
  const std::vector<AgentInfo> agents = registry_.List();
  const int64_t now = UnixMillis(clock_.Now());
  const std::vector<float> all(store::kVectorDim, 0.0f);
  std::vector<std::string> cleaned;
  for (const auto& a : agents) {
    // An agent that registered and has not made a request yet is as fresh as its registration.
    const int64_t since = std::max(a.last_seen, UnixMillis(a.registered_at));
    const int64_t idle = now - since;
    // The limit itself still counts as active: 300000 ms idle is kept, 300001 ms is cleaned.
    if (idle <= kIdleAfter.count()) continue;
    const std::string ns = a.agent_id + "-ephemeral";
    auto found = store_.Search("memories", all, kBatch, ns);
    // A failed search skips this agent only; the next pass tries again.
    if (!found.ok()) continue;
    int deleted = 0;
    for (const auto& m : *found) {
      if (store_.SoftDelete(m.id, kReason).ok()) ++deleted;
    }
    if (deleted == 0) continue;
    if (invalidate_) invalidate_(ns);
    Logf("[ephemeral] cleaned {} memories from {} (inactive for {}s)", deleted, ns, idle / 1000);
    cleaned.push_back(ns);
  }
  return cleaned;
}

void EphemeralCleaner::Start(TaskRunner& runner) {
  // The task captures this object, so the cleaner must outlive the runner's use of it.
  runner.Every("ephemeral-cleaner", kPeriod, [this] { CleanOnce(); });
}

}  // namespace tamri::governance
