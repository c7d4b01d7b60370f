#pragma once

// The knowledge graph's model and the interface every graph store implements.
//
// Public names:
//   GraphNode, GraphEdge, PathResult      plain records of the graph
//   Record, Records                       the map-shaped rows that reads hand out (JSON objects)
//   RelationFilter                        optional list of relation names (absent = all)
//   GraphStats, NoiseCleanup, GraphDump   multi-value results
//   GraphStore                            the interface (21 operations), implemented by
//                                         InMemoryGraph (graph_mem.h), SQLiteGraphStore
//                                         (graph_sqlite.h) and CachedGraphStore (graph_cache.h)
//   RecordsJSON(records)                  a record list as a JSON value (null when empty)
//   kRel*                                 relation names written by the system
//   kDefaultGraphPath                     where the SQLite graph lives unless told otherwise
//
// Record shapes (keys):
//   node:       id, name, type, namespace (+ pagerank in SQLite lists, + properties in GetGraph)
//   edge:       id, source, target, relation, weight, namespace           (GetGraph)
//   query:      source, target, relation, weight (+ edge_id in memory)    (Query)
//   navigation: from, to, relation, weight, hop (+ edge_id in memory)     (Navigate)
//   path:       nodes, edges, score   or   unreachable, source, target, max_hops (NavigateBiDir)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "store/records.h"

namespace tamri::graph {

struct GraphNode {
  std::string id;
  std::string name;
  std::string type;
  std::string ns;  // "namespace"
};

struct GraphEdge {
  std::string id;
  std::string source;
  std::string target;
  std::string relation;
  double weight = 0;
  std::string ns;  // "namespace"
};

// One path found by the bidirectional search.
struct PathResult {
  std::vector<std::string> nodes;
  std::vector<Json> edges;
  double score = 0;
};

using Record = Json;
using Records = std::vector<Json>;
// Absent: every relation. Present: only the listed relations (the in-memory store admits no edge
// for a present empty list; the SQLite store treats it as absent).
using RelationFilter = std::optional<std::vector<std::string>>;

struct GraphStats {
  int64_t node_count = 0;
  int64_t edge_count = 0;
  double density = 0;
};

struct NoiseCleanup {
  int64_t count = 0;
  std::vector<std::string> node_ids;
};

struct GraphDump {
  Records nodes;
  Records edges;
};

inline constexpr const char* kRelUses = "uses";
inline constexpr const char* kRelConfigures = "configures";
inline constexpr const char* kRelRelatedTo = "related_to";
inline constexpr const char* kRelCoOccurs = "CO_OCCURS";
inline constexpr const char* kRelConflictsWith = "CONFLICTS_WITH";
inline constexpr const char* kRelDerivedFrom = "DERIVED_FROM";

inline constexpr const char* kDefaultGraphPath = "/var/lib/orvelandrix/graph.db";

// RecordsJSON turns a record list into a JSON array; an empty list is null (an absent list).
Json RecordsJSON(const Records& records);

// GraphStore is the one way every component reads and writes the knowledge graph. Every
// operation is safe to call concurrently. Operations are declared in a fixed order.
class GraphStore {
 public:
  virtual ~GraphStore() = default;

  virtual Status AddEdge(std::string id, std::string source, std::string target,
                         std::string relation, std::string ns, double weight) = 0;
  virtual Status AddEdgeFeedback(std::string edge_id, bool helpful) = 0;
  virtual Status AddNode(std::string id, std::string name, std::string type, std::string ns) = 0;
  virtual Result<NoiseCleanup> CleanupNoiseNodes(bool dry_run) = 0;
  virtual int64_t EvidenceCount(std::string entity) = 0;
  virtual std::vector<store::RecallResult> ExpandFromResults(
      const std::vector<store::RecallResult>& results, std::string ns, int max_hops) = 0;
  virtual store::GraphBFSResult ExpandWithSummary(const std::vector<store::RecallResult>& results,
                                                  std::string ns, int max_hops) = 0;
  virtual Records FallbackTextSearch(std::string query, std::string ns, int limit) = 0;
  virtual int64_t GetEntityDegree(std::string entity) = 0;
  virtual GraphDump GetGraph(std::string ns, int limit) = 0;
  virtual Status IncrementEdgeRetrieval(std::string edge_id) = 0;
  virtual Records ListNodes(std::string ns) = 0;
  virtual Records ListNodesByType(std::string type, std::string ns) = 0;
  virtual Result<Records> Navigate(std::string entity, int max_hops, std::string ns,
                                   RelationFilter relation_filter) = 0;
  virtual Result<Records> NavigateBiDir(std::string source, std::string target, int max_hops,
                                        std::string ns, RelationFilter relation_filter) = 0;
  // Empty map: the graph has no nodes.
  virtual std::map<std::string, double> PageRank(double damping, int iterations) = 0;
  virtual void Prune(double min_weight) = 0;
  virtual Records Query(std::string entity, std::string relation, std::string ns) = 0;
  virtual Records SearchNodes(std::string label, std::string ns) = 0;
  virtual GraphStats Stats() = 0;
  virtual Status UpdateEdgeTrustScores() = 0;
};

}  // namespace tamri::graph
