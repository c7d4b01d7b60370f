#include "retrieval/search_cache.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "common/crypto.h"
#include "common/time.h"

namespace tamri::retrieval {
namespace {
constexpr const char* kShared = "shared";
}  // namespace

SearchCache::SearchCache(size_t max_size, std::chrono::nanoseconds ttl, L2CacheBackend* l2,
                         const Clock& clock)
    : max_size_(max_size), ttl_(ttl), l2_(l2), clock_(clock) {}

std::string SearchCache::CacheKey(const std::string& query, const std::string& ns, int64_t top_k,
                                  double diversity) {
  std::string input = query;
  input += '|';
  input += ns;
  input += '|';
  input += std::to_string(top_k);
  input += '|';
  input += fmt::format("{:.2f}", diversity);
  return Sha256Hex(input).substr(0, 32);
}

uint64_t SearchCache::Epoch() const {
  std::shared_lock lock(mu_);
  return seq_;
}

// True when an invalidation that concerns `ns` happened after `epoch`. A recall with an empty
// namespace searches every namespace, so any invalidation concerns it.
bool SearchCache::InvalidatedSinceLocked(const std::string& ns, uint64_t epoch) const {
  if (invalidated_all_ > epoch) return true;
  if (ns.empty()) return seq_ > epoch;
  auto it = invalidated_.find(ns);
  return it != invalidated_.end() && it->second > epoch;
}

// A second-level entry is served when this process wrote it (invalidation deletes those it
// concerns), or when nothing has invalidated its namespace since this process started: an entry
// left by an earlier process may predate writes this process has seen.
bool SearchCache::L2TrustedLocked(const std::string& key, const std::string& ns) const {
  if (l2_written_.count(key) > 0) return true;
  return !InvalidatedSinceLocked(ns, 0);
}

std::optional<std::string> SearchCache::Get(const std::string& query, const std::string& ns,
                                            int64_t top_k, double diversity) {
  const std::string key = CacheKey(query, ns, top_k, diversity);
  uint64_t epoch = 0;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && clock_.Now() - it->second.created_at <= ttl_) {
      it->second.hits.fetch_add(1, std::memory_order_relaxed);
      return it->second.results;
    }
    if (l2_ == nullptr || !L2TrustedLocked(key, ns)) return std::nullopt;
    epoch = seq_;
  }
  auto bytes = l2_->Get(key);
  if (!bytes) return std::nullopt;
  std::unique_lock lock(mu_);
  if (InvalidatedSinceLocked(ns, epoch)) return std::nullopt;
  const TimePoint now = clock_.Now();
  StoreLocked(key, ns, *bytes, 1, now);
  l2_written_.try_emplace(key, L2Written{ns, now});
  return bytes;
}

void SearchCache::StoreLocked(const std::string& key, const std::string& ns, std::string bytes,
                              int64_t hits, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_size_ && max_size_ > 0) EvictOldestLocked();
    it = entries_.try_emplace(key).first;
  }
  Entry& e = it->second;
  e.key = key;
  e.ns = ns;
  e.results = std::move(bytes);
  e.created_at = now;
  e.hits.store(hits, std::memory_order_relaxed);
}

// Removes the entry created earliest; hits play no part. The second level is not touched.
void SearchCache::EvictOldestLocked() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (oldest == entries_.end() || it->second.created_at < oldest->second.created_at) oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

void SearchCache::Set(const std::string& query, const std::string& ns, int64_t top_k,
                      double diversity, const Json& value, std::optional<uint64_t> epoch) {
  SetEncoded(query, ns, top_k, diversity, EncodeJSON(value), epoch);
}

void SearchCache::Set(const std::string& query, const std::string& ns, int64_t top_k,
                      double diversity, const OJson& value, std::optional<uint64_t> epoch) {
  SetEncoded(query, ns, top_k, diversity, EncodeJSON(value), epoch);
}

void SearchCache::SetEncoded(const std::string& query, const std::string& ns, int64_t top_k,
                             double diversity, std::string encoded,
                             std::optional<uint64_t> epoch) {
  const std::string key = CacheKey(query, ns, top_k, diversity);
  {
    std::unique_lock lock(mu_);
    if (epoch && InvalidatedSinceLocked(ns, *epoch)) return;
    const TimePoint now = clock_.Now();
    StoreLocked(key, ns, encoded, 0, now);
    if (l2_ != nullptr) l2_written_[key] = L2Written{ns, now};
  }
  // The second level is written outside the lock so a slow Redis does not hold up readers.
  if (l2_ != nullptr) l2_->Set(key, encoded, ttl_);
}

void SearchCache::Invalidate(const std::string& ns) {
  std::vector<std::string> l2_keys;
  {
    std::unique_lock lock(mu_);
    ++seq_;
    const bool all = ns == kShared;
    if (all) {
      invalidated_all_ = seq_;
    } else {
      invalidated_[ns] = seq_;
    }
    // Recalls with an empty namespace search everything, so their answers go too.
    auto concerned = [&](const std::string& entry_ns) {
      return all || entry_ns == ns || entry_ns.empty();
    };
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (concerned(it->second.ns)) {
        if (l2_ != nullptr) l2_keys.push_back(it->first);
        l2_written_.erase(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = l2_written_.begin(); it != l2_written_.end();) {
      if (concerned(it->second.ns)) {
        l2_keys.push_back(it->first);
        it = l2_written_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (l2_ != nullptr) {
    for (const auto& k : l2_keys) l2_->Del(k);
  }
}

void SearchCache::Reap() {
  std::vector<std::string> l2_keys;
  {
    std::unique_lock lock(mu_);
    const TimePoint now = clock_.Now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.created_at > ttl_) {
        l2_keys.push_back(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = l2_written_.begin(); it != l2_written_.end();) {
      if (now - it->second.written_at > ttl_) {
        it = l2_written_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (l2_ != nullptr) {
    for (const auto& k : l2_keys) l2_->Del(k);
  }
}

void SearchCache::StartReaper(TaskRunner& runner) {
  runner.Every("search-cache-reaper",
               std::chrono::duration_cast<TaskRunner::Duration>(kReapPeriod), [this] { Reap(); });
}

Json SearchCache::Stats() const {
  std::shared_lock lock(mu_);
  Json out = Json::object();
  out["size"] = entries_.size();
  out["max_size"] = max_size_;
  out["ttl"] = FormatDuration(ttl_);
  out["l2_enabled"] = l2_ != nullptr;
  return out;
}

}  // namespace tamri::retrieval
