#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "common/task_runner.h"
#include "redis/redis_cache.h"

namespace tamri::retrieval {

// L2CacheBackend is the second level behind the in-process map.
class L2CacheBackend {
 public:
  virtual ~L2CacheBackend() = default;
  virtual std::optional<std::string> Get(const std::string& key) = 0;
  virtual void Set(const std::string& key, const std::string& data,
                   std::chrono::nanoseconds ttl) = 0;
  virtual void Del(const std::string& key) = 0;
};

// RedisL2Adapter forwards to the Redis byte cache (which applies its own one-hour lifetime; the
// ttl argument is not used).
class RedisL2Adapter : public L2CacheBackend {
 public:
  explicit RedisL2Adapter(redis::RedisCache& cache) : cache_(cache) {}
  std::optional<std::string> Get(const std::string& key) override { return cache_.Get(key); }
  void Set(const std::string& key, const std::string& data, std::chrono::nanoseconds) override {
    cache_.Set(key, data);
  }
  void Del(const std::string& key) override { cache_.Del(key); }

 private:
  redis::RedisCache& cache_;
};

// SearchCache remembers the final result list of a recall, already JSON-encoded, for one hour.
// An answer depends on the query, the namespace, how many results were asked for and the
// diversity weight, so all four make the key: a recall with limit 10 is never answered with the
// 5 results cached for limit 5.
//
// Level one is a bounded map in process memory (the oldest created entry is evicted when full);
// level two is the Redis byte cache. Writes that change what recall returns for a namespace call
// Invalidate(namespace); since every recall also searches "shared", invalidating "shared" drops
// everything.
class SearchCache {
 public:
  static constexpr size_t kDefaultMaxSize = 1000;
  static constexpr std::chrono::hours kDefaultTTL{1};
  static constexpr std::chrono::minutes kReapPeriod{5};

  // `l2` may be null (one level only).
  SearchCache(size_t max_size, std::chrono::nanoseconds ttl, L2CacheBackend* l2,
              const Clock& clock);

  // CacheKey: lower-case hex of the first 16 bytes of SHA-256 over
  // query "|" namespace "|" top_k (decimal) "|" diversity (two decimals); 32 characters.
  // `top_k` is the number of results the recall returns (after its own default is applied).
  static std::string CacheKey(const std::string& query, const std::string& ns, int64_t top_k,
                              double diversity);

  std::optional<std::string> Get(const std::string& query, const std::string& ns, int64_t top_k,
                                 double diversity);

  // Epoch is a token a caller takes before it computes an answer; handing it to Set makes Set
  // drop the answer when the namespace was invalidated in between (the answer may be stale).
  uint64_t Epoch() const;

  // Caches the JSON encoding of `value`. With `epoch`, nothing is stored when the namespace (or
  // "shared") was invalidated after the epoch was taken.
  void Set(const std::string& query, const std::string& ns, int64_t top_k, double diversity,
           const Json& value, std::optional<uint64_t> epoch = std::nullopt);
  void Set(const std::string& query, const std::string& ns, int64_t top_k, double diversity,
           const OJson& value, std::optional<uint64_t> epoch = std::nullopt);
  // Caches bytes that already are a JSON encoding.
  void SetEncoded(const std::string& query, const std::string& ns, int64_t top_k,
                  double diversity, std::string encoded,
                  std::optional<uint64_t> epoch = std::nullopt);

  // Drops the cached answers of one namespace from both levels; "shared" drops every answer.
  // Answers that only the second level still holds (written before a restart) are no longer
  // served for that namespace either.
  void Invalidate(const std::string& ns);

  // Removes entries older than the TTL from the first level and their keys from the second.
  void Reap();
  // Runs Reap every 5 minutes on `runner` until it stops.
  void StartReaper(TaskRunner& runner);

  // {"size", "max_size", "ttl" (duration text, "1h0m0s"), "l2_enabled"}.
  Json Stats() const;

 private:
  struct Entry {
    std::string key;
    std::string ns;
    std::string results;
    TimePoint created_at;
    mutable std::atomic<int64_t> hits{0};
  };
  // Keys this process wrote to the second level, so invalidation can delete them there too.
  struct L2Written {
    std::string ns;
    TimePoint written_at;
  };

  void StoreLocked(const std::string& key, const std::string& ns, std::string bytes,
                   int64_t hits, TimePoint now);
  void EvictOldestLocked();
  bool InvalidatedSinceLocked(const std::string& ns, uint64_t epoch) const;
  bool L2TrustedLocked(const std::string& key, const std::string& ns) const;

  const size_t max_size_;
  const std::chrono::nanoseconds ttl_;
  L2CacheBackend* const l2_;
  const Clock& clock_;

  mutable std::shared_mutex mu_;  // guards the fields below (Entry::hits is atomic)
  std::map<std::string, Entry> entries_;
  std::map<std::string, L2Written> l2_written_;
  uint64_t seq_ = 0;                            // bumped by every Invalidate
  std::map<std::string, uint64_t> invalidated_;  // namespace -> seq_ of its last invalidation
  uint64_t invalidated_all_ = 0;                 // seq_ of the last "shared" invalidation
};

}  // namespace tamri::retrieval
