#pragma once

// SQLiteGraphStore: the normal graph store, one SQLite database file (WAL journal, 3 s busy
// timeout). Opening migrates older files: missing columns are added and edges whose endpoints
// are not nodes get "entity" nodes. Every value reaches SQLite as a bound parameter.
//
// Namespace rules of navigation: an empty namespace sees everything; "shared" sees only
// "shared"; "default" sees only "default"; any other namespace not ending in "-main" gets "-main"
// appended and sees its own rows plus "default".

#include <memory>
#include <shared_mutex>
#include <string>

#include "common/status.h"
#include "graph/graph_store.h"

namespace tamri::graph {

namespace sql {
class Database;
}

class SQLiteGraphStore final : public GraphStore {
 public:
  // An empty path means kDefaultGraphPath. Errors: "sqlite open graph: ...", "migrate graph: ...".
  static Result<std::unique_ptr<SQLiteGraphStore>> Open(const std::string& path);
  ~SQLiteGraphStore() override;

  const std::string& path() const { return path_; }
  // Closes the database; later calls do nothing. Operations after Close find nothing.
  Status Close();

  // Copies the database to the new file `path` (0600) with SQLite's online backup, read through
  // a connection of its own so that writers are not held up.
  Status Backup(const std::string& path);
  // Checks a copy without touching the store: quick_check and the graph's tables.
  static Status VerifyBackup(const std::string& path);
  // Replaces the whole graph with the copy at `path` under the store's exclusive lock; on
  // failure the graph keeps what it had.
  Status RestoreFrom(const std::string& path);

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
  SQLiteGraphStore(std::unique_ptr<sql::Database> db, std::string path);
  Status Migrate();
  Records ListNodesWhere(const std::string& type, bool by_type, const std::string& ns);

  mutable std::shared_mutex mu_;
  std::unique_ptr<sql::Database> db_;  // null once closed; guarded by mu_ (closing is a write)
  const std::string path_;
};

}  // namespace tamri::graph
