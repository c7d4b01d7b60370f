#include "redis/redis_cache.h"

#include <mutex>

#include "redis/keys.h"

namespace tamri::redis {
namespace {
// Expired in-memory items are swept at most this often (on writes).
constexpr std::chrono::minutes kSweepPeriod{1};
}  // namespace

RedisCache::RedisCache(RedisClient* client, const Clock& clock, std::chrono::nanoseconds ttl)
    : client_(client), clock_(clock), ttl_(ttl) {}

std::optional<std::string> RedisCache::Get(const std::string& key) {
  if (client_ != nullptr) {
    auto v = client_->Get(kCacheKeyPrefix + key);
    if (v.ok() && !v->empty()) return std::move(*v);
  }
  std::shared_lock lock(mu_);
  auto it = fallback_.find(key);
  if (it == fallback_.end() || clock_.Now() > it->second.expires_at) return std::nullopt;
  return it->second.data;
}

void RedisCache::Set(const std::string& key, const std::string& data) {
  if (client_ != nullptr && client_->Set(kCacheKeyPrefix + key, data, ttl_).ok()) return;
  // No Redis, or the write failed: keep the bytes here for the same lifetime.
  const TimePoint now = clock_.Now();
  std::unique_lock lock(mu_);
  SweepLocked(now);
  fallback_[key] = CachedItem{data, now + ttl_};
}

void RedisCache::Del(const std::string& key) {
  if (client_ != nullptr) client_->Del({kCacheKeyPrefix + key});
  std::unique_lock lock(mu_);
  fallback_.erase(key);
}

size_t RedisCache::fallback_size() const {
  std::shared_lock lock(mu_);
  return fallback_.size();
}

// Expired items are never served; sweeping them keeps a long-running process from holding every
// answer it ever cached.
void RedisCache::SweepLocked(TimePoint now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + kSweepPeriod;
  for (auto it = fallback_.begin(); it != fallback_.end();) {
    if (now > it->second.expires_at) {
      it = fallback_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tamri::redis
