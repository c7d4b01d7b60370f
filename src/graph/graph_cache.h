#pragma once

// The navigation cache in front of the chosen graph store.
//
// Public names:
//   CachedGraphStore   a GraphStore that caches Navigate results, kept as encoded JSON (500
//                      entries and 16 MiB of encoded bytes at most, 5-minute lifetime by default),
//                      and passes every other operation to the inner store unchanged; writes do
//                      not clear it. Owns the inner store.
//     InvalidateAll()  drops every entry
//     CacheStats()     {"size", "max_size", "ttl", "total_hits", "avg_hits_per_entry"}
//     inner()          the wrapped store
//   GraphCacheRef      a small handle the endpoints use to clear the cache and read its stats
//
// Every component that uses the graph receives the CachedGraphStore, never the inner store.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "graph/graph_store.h"

namespace tamri::graph {

class CachedGraphStore final : public GraphStore {
 public:
  static constexpr int kDefaultMaxSize = 500;
  static constexpr std::chrono::nanoseconds kDefaultTTL = std::chrono::minutes(5);
  // Bytes of keys and encoded results held at most; oldest entries go first past it, and a
  // result larger than the whole budget is not kept.
  static constexpr size_t kDefaultMaxBytes = 16 << 20;

  CachedGraphStore(std::unique_ptr<GraphStore> inner, const Clock& clock,
                   int max_size = kDefaultMaxSize, std::chrono::nanoseconds ttl = kDefaultTTL,
                   size_t max_bytes = kDefaultMaxBytes);

  GraphStore* inner() const { return inner_.get(); }

  void InvalidateAll();
  Json CacheStats() const;

  Status AddEdge(std::string id, std::string source, std::string target, std::string relation,
                 std::string ns, double weight) override;
  Status AddEdgeFeedback(std::string edge_id, bool helpful) override;
  Status AddNode(std::string id, std::string name, std::string type, std::string ns) override;
  Result<NoiseCleanup> CleanupNoiseNodes(bool dry_run) override;
  int64_t EvidenceCount(std::string entity) override;
  std::vector<store::RecallResult> ExpandFromResults(const std::vector<store::RecallResult>& results,
                                                     std::string ns, int max_hops) override;
  store::GraphBFSResult ExpandWithSummary(const std::vector<store::RecallResult>& results,
                                          std::string ns, int max_hops) override;
  Records FallbackTextSearch(std::string query, std::string ns, int limit) override;
  int64_t GetEntityDegree(std::string entity) override;
  GraphDump GetGraph(std::string ns, int limit) override;
  Status IncrementEdgeRetrieval(std::string edge_id) override;
  Records ListNodes(std::string ns) override;
  Records ListNodesByType(std::string type, std::string ns) override;
  Result<Records> Navigate(std::string entity, int max_hops, std::string ns,
                           RelationFilter relation_filter) override;
  Result<Records> NavigateBiDir(std::string source, std::string target, int max_hops,
                                std::string ns, RelationFilter relation_filter) override;
  std::map<std::string, double> PageRank(double damping, int iterations) override;
  void Prune(double min_weight) override;
  Records Query(std::string entity, std::string relation, std::string ns) override;
  Records SearchNodes(std::string label, std::string ns) override;
  GraphStats Stats() override;
  Status UpdateEdgeTrustScores() override;

 private:
  struct NavigateEntry {
    std::string result;  // the navigation records as one encoded JSON array
    TimePoint created_at;
    int64_t hits = 0;
  };

  // Drops the entry with the earliest creation time. Caller holds mu_ exclusively.
  void EvictOldest();

  const std::unique_ptr<GraphStore> inner_;
  const Clock& clock_;
  const int max_size_;
  const std::chrono::nanoseconds ttl_;
  const size_t max_bytes_;

  mutable std::shared_mutex mu_;
  std::map<std::string, NavigateEntry> entries_;  // guarded by mu_
  size_t bytes_ = 0;  // guarded by mu_: key and result sizes of every entry
};

// GraphCacheRef lets the endpoints clear the navigation cache and read its statistics. A
// default-made handle refers to no cache.
class GraphCacheRef {
 public:
  GraphCacheRef() = default;
  explicit GraphCacheRef(CachedGraphStore* cs) : cs_(cs) {}

  bool valid() const { return cs_ != nullptr; }
  void InvalidateAll() const {
    if (cs_) cs_->InvalidateAll();
  }
  // null without a cache.
  Json CacheStats() const { return cs_ ? cs_->CacheStats() : Json(nullptr); }

 private:
  CachedGraphStore* cs_ = nullptr;
};

}  // namespace tamri::graph
