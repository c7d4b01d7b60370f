#pragma once

// InMemoryGraph: the graph store used when the SQLite graph database cannot be opened.
// Nothing survives a restart. Namespaces are compared by exact equality; listing operations
// treat an empty namespace as "every namespace", Query and navigation do not. Edges are kept in
// insertion order and duplicates are not detected.

#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/graph_store.h"

namespace tamri::graph {

class InMemoryGraph final : public GraphStore {
 public:
  InMemoryGraph() = default;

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
  bool EdgePasses(const GraphEdge& e, const std::string& ns, const RelationFilter& filter) const;
  void RebuildIndexLocked();

  mutable std::shared_mutex mu_;
  std::map<std::string, GraphNode> nodes_;  // guarded by mu_
  std::vector<GraphEdge> edges_;            // insertion order, guarded by mu_
  // Positions in edges_ of the edges touching each node id, ascending (a self-loop once), and of
  // the edges carrying each edge id; both rebuilt when edges are removed. Guarded by mu_.
  std::unordered_map<std::string, std::vector<size_t>> incident_;
  std::unordered_map<std::string, std::vector<size_t>> by_id_;
};

}  // namespace tamri::graph
