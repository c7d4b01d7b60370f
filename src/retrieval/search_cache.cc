#include "retrieval/search_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "common/crypto.h"
#include "common/time.h"

namespace tamri::retrieval {
namespace {
constexpr const char* kShared = "shared";
}  // namespace

SearchCache::SearchCache(size_t max_size, std::chrono::nanoseconds ttl, L2CacheBackend* l2,
                         const Clock& clock, size_t max_namespaces)
    : max_size_(max_size),
      ttl_(ttl),
      l2_(l2),
      clock_(clock),
      max_namespaces_(max_namespaces),
      instance_(RandomHex(8)) {}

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

uint64_t SearchCache::GenerationLocked(const std::string& ns) const {
  if (ns.empty()) return seq_;
  uint64_t g = std::max(invalidated_all_, forgotten_);
  if (auto it = invalidated_.find(ns); it != invalidated_.end()) g = std::max(g, it->second);
  return g;
}

// "<key>.<instance>.<generation>": a later generation, or another process, looks elsewhere.
std::string SearchCache::L2KeyLocked(const std::string& key, const std::string& ns) const {
  return key + "." + instance_ + "." + std::to_string(GenerationLocked(ns));
}

std::string SearchCache::L2Key(const std::string& query, const std::string& ns, int64_t top_k,
                               double diversity) const {
  std::shared_lock lock(mu_);
  return L2KeyLocked(CacheKey(query, ns, top_k, diversity), ns);
}

size_t SearchCache::InvalidationRecords() const {
  std::shared_lock lock(mu_);
  return invalidated_.size();
}

std::optional<std::string> SearchCache::Get(const std::string& query, const std::string& ns,
                                            int64_t top_k, double diversity) {
  const std::string key = CacheKey(query, ns, top_k, diversity);
  uint64_t epoch = 0;
  std::string l2_key;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && LiveLocked(it->second) &&
        clock_.Now() - it->second.created_at <= ttl_) {
      it->second.hits.fetch_add(1, std::memory_order_relaxed);
      return it->second.results;
    }
    if (l2_ == nullptr) return std::nullopt;
    epoch = seq_;
    l2_key = L2KeyLocked(key, ns);
  }
  auto bytes = l2_->Get(l2_key);
  if (!bytes) return std::nullopt;
  std::unique_lock lock(mu_);
  // The answer was current at the generation its key names; an invalidation since then wins.
  if (GenerationLocked(ns) > epoch) return std::nullopt;
  StoreLocked(key, ns, *bytes, epoch, 1, clock_.Now());
  return bytes;
}

void SearchCache::StoreLocked(const std::string& key, const std::string& ns, std::string bytes,
                              uint64_t epoch, int64_t hits, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_size_ && max_size_ > 0) EvictOneLocked();
    it = entries_.try_emplace(key).first;
  } else {
    by_age_.erase(it->second.age);
  }
  Entry& e = it->second;
  e.ns = ns;
  e.results = std::move(bytes);
  e.created_at = now;
  e.age = by_age_.emplace(now, key);
  e.epoch = epoch;
  e.hits.store(hits, std::memory_order_relaxed);
}

void SearchCache::EraseLocked(std::map<std::string, Entry>::iterator it) {
  by_age_.erase(it->second.age);
  entries_.erase(it);
}

// Makes room for one answer: invalidated answers go first, otherwise the one created earliest;
// hits play no part and the second level is not touched. Only an invalidation since the last
// sweep can have left unservable answers, so a full cache under steady recalls evicts in
// logarithmic time and walks the entries at most once per invalidation.
void SearchCache::EvictOneLocked() {
  if (swept_ != seq_) {
    swept_ = seq_;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (!LiveLocked(it->second)) EraseLocked(it);
      it = next;
    }
    if (entries_.size() < max_size_) return;
  }
  if (!by_age_.empty()) EraseLocked(entries_.find(by_age_.begin()->second));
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
                             double diversity, std::string encoded, std::optional<uint64_t> epoch) {
  const std::string key = CacheKey(query, ns, top_k, diversity);
  std::string l2_key;
  {
    std::unique_lock lock(mu_);
    const uint64_t at = epoch.value_or(seq_);
    if (GenerationLocked(ns) > at) return;
    StoreLocked(key, ns, encoded, at, 0, clock_.Now());
    if (l2_ != nullptr) l2_key = L2KeyLocked(key, ns);
  }
  // The second level is written outside the lock so a slow Redis does not hold up readers. The
  // key was fixed under the lock: if an invalidation lands first, this write goes to a key that
  // is never read.
  if (l2_ != nullptr) l2_->Set(l2_key, encoded, ttl_);
}

void SearchCache::Invalidate(const std::string& ns) {
  std::unique_lock lock(mu_);
  ++seq_;
  if (ns == kShared) {
    invalidated_all_ = seq_;
    return;
  }
  invalidated_[ns] = seq_;
  TrimNamespacesLocked();
}

// Keeps the most recent 90 % of the bound; the dropped records fold into `forgotten_`, which
// every namespace's generation includes, so nothing they invalidated can come back.
void SearchCache::TrimNamespacesLocked() {
  if (invalidated_.size() <= max_namespaces_) return;
  const size_t keep = max_namespaces_ - max_namespaces_ / 10;
  std::vector<uint64_t> seqs;
  seqs.reserve(invalidated_.size());
  for (const auto& [ns, seq] : invalidated_) seqs.push_back(seq);
  const auto cut = seqs.end() - static_cast<std::ptrdiff_t>(keep);
  std::nth_element(seqs.begin(), cut, seqs.end());
  const uint64_t lowest_kept = *cut;  // sequence numbers are distinct
  for (auto it = invalidated_.begin(); it != invalidated_.end();) {
    if (it->second < lowest_kept) {
      forgotten_ = std::max(forgotten_, it->second);
      it = invalidated_.erase(it);
    } else {
      ++it;
    }
  }
}

void SearchCache::Reap() {
  std::unique_lock lock(mu_);
  const TimePoint now = clock_.Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now - it->second.created_at > ttl_ || !LiveLocked(it->second)) EraseLocked(it);
    it = next;
  }
}

void SearchCache::StartReaper(TaskRunner& runner) {
  runner.Every("search-cache-reaper", std::chrono::duration_cast<TaskRunner::Duration>(kReapPeriod),
               [this] { Reap(); });
}

Json SearchCache::Stats() const {
  std::shared_lock lock(mu_);
  Json out = Json::object();
  size_t live = 0;
  for (const auto& [key, e] : entries_) live += LiveLocked(e) ? 1 : 0;
  out["size"] = live;
  out["max_size"] = max_size_;
  out["ttl"] = FormatDuration(ttl_);
  out["l2_enabled"] = l2_ != nullptr;
  return out;
}

}  // namespace tamri::retrieval
