#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "redis/redis_client.h"

namespace tamri::redis {

// MetricsStore keeps one hash per day, "tamri:metrics:<YYYY-MM-DD>", field = metric name, value
// = the number with four decimals; each write renews the key's 90-day expiry. Without a client
// the values are kept in process memory.
class MetricsStore {
 public:
  explicit MetricsStore(RedisClient* client) : client_(client) {}

  void Set(const std::string& date, const std::string& metric, double value);

  // The in-memory values (used without Redis).
  std::map<std::string, std::map<std::string, double>> Local() const;

 private:
  RedisClient* const client_;
  mutable std::shared_mutex mu_;  // guards local_
  std::map<std::string, std::map<std::string, double>> local_;
};

}  // namespace tamri::redis
