/*
 * Answers repeated graph walks from memory and forwards every other call to the wrapped store. A
 * walk's arguments are hashed into a key. A fresh entry under that key is decoded and returned,
 * and otherwise the inner store computes the answer, which is encoded and kept. Entries and their
 * byte total share one reader-writer lock, and the total must change with every insert and removal
 * because eviction relies on it. The inner store is called with that lock released, so a slow walk
 * does not hold up other readers.
 */
#include "graph/graph_cache.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/time.h"

namespace tamri::graph {

namespace {

// The entry key: entity, hop limit, the relation filter (sorted, so order does not matter) and
// the namespace. A filter that is present but empty is kept apart from an absent one because the
// in-memory store answers them differently.
std::string NavigateKey(const std::string& entity, int max_hops, const std::string& ns,
                        const RelationFilter& filter) {
  // Every text is length-prefixed so that no choice of texts can make two keys meet.
  std::string text;
  // Writes the length, a colon, the text and a bar, so "uses" becomes "4:uses|". The length says
  // where the text ends even when it contains colons or bars itself.
  auto add = [&text](std::string_view part) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
    text += '|';
  };
  // Entity "ab" with 2 hops, no filter and namespace "x" gives "2:ab|2||1:x|". An empty filter
  // gives "2:ab|2|[]|1:x|" instead.
  add(entity);
  text += std::to_string(max_hops);
  text += '|';
  if (filter) {
    // Sorts a copy because the caller's filter is still passed to the inner store on a miss.
    // Repeated relations are not merged, so a filter with a duplicate gets an entry of its own.
    std::vector<std::string> sorted = *filter;
    std::sort(sorted.begin(), sorted.end());
    text += sorted.empty() ? "[]" : "";
    for (const auto& r : sorted) add(r);
  }
  text += '|';
  add(ns);
  return Sha256Hex(text);
}

// The records of an encoded entry, or nullopt when the text does not decode to a list.
std::optional<Records> DecodeRecords(const std::string& bytes) {
  // With exceptions off, bad text parses to a discarded value. That value is not an array, so the
  // caller sees nullopt and treats the entry as a miss.
  Json v = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!v.is_array()) return std::nullopt;
  Records out;
  out.reserve(v.size());
  for (auto& rec : v) out.push_back(std::move(rec));
  return out;
}

// Joins the separately encoded records into one array. No records gives "[]", which decodes to an
// empty list, so an empty answer is cached like any other.
std::string EncodeRecords(const Records& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += EncodeJSON(records[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// Takes ownership of the inner store but holds the clock by reference, so the clock must outlive
// the cache.
CachedGraphStore::CachedGraphStore(std::unique_ptr<GraphStore> inner, const Clock& clock,
                                   int max_size, std::chrono::nanoseconds ttl, size_t max_bytes)
    : inner_(std::move(inner)),
      clock_(clock),
      max_size_(max_size),
      ttl_(ttl),
      max_bytes_(max_bytes) {}

// The byte total is reset under the same lock as the map, or later inserts would evict against
// bytes that are no longer held.
void CachedGraphStore::InvalidateAll() {
  std::unique_lock lock(mu_);
  entries_.clear();
  bytes_ = 0;
}

// Scans the whole map, so the cost grows with the number of entries. Hits do not refresh an entry:
// age counts from creation, not from last use. On equal times the first in key order goes.
void CachedGraphStore::EvictOldest() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (oldest == entries_.end() || it->second.created_at < oldest->second.created_at) {
      oldest = it;
    }
  }
  if (oldest == entries_.end()) return;
  // The sizes must be read before the erase, which destroys both strings.
  bytes_ -= oldest->first.size() + oldest->second.result.size();
  entries_.erase(oldest);
}

// Totals cover just the entries held now, since an entry's hits disappear with it. The average is
// scaled by 100: 2 hits over 4 entries reads "50.0". An empty cache reports "0.0" rather than
// dividing by zero.
Json CachedGraphStore::CacheStats() const {
  std::shared_lock lock(mu_);
  int64_t total = 0;
  for (const auto& [k, e] : entries_) total += e.hits;
  double avg = entries_.empty() ? 0.0
                                : static_cast<double>(total) / static_cast<double>(entries_.size()) *
                                      100.0;
  return Json{{"size", entries_.size()},
              {"max_size", max_size_},
              {"ttl", FormatDuration(ttl_)},
              {"total_hits", total},
              {"avg_hits_per_entry", fmt::format("{:.1f}", avg)}};
}

// Serves a fresh entry or computes and stores a new one. Two threads may miss on the same key
// together; both then compute, and the later one replaces the entry of the earlier.
Result<Records> CachedGraphStore::Navigate(std::string entity, int max_hops, std::string ns,
                                           RelationFilter relation_filter) {
  const std::string key = NavigateKey(entity, max_hops, ns, relation_filter);
  std::optional<Records> cached;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    // The limit is inclusive, so an entry exactly ttl_ old still counts. An expired entry stays in
    // the map until it is replaced, evicted or cleared.
    if (it != entries_.end() && clock_.Now() - it->second.created_at <= ttl_) {
      cached = DecodeRecords(it->second.result);
    }
  }
  // Counting the hit needs the exclusive lock, which a shared lock cannot be upgraded to. The
  // entry may have gone between the two locks, so it is looked up again; the decoded copy is
  // returned either way.
  if (cached) {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) ++it->second.hits;
    return std::move(*cached);
  }

  auto result = inner_->Navigate(entity, max_hops, ns, relation_filter);
  // Failures are not stored, so the next call asks the inner store again.
  if (!result.ok()) return result;
  std::string encoded = EncodeRecords(*result);
  const size_t size = key.size() + encoded.size();
  // Without this early return the loop below would evict every entry and the result would still
  // not fit.
  if (size > max_bytes_) return result;
  {
    std::unique_lock lock(mu_);
    // An expired entry or one from a concurrent miss may sit under this key. It has to go first
    // because emplace leaves an existing key unchanged, and removing it may also spare another
    // entry from eviction.
    if (auto it = entries_.find(key); it != entries_.end()) {
      bytes_ -= it->first.size() + it->second.result.size();
      entries_.erase(it);
    }
    // Makes room for both limits before inserting. With a budget of 3000, 2400 bytes held and 800
    // to add, 3200 is too much; evicting one entry of 800 leaves 1600, and the new total is 2400.
    while (!entries_.empty() &&
           (static_cast<int>(entries_.size()) >= max_size_ || bytes_ + size > max_bytes_)) {
      EvictOldest();
    }
    // The size was taken before this move, which leaves the encoded text unusable for measuring.
    // The entry's age starts here, after the inner store has answered.
    entries_.emplace(key, NavigateEntry{std::move(encoded), clock_.Now(), 0});
    bytes_ += size;
  }
  return result;
}

// Everything else goes straight to the inner store.

Status CachedGraphStore::AddEdge(std::string id, std::string source, std::string target,
                                 std::string relation, std::string ns, double weight) {
  return inner_->AddEdge(std::move(id), std::move(source), std::move(target), std::move(relation),
                         std::move(ns), weight);
}
Status CachedGraphStore::AddEdgeFeedback(std::string edge_id, bool helpful) {
  return inner_->AddEdgeFeedback(std::move(edge_id), helpful);
}
Status CachedGraphStore::AddNode(std::string id, std::string name, std::string type,
                                 std::string ns) {
  return inner_->AddNode(std::move(id), std::move(name), std::move(type), std::move(ns));
}
Result<NoiseCleanup> CachedGraphStore::CleanupNoiseNodes(bool dry_run) {
  return inner_->CleanupNoiseNodes(dry_run);
}
int64_t CachedGraphStore::EvidenceCount(std::string entity) {
  return inner_->EvidenceCount(std::move(entity));
}
std::vector<store::RecallResult> CachedGraphStore::ExpandFromResults(
    const std::vector<store::RecallResult>& results, std::string ns, int max_hops) {
  return inner_->ExpandFromResults(results, std::move(ns), max_hops);
}
store::GraphBFSResult CachedGraphStore::ExpandWithSummary(
    const std::vector<store::RecallResult>& results, std::string ns, int max_hops) {
  return inner_->ExpandWithSummary(results, std::move(ns), max_hops);
}
Records CachedGraphStore::FallbackTextSearch(std::string query, std::string ns, int limit) {
  return inner_->FallbackTextSearch(std::move(query), std::move(ns), limit);
}
int64_t CachedGraphStore::GetEntityDegree(std::string entity) {
  return inner_->GetEntityDegree(std::move(entity));
}
GraphDump CachedGraphStore::GetGraph(std::string ns, int limit) {
  return inner_->GetGraph(std::move(ns), limit);
}
Status CachedGraphStore::IncrementEdgeRetrieval(std::string edge_id) {
  return inner_->IncrementEdgeRetrieval(std::move(edge_id));
}
Records CachedGraphStore::ListNodes(std::string ns) { return inner_->ListNodes(std::move(ns)); }
Records CachedGraphStore::ListNodesByType(std::string type, std::string ns) {
  return inner_->ListNodesByType(std::move(type), std::move(ns));
}
Result<Records> CachedGraphStore::NavigateBiDir(std::string source, std::string target,
                                                int max_hops, std::string ns,
                                                RelationFilter relation_filter) {
  return inner_->NavigateBiDir(std::move(source), std::move(target), max_hops, std::move(ns),
                               std::move(relation_filter));
}
std::map<std::string, double> CachedGraphStore::PageRank(double damping, int iterations) {
  return inner_->PageRank(damping, iterations);
}
// Cached walks can go on listing pruned edges until they expire or InvalidateAll is called.
void CachedGraphStore::Prune(double min_weight) { inner_->Prune(min_weight); }
Records CachedGraphStore::Query(std::string entity, std::string relation, std::string ns) {
  return inner_->Query(std::move(entity), std::move(relation), std::move(ns));
}
Records CachedGraphStore::SearchNodes(std::string label, std::string ns) {
  return inner_->SearchNodes(std::move(label), std::move(ns));
}
GraphStats CachedGraphStore::Stats() { return inner_->Stats(); }
Status CachedGraphStore::UpdateEdgeTrustScores() { return inner_->UpdateEdgeTrustScores(); }

}  // namespace tamri::graph
