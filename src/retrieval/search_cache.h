#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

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
// Level one is a bounded map in process memory (when it is full, the answers no longer served
// go first, then the oldest created one; both without looking at every entry on each store);
// level two is the Redis byte cache. Writes that change what recall returns for a namespace call
// Invalidate(namespace); since every recall also searches "shared", invalidating "shared" drops
// everything.
//
// Invalidation costs the same however much is cached: it raises the namespace's generation and
// touches nothing else. A first-level entry remembers the generation it was computed at and is
// not served (and is swept later) once its namespace has moved on; a second-level entry is
// stored under a key that names this cache instance and the namespace's generation, so after an
// invalidation it is simply never asked for again and Redis lets it expire. A second-level write
// that arrives late therefore cannot bring back an answer older than an invalidation, and
// entries left in Redis by an earlier process are not served (they may predate writes it saw).
class SearchCache {
 public:
  static constexpr size_t kDefaultMaxSize = 1000;
  static constexpr std::chrono::hours kDefaultTTL{1};
  static constexpr std::chrono::minutes kReapPeriod{5};
  // Namespaces whose last invalidation is remembered; callers can name any number, so past this
  // the oldest records go and count as invalidated at the newest of them (never stale, at worst
  // an early miss).
  static constexpr size_t kDefaultMaxNamespaces = 10000;

  // `l2` may be null (one level only).
  SearchCache(size_t max_size, std::chrono::nanoseconds ttl, L2CacheBackend* l2, const Clock& clock,
              size_t max_namespaces = kDefaultMaxNamespaces);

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
  void SetEncoded(const std::string& query, const std::string& ns, int64_t top_k, double diversity,
                  std::string encoded, std::optional<uint64_t> epoch = std::nullopt);

  // Stops serving the cached answers of one namespace, from both levels; "shared" stops all of
  // them. Constant time, no Redis round trip.
  void Invalidate(const std::string& ns);

  // Removes first-level entries older than the TTL or invalidated.
  void Reap();
  // Runs Reap every 5 minutes on `runner` until it stops.
  void StartReaper(TaskRunner& runner);

  // {"size" (answers the first level can serve), "max_size", "ttl" (duration text, "1h0m0s"),
  // "l2_enabled"}.
  Json Stats() const;

  // Namespaces whose last invalidation is remembered (at most max_namespaces).
  size_t InvalidationRecords() const;
  // The second-level key of an answer cached now (tests look it up in Redis).
  std::string L2Key(const std::string& query, const std::string& ns, int64_t top_k,
                    double diversity) const;

 private:
  struct Entry {
    std::string ns;
    std::string results;
    TimePoint created_at;
    std::multimap<TimePoint, std::string>::iterator age;  // this entry's place in by_age_
    uint64_t epoch = 0;  // the answer was computed after every invalidation up to this one
    mutable std::atomic<int64_t> hits{0};
  };

  // The sequence number of the latest invalidation that concerns answers for `ns`. A recall
  // with an empty namespace searches every namespace, so every invalidation concerns it.
  uint64_t GenerationLocked(const std::string& ns) const;
  bool LiveLocked(const Entry& e) const { return GenerationLocked(e.ns) <= e.epoch; }
  std::string L2KeyLocked(const std::string& key, const std::string& ns) const;
  void StoreLocked(const std::string& key, const std::string& ns, std::string bytes, uint64_t epoch,
                   int64_t hits, TimePoint now);
  void EvictOneLocked();
  void EraseLocked(std::map<std::string, Entry>::iterator it);
  void TrimNamespacesLocked();

  const size_t max_size_;
  const std::chrono::nanoseconds ttl_;
  L2CacheBackend* const l2_;
  const Clock& clock_;
  const size_t max_namespaces_;
  const std::string instance_;  // random; names this cache's second-level keys

  mutable std::shared_mutex mu_;  // guards the fields below (Entry::hits is atomic)
  std::map<std::string, Entry> entries_;
  std::multimap<TimePoint, std::string> by_age_;  // created_at -> key, oldest first
  uint64_t swept_ = 0;  // seq_ when entries_ last held no invalidated answer (see EvictOneLocked)
  uint64_t seq_ = 0;                                       // bumped by every Invalidate
  std::unordered_map<std::string, uint64_t> invalidated_;  // namespace -> seq_ of its last one
  uint64_t invalidated_all_ = 0;                           // seq_ of the last "shared" invalidation
  uint64_t forgotten_ = 0;  // newest seq_ among the records dropped from invalidated_
};

}  // namespace tamri::retrieval
