#pragma once

#include <chrono>

namespace tamri::redis {

// Every key the service keeps in Redis starts with "tamri:".
inline constexpr const char* kCacheKeyPrefix = "tamri:cache:";          // + 32 hex digits
inline constexpr const char* kHeartbeatKeyPrefix = "tamri:heartbeat:";  // + instance name
inline constexpr const char* kMetricsKeyPrefix = "tamri:metrics:";      // + YYYY-MM-DD
inline constexpr const char* kCoOccurKey = "tamri:cooccur";
inline constexpr const char* kDashboardKey = "tamri:dashboard";
inline constexpr const char* kGapsKey = "tamri:gaps";
inline constexpr const char* kGapMissesKey = "tamri:gap_misses";
inline constexpr const char* kCausalKey = "tamri:causal_entries";
inline constexpr const char* kVPropDecisionsKey = "tamri:vprop_decisions";
inline constexpr const char* kVPropValuesKey = "tamri:vprop_values";
inline constexpr const char* kSkillsKey = "tamri:skills";

// Hashes of runtime state live 90 days after their last write (each write renews the expiry).
inline constexpr std::chrono::seconds kStateTTL{90 * 24 * 3600};  // 7 776 000 s

}  // namespace tamri::redis
