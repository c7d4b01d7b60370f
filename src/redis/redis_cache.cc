#include "redis/redis_cache.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "redis/keys.h"

namespace tamri::redis {
namespace {
// Expired in-memory items are swept at most this often (on writes).
constexpr std::chrono::minutes kSweepPeriod{1};
}  // namespace

RedisCache::RedisCache(RedisClient* client, const Clock& clock, std::chrono::nanoseconds ttl,
                       size_t max_items)
    : client_(client), clock_(clock), ttl_(ttl), max_items_(max_items) {}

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
  TrimLocked();
}

// Every distinct recall adds an item, so the number held is bounded: the tenth of the items
// closest to expiry (the oldest written) goes at once, so a trim runs once per tenth of new items.
void RedisCache::TrimLocked() {
  if (fallback_.size() <= max_items_) return;
  const size_t drop = fallback_.size() - (max_items_ - max_items_ / 10);
  std::vector<std::pair<TimePoint, const std::string*>> by_expiry;
  by_expiry.reserve(fallback_.size());
  for (const auto& [key, item] : fallback_) by_expiry.emplace_back(item.expires_at, &key);
  const auto cut = by_expiry.begin() + static_cast<std::ptrdiff_t>(drop);
  std::nth_element(by_expiry.begin(), cut, by_expiry.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> gone;
  gone.reserve(drop);
  for (auto it = by_expiry.begin(); it != cut; ++it) gone.push_back(*it->second);
  for (const auto& key : gone) fallback_.erase(key);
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
