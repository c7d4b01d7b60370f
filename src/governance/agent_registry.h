#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "common/time.h"

namespace tamri::governance {

// The quota recorded for every agent. Informational: the access layer's rate table decides.
struct AgentQuota {
  int64_t recall_qps = 10;
  int64_t commit_qps = 2;
  int64_t burst = 20;
};

// One registered agent. `registered_at` is when it registered (not part of its JSON form).
struct AgentInfo {
  std::string agent_id;
  std::string api_key;  // "ov-" and 64 hexadecimal digits; only the registration reply shows it
  AgentQuota quota;
  std::string registered = "now";
  int64_t last_seen = 0;  // Unix milliseconds of the last request; 0 until the first
  TimePoint registered_at = kZeroTime;
};

// {"agent_id", "api_key" (left out when empty), "quota", "registered", "last_seen"}.
OJson ToJSON(const AgentInfo& a);

// AgentRegistry is the in-memory table of registered agents, empty at every start. The access
// layer touches an agent on each request it admits; the ephemeral cleaner reads a snapshot.
class AgentRegistry {
 public:
  // Ids longer than this are refused, and at most kMaxAgents are kept.
  static constexpr size_t kMaxIdBytes = 256;
  static constexpr size_t kMaxAgents = 10000;

  enum class RegisterError { kNone, kExists, kFull };
  struct Registered {
    AgentInfo info;
    RegisterError error = RegisterError::kNone;
  };

  explicit AgentRegistry(const Clock& clock) : clock_(clock) {}

  // Adds `agent_id` with a new key; an id already present is left unchanged (kExists).
  Registered Register(const std::string& agent_id);
  // Records activity of a registered agent now; other ids are ignored.
  void TouchAgent(const std::string& agent_id);
  // Every record, keys cleared, in id order.
  std::vector<AgentInfo> List() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, AgentInfo> agents_;  // guarded by mu_
};

}  // namespace tamri::governance
