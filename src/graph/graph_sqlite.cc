/*
 * Keeps the knowledge graph in a SQLite file and answers searches, walks and rankings over it.
 * Open prepares the connection and runs Migrate before handing out the store, so the other methods
 * can count on the tables being there. Methods that use the connection take mu_ first, exclusively
 * for writes and shared for reads, and then test db_, which Close resets. The lock is not
 * recursive, so methods built on other public methods, such as ExpandFromResults on Navigate,
 * leave the locking to them. Multi-statement writes go through InTransaction, and walks load one
 * level of edges at a time.
 */
#include "graph/graph_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "graph/entity_names.h"
#include "graph/graph_algo.h"
#include "graph/sql_db.h"
#include "store/sqlite_util.h"

namespace tamri::graph {

namespace {

using sql::Value;

// A piece of WHERE clause with the values its placeholders take, in order.
struct Clause {
  // Carries fixed SQL and question marks; the values travel in args, so a quote inside a namespace
  // or relation cannot change the statement.
  std::string text;
  std::vector<Value> args;
};

// Navigation's namespace rule (see the header).
Clause NavNamespaceClause(std::string ns) {
  // "1=1" stands for no restriction, so callers can join clauses with AND without a special case.
  if (ns.empty()) return {"1=1", {}};
  // "work" becomes "work-main" and then matches edges of "work-main" or "default". "work-main"
  // stays as it is, and "shared" and "default" match themselves alone.
  if (ns != "shared" && ns != "default" && !EndsWith(ns, "-main")) ns += "-main";
  if (ns == "shared" || ns == "default") return {"e.namespace = ?", {ns}};
  // The parentheses are needed because callers append further conditions with AND, which binds
  // tighter than OR.
  return {"(e.namespace = ? OR e.namespace = 'default')", {ns}};
}

// Gives "?,?,?" for 3 and an empty string for 0. Callers return early on empty lists, so "IN ()"
// is not built.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

Clause RelationClause(const RelationFilter& filter) {
  // A filter that is not set and one that is set but empty both let all relations through.
  if (!filter || filter->empty()) return {"1=1", {}};
  Clause c{"e.relation IN (" + Placeholders(filter->size()) + ")", {}};
  for (const auto& r : *filter) c.args.emplace_back(r);
  return c;
}

// The listing operations' rule: an empty namespace is no restriction, else exact equality.
Clause ListNamespaceClause(const std::string& ns) {
  if (ns.empty()) return {"1=1", {}};
  return {"namespace = ?", {ns}};
}

// Bound values are matched to placeholders by position, so the lists must be joined in the order
// their clauses appear in the SQL.
std::vector<Value> Concat(std::vector<Value> a, const std::vector<Value>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Status SqliteError(const Status& s) { return s.ok() ? s : s.Wrap("sqlite"); }

Status Closed() { return Status::Error("sqlite: database is closed"); }

// One reached node of the bidirectional search.
struct Reached {
  // The neighbour one step nearer to where the search began. In the backward search that is the
  // next node on the way to the target. It is empty for the start node itself.
  std::string parent;
  std::string edge_id;
  std::string relation;
  double weight = 0;
  int hop = 0;
  // Product of the edge weights from the start of the search to this node; the start keeps 1.0 so
  // that it does not alter a score.
  double path_prod = 1.0;
};

// Statements the graph tables are made of; each runs on its own.
constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS graph_nodes (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  namespace TEXT NOT NULL DEFAULT '',
  properties TEXT DEFAULT '{}',
  pagerank REAL DEFAULT 1.0,
  created_at TEXT NOT NULL,
  last_updated_at TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS graph_edges (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL REFERENCES graph_nodes(id),
  target TEXT NOT NULL REFERENCES graph_nodes(id),
  relation TEXT NOT NULL,
  weight REAL DEFAULT 1.0,
  evidence_count INTEGER DEFAULT 1,
  namespace TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  trust_score REAL DEFAULT 0.5,
  retrieval_count INTEGER DEFAULT 0,
  helpful_count INTEGER DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS version_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  memory_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  content TEXT NOT NULL,
  updated_by TEXT DEFAULT '',
  source TEXT DEFAULT '',
  trigger TEXT DEFAULT '',
  reason TEXT DEFAULT '',
  timestamp TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_gn_namespace ON graph_nodes(namespace)",
    "CREATE INDEX IF NOT EXISTS idx_ge_source ON graph_edges(source)",
    "CREATE INDEX IF NOT EXISTS idx_ge_target ON graph_edges(target)",
    "CREATE INDEX IF NOT EXISTS idx_ge_namespace ON graph_edges(namespace)",
    "CREATE INDEX IF NOT EXISTS idx_vh_memory ON version_history(memory_id)",
};

// Columns added to files made by earlier versions: table, column, declaration.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* decl;
};
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a new column must be listed
// here as well as in kSchema, with the same default, to reach files that already have the table.
constexpr AddedColumn kNodeColumns[] = {
    {"graph_nodes", "pagerank", "REAL DEFAULT 1.0"},
    {"graph_nodes", "last_updated_at", "TEXT NOT NULL DEFAULT ''"},
};
constexpr AddedColumn kEdgeColumns[] = {
    {"graph_edges", "trust_score", "REAL DEFAULT 0.5"},
    {"graph_edges", "retrieval_count", "INTEGER DEFAULT 0"},
    {"graph_edges", "helpful_count", "INTEGER DEFAULT 0"},
};

// Gives null for a cell that is not text, for text that does not parse and for JSON that is not an
// object, so one bad row does not fail a whole listing.
Json DecodeProperties(const Json& cell) {
  if (!cell.is_string()) return nullptr;
  const auto& text = cell.get_ref<const std::string&>();
  Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return nullptr;
  return v;
}

// Runs `body` inside one transaction; rolls back when it fails.
template <typename F>
Status InTransaction(sql::Database& db, F&& body) {
  // IMMEDIATE takes the write lock at once, so a competing writer on another connection shows up
  // here and not halfway through the body.
  Status s = db.Exec("BEGIN IMMEDIATE");
  if (!s.ok()) return s;
  s = body();
  if (!s.ok()) {
    // The result of the rollback is ignored so that the caller gets the error of the body that
    // caused it.
    db.Exec("ROLLBACK");
    return s;
  }
  s = db.Exec("COMMIT");
  // A failed COMMIT, for example on a busy file, can leave the transaction open, and the next
  // BEGIN on this connection would then fail.
  if (!s.ok()) db.Exec("ROLLBACK");
  return s;
}

}  // namespace

SQLiteGraphStore::SQLiteGraphStore(std::unique_ptr<sql::Database> db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {}

SQLiteGraphStore::~SQLiteGraphStore() = default;

// An empty path means the default file. The store is returned after Migrate has succeeded; if it
// fails, the unique_ptr destroys the store and with it the connection.
Result<std::unique_ptr<SQLiteGraphStore>> SQLiteGraphStore::Open(const std::string& path) {
  std::string p = path.empty() ? kDefaultGraphPath : path;
  auto db = sql::Database::Open(p);
  if (!db.ok()) return db.status().Wrap("sqlite open graph");
  (void)(*db)->ExecRaw("PRAGMA journal_mode=WAL;");
  // Waits up to 3000 ms for a lock held by another connection before reporting busy. It is set
  // ahead of Migrate so that the schema statements wait too.
  sqlite3_busy_timeout((*db)->handle(), 3000);
  // With the write-ahead log, NORMAL still survives a crash of the process; it skips the sync
  // on every commit.
  (void)(*db)->ExecRaw("PRAGMA synchronous=NORMAL;");
  std::unique_ptr<SQLiteGraphStore> store(new SQLiteGraphStore(std::move(*db), p));
  Status s = store->Migrate();
  if (!s.ok()) return s;
  return store;
}

Status SQLiteGraphStore::Close() {
  // The exclusive lock waits for running readers before the connection goes away. Later calls find
  // db_ null and return an error or an empty result; a second Close has nothing left to do.
  std::unique_lock lock(mu_);
  db_.reset();
  return Status::OK();
}

Status SQLiteGraphStore::Backup(const std::string& path) {
  {
    // The lock covers the check and ends with this block. The copy below works from the file path
    // instead of this connection, so writers are not held up while it runs.
    std::shared_lock lock(mu_);
    if (!db_) return Closed();
  }
  return store::sqlite::CopyDatabase(path_, path).Wrap("backup graph");
}

Status SQLiteGraphStore::VerifyBackup(const std::string& path) {
  // These are the three tables that kSchema creates; a table added there needs adding here to be
  // checked too.
  return store::sqlite::VerifyDatabase(path, {"graph_nodes", "graph_edges", "version_history"});
}

Status SQLiteGraphStore::RestoreFrom(const std::string& path) {
  // The check runs before the lock is taken and before the live database is touched, so a file
  // that fails it leaves the current graph as it was.
  if (Status s = VerifyBackup(path); !s.ok()) return s.Wrap("restore graph");
  std::unique_lock lock(mu_);
  if (!db_) return Closed();
  if (Status s = store::sqlite::RestoreInto(db_->handle(), path); !s.ok()) {
    return s.Wrap("restore graph");
  }
  // The copy was written in rollback-journal mode; the live file stays in WAL.
  (void)db_->ExecRaw("PRAGMA journal_mode=WAL;");
  return Status::OK();
}

// Runs at each Open, so all its steps must bear repeating: IF NOT EXISTS for tables and indexes,
// ignored failures for columns already present, and OR IGNORE for nodes. A failure in kSchema is
// the one kind that stops it.
Status SQLiteGraphStore::Migrate() {
  sql::Database& db = *db_;
  for (const char* stmt : kSchema) {
    Status s = db.ExecRaw(stmt);
    if (!s.ok()) return s.Wrap("migrate graph");
  }
  // SQLite has no IF NOT EXISTS for ADD COLUMN and reports an error when the column is there,
  // which is the normal case for a current file. That is why the result is dropped.
  auto add_columns = [&](const auto& columns) {
    for (const auto& c : columns) {
      (void)db.ExecRaw(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " +
                       c.decl);
    }
  };
  // Must come before the UPDATE below, which reads and writes last_updated_at.
  add_columns(kNodeColumns);
  (void)db.ExecRaw("UPDATE graph_nodes SET last_updated_at = created_at WHERE last_updated_at = '';");
  // Edges may name nodes that do not exist (foreign keys are not enforced): give each missing
  // endpoint an "entity" node.
  for (const char* end : {"source", "target"}) {
    (void)db.ExecRaw(std::string("INSERT OR IGNORE INTO graph_nodes (id, name, type, namespace, "
                                 "created_at) SELECT e.") +
                     end + ", e." + end +
                     ", 'entity', COALESCE(e.namespace, ''), datetime('now') FROM graph_edges e "
                     "WHERE e." + end + " NOT IN (SELECT id FROM graph_nodes) ORDER BY e.rowid");
  }
  add_columns(kEdgeColumns);
  return Status::OK();
}

Status SQLiteGraphStore::AddNode(std::string id, std::string name, std::string type,
                                 std::string ns) {
  std::unique_lock lock(mu_);
  if (!db_) return Closed();
  // REPLACE deletes an existing row with this id and inserts a new one, so pagerank and properties
  // go back to their defaults and created_at is renewed. last_updated_at stays empty until the
  // next Migrate copies created_at into it.
  return SqliteError(db_->Exec(
      "INSERT OR REPLACE INTO graph_nodes (id, name, type, namespace, created_at) "
      "VALUES (?, ?, ?, ?, datetime('now'))",
      {id, name, type, ns}));
}

Status SQLiteGraphStore::AddEdge(std::string id, std::string source, std::string target,
                                 std::string relation, std::string ns, double weight) {
  std::unique_lock lock(mu_);
  if (!db_) return Closed();
  sql::Database& db = *db_;
  // The endpoints and the edge are written in one transaction, so a failed edge insert does not
  // leave newly made endpoint nodes behind.
  return SqliteError(InTransaction(db, [&]() -> Status {
    // A missing endpoint gets a node whose name is its id and whose type is "entity". An existing
    // node keeps its name and type because of OR IGNORE.
    for (const std::string* end : {&source, &target}) {
      Status s = db.Exec(
          "INSERT OR IGNORE INTO graph_nodes (id, name, type, namespace, created_at) "
          "VALUES (?, ?, 'entity', ?, datetime('now'))",
          {*end, *end, ns});
      if (!s.ok()) return s;
      // A node in "default" moves to the namespace of the first edge that names another one. After
      // an edge in "a-main" has moved it, an edge in "b-main" leaves it in "a-main".
      if (!ns.empty() && ns != "default") {
        (void)db.Exec("UPDATE graph_nodes SET namespace = ? WHERE id = ? AND namespace = 'default'",
                      {ns, *end});
      }
    }
    // Reusing an edge id replaces the whole row: evidence_count returns to 1, trust_score to 0.5
    // and both vote counters to 0. The weight goes through the same SixDecimals as the threshold
    // in Prune, so the two compare at equal precision.
    return db.Exec(
        "INSERT OR REPLACE INTO graph_edges (id, source, target, relation, weight, namespace, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, datetime('now'))",
        {id, source, target, relation, sql::SixDecimals(weight), ns});
  }));
}

Status SQLiteGraphStore::AddEdgeFeedback(std::string edge_id, bool helpful) {
  std::unique_lock lock(mu_);
  if (!db_) return Closed();
  // Every vote is a retrieval, so trust (helpful / retrievals) is the share of helpful votes.
  if (helpful) {
    // Moves the counters alone; trust_score stays as it was until UpdateEdgeTrustScores runs. An
    // unknown edge id matches no row.
    return SqliteError(db_->Exec(
        "UPDATE graph_edges SET helpful_count = helpful_count + 1, "
        "retrieval_count = retrieval_count + 1 WHERE id = ?",
        {edge_id}));
  }
  return SqliteError(
      db_->Exec("UPDATE graph_edges SET retrieval_count = retrieval_count + 1 WHERE id = ?",
                {edge_id}));
}

// Raises the divisor of the trust score without a helpful vote. An edge with 1 helpful vote out of
// 1 has trust 1.0, and one plain retrieval later the next recomputation gives 0.5.
Status SQLiteGraphStore::IncrementEdgeRetrieval(std::string edge_id) {
  std::unique_lock lock(mu_);
  if (!db_) return Closed();
  return SqliteError(
      db_->Exec("UPDATE graph_edges SET retrieval_count = retrieval_count + 1 WHERE id = ?",
                {edge_id}));
}

// 2 helpful votes in 3 retrievals give about 0.667; without the CAST, integer division would give
// 0. An edge with no retrievals gets the neutral 0.5, which also avoids dividing by zero. IS NOT,
// unlike <>, also picks up rows whose score is NULL.
Status SQLiteGraphStore::UpdateEdgeTrustScores() {
  std::unique_lock lock(mu_);
  if (!db_) return Closed();
  // Only rows whose score changes are written: after most recalls that is none of them.
  return SqliteError(db_->Exec(
      "UPDATE graph_edges SET trust_score = CASE WHEN retrieval_count > 0 "
      "THEN CAST(helpful_count AS REAL) / retrieval_count ELSE 0.5 END "
      "WHERE trust_score IS NOT (CASE WHEN retrieval_count > 0 "
      "THEN CAST(helpful_count AS REAL) / retrieval_count ELSE 0.5 END)"));
}

Result<NoiseCleanup> SQLiteGraphStore::CleanupNoiseNodes(bool dry_run) {
  std::unique_lock lock(mu_);
  NoiseCleanup out;
  if (!db_) return out;
  {
    // The noise rule is a C++ function, so all names are read and tested here. The statement ends
    // with this block, before the deletes below change the table it walks.
    sql::Stmt st = db_->Prepare("SELECT id, name FROM graph_nodes");
    while (st.Next()) {
      if (IsNoiseNodeName(st.Text(1))) out.node_ids.push_back(st.Text(0));
    }
  }
  out.count = static_cast<int64_t>(out.node_ids.size());
  // A dry run returns the same ids and count as a real one but stops before anything is deleted.
  if (dry_run || out.node_ids.empty()) return out;
  (void)InTransaction(*db_, [&]() -> Status {
    // The edges touching a node are removed along with it, so none is left pointing at a deleted
    // id.
    for (const auto& id : out.node_ids) {
      (void)db_->Exec("DELETE FROM graph_edges WHERE source = ? OR target = ?", {id, id});
      (void)db_->Exec("DELETE FROM graph_nodes WHERE id = ?", {id});
    }
    return Status::OK();
  });
  return out;
}

int64_t SQLiteGraphStore::EvidenceCount(std::string entity) {
  std::shared_lock lock(mu_);
  if (!db_) return 0;
  // Adds up evidence, not rows. AddEdge leaves evidence_count at its default of 1, so for edges
  // written that way the sum equals the number of edges touching the entity. A self-loop matches
  // the OR once.
  return db_->Count(
      "SELECT SUM(evidence_count) AS s FROM graph_edges WHERE source = ? OR target = ?",
      {entity, entity});
}

// Takes no lock of its own: EvidenceCount locks mu_, and a thread must not lock a shared_mutex it
// already holds.
int64_t SQLiteGraphStore::GetEntityDegree(std::string entity) { return EvidenceCount(entity); }

Records SQLiteGraphStore::FallbackTextSearch(std::string query, std::string ns, int limit) {
  std::shared_lock lock(mu_);
  if (!db_) return {};
  // "%" and "_" inside the query act as wildcards.
  std::string pattern = "%" + query + "%";
  std::string where = ns.empty() ? "1=1" : "e.namespace = ?";
  // The pattern is bound twice, for the node name and for the relation. The join is on the source,
  // so a match on the name of a target node alone does not find the edge.
  std::vector<Value> args{pattern, pattern};
  if (!ns.empty()) args.emplace_back(ns);
  // SQLite reads a negative LIMIT as no limit, while 0 returns no rows.
  args.emplace_back(static_cast<int64_t>(limit));
  return db_->Rows(
      "SELECT DISTINCT e.id, e.source, e.target, e.relation, e.weight, n.name, n.pagerank\n"
      "FROM graph_edges e\n"
      "JOIN graph_nodes n ON e.source = n.id\n"
      "WHERE (n.name LIKE ? OR e.relation LIKE ?) AND " + where + "\n"
      "ORDER BY n.pagerank DESC\n"
      "LIMIT ?",
      args);
}

GraphDump SQLiteGraphStore::GetGraph(std::string ns, int limit) {
  std::shared_lock lock(mu_);
  GraphDump out;
  if (!db_) return out;
  // "all" is accepted here as another way to ask for all namespaces; ListNodes would look for a
  // namespace of that name.
  const bool all = ns.empty() || ns == "all";
  std::string sql = "SELECT id, name, type, namespace, properties FROM graph_nodes";
  std::vector<Value> args;
  if (!all) {
    sql += " WHERE namespace = ?";
    args.emplace_back(ns);
  }
  // Zero or a negative limit lists all nodes. The cap applies to nodes, and the edges follow from
  // the nodes that were kept.
  if (limit > 0) {
    sql += " ORDER BY pagerank DESC LIMIT ?";
    args.emplace_back(static_cast<int64_t>(limit));
  }
  // The same ids are kept twice: as a set for testing edges in the long-list branch, and as values
  // to bind in the short one.
  std::unordered_set<std::string> ids;
  std::vector<Value> id_args;
  {
    sql::Stmt st = db_->Prepare(sql);
    st.Bind(args);
    while (st.Next()) {
      std::string id = st.Text(0);
      out.nodes.push_back(Json{{"id", id},
                               {"name", st.Cell(1)},
                               {"type", st.Cell(2)},
                               {"namespace", st.Cell(3)},
                               {"properties", DecodeProperties(st.Cell(4))}});
      ids.insert(id);
      id_args.emplace_back(std::move(id));
    }
  }
  // With no nodes no edge can qualify, and the IN lists below would be empty.
  if (out.nodes.empty()) return out;

  // Edges among the listed nodes (and of the namespace, when one is given).
  const std::string cols = "SELECT id, source, target, relation, weight, namespace FROM graph_edges";
  std::vector<Value> eargs;
  if (!all) eargs.emplace_back(ns);
  // Each id is bound twice, for source and for target, so 400 ids and a namespace need 801
  // parameters, below the 999 that SQLite builds with a low limit allow.
  constexpr size_t kMaxInList = 400;
  if (id_args.size() <= kMaxInList) {
    std::string list = Placeholders(id_args.size());
    std::string q = cols + " WHERE " + (all ? "" : "namespace = ? AND ") + "source IN (" + list +
                    ") AND target IN (" + list + ")";
    // The order follows the placeholders: the namespace if there is one, then the sources, then
    // the targets.
    eargs = Concat(Concat(std::move(eargs), id_args), id_args);
    out.edges = db_->Rows(q, eargs);
  } else {
    // For longer lists the edges of the namespace are all read and filtered against the set, so
    // the number of parameters does not grow with the graph.
    sql::Stmt st = db_->Prepare(cols + (all ? "" : " WHERE namespace = ?"));
    st.Bind(eargs);
    while (st.Next()) {
      if (ids.count(st.Text(1)) && ids.count(st.Text(2))) out.edges.push_back(st.Row());
    }
  }
  return out;
}

Records SQLiteGraphStore::ListNodesWhere(const std::string& type, bool by_type,
                                         const std::string& ns) {
  std::shared_lock lock(mu_);
  if (!db_) return {};
  Clause nsc = ListNamespaceClause(ns);
  std::string sql = "SELECT id, name, type, namespace, pagerank FROM graph_nodes WHERE ";
  std::vector<Value> args;
  // A flag of its own keeps an empty type meaningful: ListNodesByType with "" asks for nodes whose
  // type is empty, not for all nodes.
  if (by_type) {
    sql += "type = ? AND ";
    args.emplace_back(type);
  }
  sql += nsc.text + " ORDER BY pagerank DESC LIMIT 100";
  return db_->Rows(sql, Concat(std::move(args), nsc.args));
}

Records SQLiteGraphStore::ListNodes(std::string ns) { return ListNodesWhere("", false, ns); }

Records SQLiteGraphStore::ListNodesByType(std::string type, std::string ns) {
  return ListNodesWhere(type, true, ns);
}

Records SQLiteGraphStore::SearchNodes(std::string label, std::string ns) {
  std::shared_lock lock(mu_);
  if (!db_) return {};
  Clause nsc = ListNamespaceClause(ns);
  // "%" and "_" inside the label act as wildcards.
  return db_->Rows("SELECT id, name, type, namespace, pagerank FROM graph_nodes WHERE name LIKE ? "
                   "AND " + nsc.text + " LIMIT 100",
                   Concat({"%" + label + "%"}, nsc.args));
}

Records SQLiteGraphStore::Query(std::string entity, std::string relation, std::string ns) {
  std::shared_lock lock(mu_);
  if (!db_) return {};
  std::string sql = "SELECT e.source, e.target, e.relation, e.weight FROM graph_edges e WHERE "
                    "e.relation = ? AND ";
  std::vector<Value> args{relation};
  if (!ns.empty()) {
    // The namespace is taken as given, without the "-main" that navigation appends, and edges in
    // "default" match as well. An empty namespace adds no condition.
    sql += "e.namespace IN (?, 'default') AND ";
    args.emplace_back(ns);
  }
  sql += "(e.source = ? OR e.target = ?)";
  args.emplace_back(entity);
  args.emplace_back(entity);
  return db_->Rows(sql, args);
}

GraphStats SQLiteGraphStore::Stats() {
  std::shared_lock lock(mu_);
  GraphStats s;
  if (!db_) return s;
  s.node_count = db_->Count("SELECT COUNT(*) FROM graph_nodes");
  s.edge_count = db_->Count("SELECT COUNT(*) FROM graph_edges");
  // Several edges may join the same two nodes, so the raw ratio could pass 1; the cap keeps it
  // within range.
  s.density = std::min(1.0, Density(s.node_count, s.edge_count));
  return s;
}

// Deletes the edges strictly below the threshold, so with 0.3 an edge of weight 0.3 stays. Nodes
// without any edge go next, and the order matters because the first step is what leaves many of
// them unlinked. A node from AddNode that was never linked is removed too.
void SQLiteGraphStore::Prune(double min_weight) {
  std::unique_lock lock(mu_);
  if (!db_) return;
  (void)InTransaction(*db_, [&]() -> Status {
    (void)db_->Exec("DELETE FROM graph_edges WHERE weight < ?", {sql::SixDecimals(min_weight)});
    (void)db_->Exec(
        "DELETE FROM graph_nodes WHERE id NOT IN (SELECT DISTINCT source FROM graph_edges "
        "UNION SELECT DISTINCT target FROM graph_edges)");
    return Status::OK();
  });
}

// Walks out-edges level by level and returns one record per node reached. A closed store, or
// max_hops below 1, gives an empty list and not an error.
Result<Records> SQLiteGraphStore::Navigate(std::string entity, int max_hops, std::string ns,
                                           RelationFilter relation_filter) {
  std::shared_lock lock(mu_);
  Records out;
  if (!db_ || max_hops < 1) return out;
  Clause nsc = NavNamespaceClause(ns);
  Clause rel = RelationClause(relation_filter);
  const std::string sql =
      "SELECT e.id, e.target, e.relation, e.weight, n.name FROM graph_edges e JOIN graph_nodes n "
      "ON e.target = n.id WHERE e.source = ? AND " + nsc.text + " AND " + rel.text;
  // The null in front holds the place of the source id and is overwritten for each node, so the
  // remaining arguments are built once.
  std::vector<Value> args = Concat(Concat({Value{}}, nsc.args), rel.args);
  // The start counts as visited, so a cycle leading back to it yields no record.
  std::unordered_set<std::string> visited{entity};
  std::vector<std::string> frontier{entity};
  for (int hop = 1; hop <= max_hops && !frontier.empty(); ++hop) {
    std::vector<std::string> next;
    for (const auto& c : frontier) {
      args[0] = c;
      sql::Stmt st = db_->Prepare(sql);
      st.Bind(args);
      while (st.Next()) {
        std::string to = st.Text(1);
        // The first edge to reach a node wins, so each node appears once, at its smallest hop.
        // With a to b, a to c and b to c, node c is reported at hop 1 from a.
        if (!visited.insert(to).second) continue;
        out.push_back(Json{{"from", c},
                           {"to", to},
                           {"relation", st.Cell(2)},
                           {"weight", st.Cell(3)},
                           {"hop", hop}});
        next.push_back(std::move(to));
      }
    }
    frontier = std::move(next);
  }
  return out;
}

Result<Records> SQLiteGraphStore::NavigateBiDir(std::string source, std::string target,
                                                int max_hops, std::string ns,
                                                RelationFilter relation_filter) {
  // A node reaches itself by the empty path with score 1.0. This is answered before the lock, so
  // it holds for a closed store and for an unknown node.
  if (source == target) {
    return Records{Json{{"nodes", Json::array({source})}, {"edges", Json::array()}, {"score", 1.0}}};
  }
  std::shared_lock lock(mu_);
  if (!db_) return Records{UnreachableRecord(source, target, max_hops)};
  Clause nsc = NavNamespaceClause(ns);
  // The relation filter applies to the path search as it does to navigation.
  Clause rel = RelationClause(relation_filter);
  std::vector<Value> args = Concat(Concat({Value{}}, nsc.args), rel.args);

  // Level-by-level search from `start`, `levels` deep, along out-edges (forward) or in-edges.
  auto search = [&](const std::string& start, int levels, bool forward,
                    std::unordered_map<std::string, Reached>& seen,
                    std::vector<std::string>& order) {
    const std::string sql =
        forward ? "SELECT e.id, e.target, e.relation, e.weight FROM graph_edges e WHERE "
                  "e.source = ? AND " + nsc.text + " AND " + rel.text
                : "SELECT e.id, e.source, e.relation, e.weight FROM graph_edges e WHERE "
                  "e.target = ? AND " + nsc.text + " AND " + rel.text;
    // Both ends enter their own map at hop 0 with product 1.0. That lets the source or the target
    // itself be the meeting node.
    seen.emplace(start, Reached{});
    order.push_back(start);
    std::vector<std::string> frontier{start};
    for (int hop = 1; hop <= levels && !frontier.empty(); ++hop) {
      std::vector<std::string> next;
      for (const auto& c : frontier) {
        args[0] = c;
        const double prod = seen.at(c).path_prod;
        sql::Stmt st = db_->Prepare(sql);
        st.Bind(args);
        while (st.Next()) {
          std::string other = st.Text(1);
          // The first arrival is kept, so paths favour few hops over high weight: a direct edge of
          // 0.2 is kept over a two-step way worth 0.9 * 0.9 = 0.81.
          if (seen.count(other)) continue;
          double w = st.Real(3);
          seen.emplace(other, Reached{c, st.Text(0), st.Text(2), w, hop, prod * w});
          order.push_back(other);
          next.push_back(std::move(other));
        }
      }
      frontier = std::move(next);
    }
  };
  std::unordered_map<std::string, Reached> fwd, bwd;
  std::vector<std::string> fwd_order, bwd_order;
  // With max_hops 3 the forward search goes 2 levels and the backward one 1. With 1 the backward
  // search stays at the target, so the two can meet only there.
  search(source, max_hops / 2 + max_hops % 2, true, fwd, fwd_order);  // half, rounded up
  search(target, max_hops / 2, false, bwd, bwd_order);

  // Every node reached from both ends joins a path; only the three best are built, picked by a
  // partial selection since meeting nodes can be many.
  struct Meeting {
    // Points into fwd_order, which no longer grows once both searches are done.
    const std::string* node;
    double score;
  };
  std::vector<Meeting> meetings;
  // Going through fwd_order rather than the hash map visits the meeting nodes in the order they
  // were reached.
  for (const auto& m : fwd_order) {
    auto b = bwd.find(m);
    if (b == bwd.end()) continue;
    // The two halves multiply to the weight of the whole path: 0.8 up to the meeting node and 0.5
    // beyond it give 0.4. Paths whose product is not positive are left out.
    const double score = fwd.at(m).path_prod * b->second.path_prod;
    if (score > 0) meetings.push_back({&m, score});
  }
  if (meetings.empty()) return Records{UnreachableRecord(source, target, max_hops)};
  const size_t best = std::min<size_t>(3, meetings.size());
  std::partial_sort(meetings.begin(), meetings.begin() + static_cast<ptrdiff_t>(best),
                    meetings.end(),
                    [](const Meeting& a, const Meeting& b) { return a.score > b.score; });
  Records out;
  for (size_t i = 0; i < best; ++i) {
    const std::string& m = *meetings[i].node;
    PathResult p;
    p.score = meetings[i].score;
    // Forward part: parents from m back to the source, then reversed.
    std::vector<std::string> chain{m};
    std::vector<Json> fwd_edges;
    std::string cur = m;
    // The hop of the meeting node is the number of parent steps back to the source, since a parent
    // lies one hop nearer. When the meeting node is the source the loop does not run.
    for (int k = 0, n = fwd.at(m).hop; k < n; ++k) {
      const Reached& r = fwd.at(cur);
      fwd_edges.push_back(Json{{"source", r.parent},
                               {"target", cur},
                               {"relation", r.relation},
                               {"weight", r.weight}});
      cur = r.parent;
      chain.push_back(cur);
    }
    p.nodes.assign(chain.rbegin(), chain.rend());
    p.edges.assign(fwd_edges.rbegin(), fwd_edges.rend());
    // Backward part: parents from m on to the target, in the stored direction.
    cur = m;
    // Going through the parents in the backward map leads towards the target. The meeting node is
    // already the last entry of p.nodes, so only what follows it is appended.
    for (int k = 0, n = bwd.at(m).hop; k < n; ++k) {
      const Reached& r = bwd.at(cur);
      p.edges.push_back(Json{{"source", cur},
                             {"target", r.parent},
                             {"relation", r.relation},
                             {"weight", r.weight}});
      cur = r.parent;
      p.nodes.push_back(cur);
    }
    out.push_back(Json{{"nodes", p.nodes}, {"edges", Json(p.edges)}, {"score", p.score}});
  }
  return out;
}

// Repeats the weighted PageRank step a fixed number of times and returns the scores without
// writing them to the pagerank column. With zero iterations each node keeps its starting share of
// 1/n.
std::map<std::string, double> SQLiteGraphStore::PageRank(double damping, int iterations) {
  std::shared_lock lock(mu_);
  std::map<std::string, double> result;
  if (!db_) return result;
  std::vector<std::string> ids;
  std::unordered_map<std::string, size_t> index;
  {
    sql::Stmt st = db_->Prepare("SELECT id FROM graph_nodes");
    while (st.Next()) {
      index.emplace(st.Text(0), ids.size());
      ids.push_back(st.Text(0));
    }
  }
  const size_t n = ids.size();
  if (n == 0) return result;

  // Out-edges of every node in the order a per-node query by source returns them (row order).
  // Targets that are not nodes still count towards a node's out-weight.
  struct Out {
    size_t target;  // n when the target is not a node
    double weight;
  };
  std::vector<std::vector<Out>> out(n);
  std::vector<double> out_weight(n, 0.0);
  {
    sql::Stmt st = db_->Prepare("SELECT source, target, weight FROM graph_edges ORDER BY rowid");
    while (st.Next()) {
      auto s = index.find(st.Text(0));
      // An edge whose source is not a node has no score to pass on and is skipped.
      if (s == index.end()) continue;
      auto t = index.find(st.Text(1));
      out[s->second].push_back(Out{t == index.end() ? n : t->second, st.Real(2)});
    }
  }
  for (size_t u = 0; u < n; ++u) {
    for (const auto& e : out[u]) out_weight[u] += e.weight;
  }

  const double nn = static_cast<double>(n);
  std::vector<double> score(n, 1.0 / nn), sum(n);
  for (int it = 0; it < iterations; ++it) {
    // New sums are built from the old scores alone, and score is overwritten after the pass, so
    // the order of the nodes does not favour any of them.
    std::fill(sum.begin(), sum.end(), 0.0);
    // Sums per target node in the order of the source nodes, then of each node's out-edges.
    for (size_t u = 0; u < n; ++u) {
      // A node without positive out-weight passes nothing on, which also avoids dividing by zero.
      // Its share is not spread over the others, so the scores may add up to less than 1.
      if (out_weight[u] <= 0) continue;
      for (const auto& e : out[u]) {
        if (e.target == n) continue;
        // A node with score 0.5 and damping 0.85 sends 0.5 * 0.85 * 1 / 2 = 0.2125 along an edge
        // of weight 1 when its out-edges weigh 2 in total.
        sum[e.target] += score[u] * damping * e.weight / out_weight[u];
      }
    }
    for (size_t v = 0; v < n; ++v) score[v] = (1 - damping) / nn + sum[v];
  }
  for (size_t v = 0; v < n; ++v) result.emplace(ids[v], score[v]);
  return result;
}

std::vector<store::RecallResult> SQLiteGraphStore::ExpandFromResults(
    const std::vector<store::RecallResult>& results, std::string ns, int max_hops) {
  // The given results come first and unchanged; graph lines are appended after them. No lock is
  // taken here because Navigate takes it on each call.
  std::vector<store::RecallResult> out = results;
  std::unordered_set<std::string> handled;
  std::unordered_set<std::string> seen;  // candidates and neighbours alike
  for (const auto& r : results) {
    // Results sharing an id are expanded once, and that includes results whose id is empty.
    if (!handled.insert(r.id).second) continue;
    for (const auto& candidate : ExtractPotentialEntities(r.content)) {
      if (!seen.insert(candidate).second) continue;
      // Turns the name found in the text into the form of a node id, such as "Docker Compose" into
      // "n_docker_compose".
      const std::string start = NormalizeEntityID(candidate);
      auto nav = Navigate(start, max_hops, ns, std::nullopt);
      if (!nav.ok()) continue;
      for (const auto& rec : *nav) {
        auto text = [&](const char* k) {
          auto it = rec.find(k);
          return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string from = text("from"), to = text("to"), relation = text("relation");
        std::string neighbour, label;
        // Only records touching the start node become results, so records of later hops between
        // other nodes are passed over.
        if (from == start && !to.empty()) {
          neighbour = to;
          label = relation;
        } else if (to == start && !from.empty()) {
          neighbour = from;
          label = "↩ " + relation;
        } else {
          continue;
        }
        if (!seen.insert(neighbour).second) continue;
        store::RecallResult add;
        // Reads like "[graph] Docker --[uses]--> n_redis": the name as found in the text on the
        // left, the node id on the right.
        add.content = "[graph] " + candidate + " --[" + label + "]--> " + neighbour;
        // Half the score of the result that led here, so 0.8 gives 0.4 and a graph line ranks
        // below its positive-scored origin.
        add.score = r.score * 0.5;
        out.push_back(std::move(add));
      }
    }
  }
  return out;
}

store::GraphBFSResult SQLiteGraphStore::ExpandWithSummary(
    const std::vector<store::RecallResult>& results, std::string ns, int max_hops) {
  // The helper receives the store itself, so mu_ is not held here: calls it makes back into
  // locking methods would lock it a second time.
  return SummarizeExpansion(*this, results, ns, max_hops);
}

}  // namespace tamri::graph
