#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "redis/redis_client.h"

namespace tamri::redis {

// RedisCache is a byte cache under "tamri:cache:<key>" with a one-hour lifetime. Without a
// client (or when a Redis read fails) it keeps the bytes in process memory instead, at most
// `max_items` of them (past that the tenth closest to expiry goes). Redis errors are never
// surfaced: a failed read is a miss, a failed write is dropped.
class RedisCache {
 public:
  static constexpr std::chrono::hours kTTL{1};
  static constexpr size_t kDefaultMaxItems = 10000;

  // `client` may be null (no Redis).
  RedisCache(RedisClient* client, const Clock& clock, std::chrono::nanoseconds ttl = kTTL,
             size_t max_items = kDefaultMaxItems);

  std::optional<std::string> Get(const std::string& key);
  void Set(const std::string& key, const std::string& data);
  void Del(const std::string& key);

  bool has_client() const { return client_ != nullptr; }
  // Number of items held in memory (expired ones included until they are swept).
  size_t fallback_size() const;

 private:
  struct CachedItem {
    std::string data;
    TimePoint expires_at;
  };
  void SweepLocked(TimePoint now);
  void TrimLocked();

  RedisClient* const client_;
  const Clock& clock_;
  const std::chrono::nanoseconds ttl_;
  const size_t max_items_;

  mutable std::shared_mutex mu_;  // guards the fields below
  std::map<std::string, CachedItem> fallback_;
  TimePoint next_sweep_{};
};

}  // namespace tamri::redis
