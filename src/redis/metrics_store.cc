/*
 * Stores daily metric values in Redis hashes, or in a locked map when no client was given.
 */
#include "redis/metrics_store.h"

#include <fmt/format.h>

#include <mutex>

#include "redis/keys.h"

namespace tamri::redis {

void MetricsStore::Set(const std::string& date, const std::string& metric, double value) {
  if (client_ != nullptr) {
    const std::string key = kMetricsKeyPrefix + date;
    // A failed write leaves the expiry alone and is not copied to local_.
    if (client_->HSet(key, metric, fmt::format("{:.4f}", value)).ok()) {
      client_->Expire(key, kStateTTL);
    }
    return;
  }
  std::unique_lock lock(mu_);
  local_[date][metric] = value;
}

std::map<std::string, std::map<std::string, double>> MetricsStore::Local() const {
  std::shared_lock lock(mu_);
  return local_;
}

}  // namespace tamri::redis
