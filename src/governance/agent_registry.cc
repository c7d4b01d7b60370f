/*
 * Keeps the in-memory agent table behind one mutex and renders its records as JSON. Registration
 * puts a record with a new key in the table, touching updates its last activity, and listing
 * returns copies.
 */
#include "governance/agent_registry.h"

#include "common/crypto.h"
#include "common/time.h"

namespace tamri::governance {

OJson ToJSON(const AgentInfo& a) {
  OJson out;
  out["agent_id"] = a.agent_id;
  if (!a.api_key.empty()) out["api_key"] = a.api_key;
  OJson quota;
  quota["recall_qps"] = a.quota.recall_qps;
  quota["commit_qps"] = a.quota.commit_qps;
  quota["burst"] = a.quota.burst;
  out["quota"] = std::move(quota);
  out["registered"] = a.registered;
  out["last_seen"] = a.last_seen;
  return out;
}

AgentRegistry::Registered AgentRegistry::Register(const std::string& agent_id) {
  // Key and time are prepared before the lock, which then covers just the checks and the
  // insertion.
  AgentInfo info;
  info.agent_id = agent_id;
  info.api_key = "ov-" + RandomHex(32);
  info.registered_at = clock_.Now();
  std::lock_guard lock(mu_);
  // Tested before the limit, so a known id reports kExists even when the table is full.
  if (agents_.count(agent_id)) return {AgentInfo{}, RegisterError::kExists};
  if (agents_.size() >= kMaxAgents) return {AgentInfo{}, RegisterError::kFull};
  agents_.emplace(agent_id, info);
  return {std::move(info), RegisterError::kNone};
}

void AgentRegistry::TouchAgent(const std::string& agent_id) {
  const int64_t now = UnixMillis(clock_.Now());
  std::lock_guard lock(mu_);
  if (auto it = agents_.find(agent_id); it != agents_.end()) it->second.last_seen = now;
}

std::vector<AgentInfo> AgentRegistry::List() const {
  std::lock_guard lock(mu_);
  std::vector<AgentInfo> out;
  out.reserve(agents_.size());
  for (const auto& [id, a] : agents_) {
    out.push_back(a);
    // Clears the key in the copy; the stored record keeps its own.
    out.back().api_key.clear();
  }
  return out;
}

}  // namespace tamri::governance
