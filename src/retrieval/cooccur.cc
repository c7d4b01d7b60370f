/*
 * Maintains a bounded, directed graph of ids that recalls return together and answers which
 * neighbours are worth prefetching. RecordRecall updates counts and edges under mu_, trims both,
 * and puts changed and dropped edges on queue_ before it releases mu_, so the queue keeps the
 * order of the changes. Flush empties that queue through persist_ without taking mu_. Locks nest
 * as mu_ then queue_mu_, or flush_mu_ then queue_mu_. LoadFromRedis brings stored edges back but
 * no recall counts, so those start from zero.
 */
#include "retrieval/cooccur.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/json_time.h"
#include "common/log.h"
#include "redis/keys.h"

namespace tamri::retrieval {

// The key names must match those CoOccurEdgeFromJSON reads, because LoadFromRedis decodes what the
// persister stored through this function.
OJson ToJSON(const CoOccurEdge& e) {
  OJson j = OJson::object();
  j["source_id"] = e.source_id;
  j["target_id"] = e.target_id;
  j["co_count"] = e.co_count;
  j["weight"] = e.weight;
  j["last_co_occur"] = FormatRFC3339Nano(e.last_co_occur);
  j["namespace"] = e.ns;
  return j;
}

Result<CoOccurEdge> CoOccurEdgeFromJSON(const Json& j) {
  if (!j.is_object()) return Status::Error("cooccur edge: not an object");
  CoOccurEdge e;
  JsonDecoder d(j);
  d.Get("source_id", e.source_id)
      .Get("target_id", e.target_id)
      .Get("co_count", e.co_count)
      .Get("weight", e.weight)
      .Get("namespace", e.ns);
  if (!d.ok()) return d.status().Wrap("cooccur edge");
  if (Status s = GetTimeField(j, "last_co_occur", e.last_co_occur); !s.ok()) {
    return s.Wrap("cooccur edge");
  }
  return e;
}

// The clock is held by reference and must outlive the tracker. flush_ is declared last in the
// class, so it is destroyed first, while the queue and mutexes that its callback uses still exist.
CoOccurTracker::CoOccurTracker(double prefetch_threshold, int decay_window_days, Persister persist,
                               const Clock& clock, size_t max_edges, size_t max_counts,
                               TaskRunner* runner)
    : threshold_(prefetch_threshold),
      decay_window_days_(decay_window_days),
      persist_(std::move(persist)),
      clock_(clock),
      max_edges_(max_edges),
      max_counts_(max_counts),
      flush_(runner, "cooccur-persist", [this] { Flush(); }) {}

bool CoOccurTracker::QueueLocked(std::vector<CoOccurEdge> changed,
                                 std::vector<CoOccurEdge> dropped) {
  // Without a persister nothing would ever drain the queue, so nothing is put on it.
  if (!persist_ || (changed.empty() && dropped.empty())) return false;
  std::lock_guard lock(queue_mu_);
  queue_.push_back(Batch{std::move(changed), std::move(dropped)});
  return true;
}

void CoOccurTracker::Flush() {
  // Held across the whole drain, writes included; otherwise two callers could pop batches in order
  // and still write them out of order.
  std::lock_guard flushing(flush_mu_);
  for (;;) {
    Batch b;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
      // Later changes join while nothing was dropped yet: one write for many recalls, in order
      // (the persister writes a batch's changes before deleting its dropped edges).
      while (b.dropped.empty() && !queue_.empty()) {
        Batch& next = queue_.front();
        b.changed.insert(b.changed.end(), std::make_move_iterator(next.changed.begin()),
                         std::make_move_iterator(next.changed.end()));
        // Taking over a drop list ends the merge. With queued batches A, B, C (drops X) and D, the
        // first write is A+B+C minus X and the second is D. Merging D as well would delete X after
        // D had perhaps created it again.
        b.dropped = std::move(next.dropped);
        queue_.pop_front();
      }
    }
    (void)persist_(b.changed, b.dropped);  // errors are ignored
  }
}

void CoOccurTracker::RecordRecall(const std::vector<std::string>& memory_ids,
                                  const std::string& ns) {
  std::vector<CoOccurEdge> changed;
  std::unique_lock lock(mu_);
  const TimePoint now = clock_.Now();
  // Every id is counted before any pair is touched, so the weights below see this recall in both
  // counts. An id listed twice counts twice.
  for (const auto& id : memory_ids) {
    Counted& c = recall_counts_[id];
    ++c.n;
    c.last = now;
  }
  const size_t n = std::min(memory_ids.size(), kMaxPairIDs);
  auto touch = [&](const std::string& src, const std::string& tgt) {
    auto [it, created] = edges_[src].try_emplace(tgt);
    CoOccurEdge& e = it->second;
    if (created) {
      ++edge_count_;
      e.source_id = src;
      e.target_id = tgt;
      e.ns = ns;
    }
    e.co_count += 1;
    e.last_co_occur = now;
    // With 2 co-recalls and counts of 6 and 9, the weight is 2/6. It is recomputed only here, so
    // recalls of one id alone leave the stored weight as it was until the pair meets again.
    const int64_t lo = std::min(recall_counts_[src].n, recall_counts_[tgt].n);
    e.weight = lo > 0 ? static_cast<double>(e.co_count) / static_cast<double>(lo) : 0;
    // A copy of the edge as it stands now; if a later pair of the same recall touches it again,
    // the newer copy follows in the list and wins when written in order.
    if (persist_) changed.push_back(e);
  };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (memory_ids[i] == memory_ids[j]) continue;
      touch(memory_ids[i], memory_ids[j]);
      touch(memory_ids[j], memory_ids[i]);
    }
  }
  // Must follow the pairing: if a count were dropped earlier, operator[] in touch would recreate
  // it as 0 and the weight would become 0.
  TrimCountsLocked();
  const bool queued = QueueLocked(std::move(changed), TrimLocked(now));
  // Releases mu_ before the flush, so that readers and other recalls are not blocked while Redis
  // is written.
  lock.unlock();
  if (queued) flush_.Request();
}

std::vector<CoOccurEdge> CoOccurTracker::TrimLocked(TimePoint now) {
  std::vector<CoOccurEdge> dropped;
  if (edge_count_ <= max_edges_) return dropped;
  // Keep the most recently co-recalled edges inside the window, 90 % of the bound, so that a
  // trim runs once per tenth of the bound of new edges rather than on every recall.
  const size_t keep = max_edges_ - max_edges_ / 10;
  const TimePoint window_start = now - std::chrono::hours(24) * decay_window_days_;
  std::vector<std::pair<std::string, std::string>> gone;  // (source, target)
  std::vector<std::tuple<TimePoint, const std::string*, const std::string*>> recent;
  for (const auto& [src, targets] : edges_) {
    for (const auto& [tgt, e] : targets) {
      // An edge exactly as old as the window stays, which agrees with the <= test in
      // GetPrefetchCandidates.
      if (e.last_co_occur < window_start) {
        gone.emplace_back(src, tgt);
      } else {
        recent.emplace_back(e.last_co_occur, &src, &tgt);
      }
    }
  }
  if (recent.size() > keep) {
    const auto cut = recent.begin() + static_cast<std::ptrdiff_t>(recent.size() - keep);
    // Only a partition is needed, not a full sort: the oldest size - keep edges end up before cut.
    // With a bound of 10 and 12 recent edges, keep is 9 and three go. Which of several equally old
    // edges falls before cut is unspecified.
    std::nth_element(recent.begin(), cut, recent.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (auto it = recent.begin(); it != cut; ++it) {
      gone.emplace_back(*std::get<1>(*it), *std::get<2>(*it));
    }
  }
  // Works on copied ids, since erasing during the scan would invalidate the iteration and the key
  // pointers in recent. Sources left without targets are removed too, so edges_ holds no empty
  // maps after a trim.
  for (auto& [src, tgt] : gone) {
    auto targets = edges_.find(src);
    targets->second.erase(tgt);
    if (targets->second.empty()) edges_.erase(targets);
    --edge_count_;
    if (persist_) {
      dropped.push_back(CoOccurEdge{std::move(src), std::move(tgt), 0, 0, kZeroTime, ""});
    }
  }
  return dropped;
}

// Same 90 % scheme as TrimLocked, but by age alone, with no window. The ids are copied into gone
// before erasing because by_age points at keys inside the map.
void CoOccurTracker::TrimCountsLocked() {
  if (recall_counts_.size() <= max_counts_) return;
  const size_t keep = max_counts_ - max_counts_ / 10;
  std::vector<std::pair<TimePoint, const std::string*>> by_age;
  by_age.reserve(recall_counts_.size());
  for (const auto& [id, c] : recall_counts_) by_age.emplace_back(c.last, &id);
  const auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(by_age.size() - keep);
  std::nth_element(by_age.begin(), cut, by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> gone;
  gone.reserve(by_age.size() - keep);
  for (auto it = by_age.begin(); it != cut; ++it) gone.push_back(*it->second);
  for (const auto& id : gone) recall_counts_.erase(id);
}

size_t CoOccurTracker::EdgeCount() const {
  std::shared_lock lock(mu_);
  return edge_count_;
}

std::vector<std::string> CoOccurTracker::GetPrefetchCandidates(const std::string& memory_id) const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  auto it = edges_.find(memory_id);
  if (it == edges_.end()) return out;
  const TimePoint now = clock_.Now();
  const auto window = std::chrono::hours(24) * decay_window_days_;
  for (const auto& [target, e] : it->second) {
    // Targets come out in key order, not by weight, because the inner container is a std::map.
    if (now - e.last_co_occur <= window && e.weight >= threshold_) out.push_back(target);
  }
  return out;
}

// Takes the shared lock once per id through GetPrefetchCandidates, so the result is not one
// snapshot if recalls run meanwhile. Ids of the input can appear in the output when they are each
// other's targets.
std::vector<std::string> CoOccurTracker::CollectCandidates(
    const std::vector<std::string>& memory_ids) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : memory_ids) {
    for (auto& c : GetPrefetchCandidates(id)) {
      if (seen.insert(c).second) out.push_back(std::move(c));
    }
  }
  return out;
}

void CoOccurTracker::LoadFromRedis(redis::RedisClient* client) {
  if (client == nullptr) return;
  auto all = client->HGetAll(redis::kCoOccurKey);
  if (!all.ok()) return;
  std::vector<CoOccurEdge> loaded;
  for (const auto& [field, value] : *all) {
    // Parsing without exceptions yields a discarded value on bad text, so one broken entry does
    // not stop the load. All decoding happens before mu_ is taken.
    Json j = Json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) continue;
    auto e = CoOccurEdgeFromJSON(j);
    if (e.ok()) loaded.push_back(std::move(*e));
  }
  std::unique_lock lock(mu_);
  for (auto& e : loaded) {
    // The ids are copied out because e itself is moved into the map below.
    std::string src = e.source_id;
    std::string tgt = e.target_id;
    // A stored edge replaces one already held; only a real insertion raises the count.
    if (edges_[src].insert_or_assign(tgt, std::move(e)).second) ++edge_count_;
  }
  // Loaded edges are already in Redis, so only those trimmed away are queued, for deletion.
  const bool queued = QueueLocked({}, TrimLocked(clock_.Now()));
  lock.unlock();
  if (queued) flush_.Request();
}

std::optional<CoOccurEdge> CoOccurTracker::GetEdge(const std::string& source,
                                                   const std::string& target) const {
  std::shared_lock lock(mu_);
  auto it = edges_.find(source);
  if (it == edges_.end()) return std::nullopt;
  auto jt = it->second.find(target);
  if (jt == it->second.end()) return std::nullopt;
  return jt->second;
}

int64_t CoOccurTracker::RecallCount(const std::string& memory_id) const {
  std::shared_lock lock(mu_);
  auto it = recall_counts_.find(memory_id);
  return it == recall_counts_.end() ? 0 : it->second.n;
}

// The returned function keeps the raw client pointer, so the client must outlive every flush of
// the tracker that uses it.
CoOccurTracker::Persister RedisCoOccurPersist(redis::RedisClient* client) {
  if (client == nullptr) return nullptr;
  return [client](const std::vector<CoOccurEdge>& edges,
                  const std::vector<CoOccurEdge>& dropped) -> Status {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(edges.size());
    for (const auto& e : edges) {
      fields.emplace_back(e.source_id + ":" + e.target_id, EncodeJSON(ToJSON(e)));
    }
    Status s = Status::OK();
    if (!fields.empty()) {
      s = client->HSetMany(redis::kCoOccurKey, fields);
      // The expiry belongs to the whole hash and is renewed only after a successful write; a batch
      // that only drops edges leaves it alone.
      if (s.ok()) s = client->Expire(redis::kCoOccurKey, redis::kStateTTL);
    }
    if (!dropped.empty()) {
      std::vector<std::string> gone;
      gone.reserve(dropped.size());
      for (const auto& e : dropped) gone.push_back(e.source_id + ":" + e.target_id);
      // The delete runs even when the write failed, and the first error is the one returned.
      if (Status d = client->HDelMany(redis::kCoOccurKey, gone); s.ok()) s = d;
    }
    return s;
  };
}

}  // namespace tamri::retrieval
