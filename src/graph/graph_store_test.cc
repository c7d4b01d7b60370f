// Both graph stores: the behaviours they share (one typed suite), the documented differences
// (each shown on both stores), and what only the SQLite store has (schema, migration, namespace
// rules, binding, trust).

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include "graph/graph_mem.h"
#include "graph/graph_sqlite.h"

namespace tamri::graph {
namespace {

namespace fs = std::filesystem;

// Gives a test a directory of its own and removes it with everything inside at the end of the
// scope. Declare it before any store that keeps its file there: C++ destroys in reverse order, so
// the store then closes before the directory goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "graph_test_XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a local
    // string rather than a literal.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor ends the program.
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

std::unique_ptr<SQLiteGraphStore> OpenSQLite(const std::string& path) {
  // EXPECT_TRUE rather than ASSERT_TRUE, because the ASSERT macros return without a value and so
  // do not compile in a function that returns a pointer.
  auto s = SQLiteGraphStore::Open(path);
  EXPECT_TRUE(s.ok()) << s.message();
  return std::move(*s);
}

// Runs one SQL text on the file with a separate connection; returns the first column of every
// row as text.
std::vector<std::string> RawSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::vector<std::string> out;
  // The lambda captures nothing, so it converts to the plain C callback that sqlite3_exec wants;
  // the result vector reaches it through the void pointer instead.
  sqlite3_exec(
      db, sql.c_str(),
      [](void* p, int n, char** vals, char**) {
        auto* rows = static_cast<std::vector<std::string>*>(p);
        std::string row;
        // All columns of a row are joined with "|", and an SQL NULL becomes the text NULL.
        // Selecting type and name of one node thus gives "entity|n_x".
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(vals[i] ? vals[i] : "NULL");
        rows->push_back(row);
        // Zero tells sqlite3_exec to go on with the next row; any other value would abort the
        // statement.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

// Collects one text field of every record and sorts the values, so that a comparison does not
// depend on the order a store returns. Duplicates stay, and at() throws if a record lacks the key.
std::vector<std::string> Ids(const Records& recs, const char* key = "id") {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.at(key).get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- shared behaviours ----------------------------------------------------------------------

struct MemFactory {
  // Typed tests read this constant through TypeParam to branch where the two stores differ.
  static constexpr bool kSQLite = false;
  std::unique_ptr<GraphStore> Make() { return std::make_unique<InMemoryGraph>(); }
};
// Owns the directory together with the means to open a store in it, so the database file lasts as
// long as the factory does.
struct SQLiteFactory {
  static constexpr bool kSQLite = true;
  TempDir dir;
  std::unique_ptr<GraphStore> Make() { return OpenSQLite(dir.File("graph.db")); }
};

// Builds a fresh store for each test. The member order matters: g is initialised from factory, and
// it is destroyed first, while the factory's directory still exists.
template <typename F>
class GraphStoreTest : public ::testing::Test {
 protected:
  F factory;
  std::unique_ptr<GraphStore> g = factory.Make();
};
using Factories = ::testing::Types<MemFactory, SQLiteFactory>;
// Every TYPED_TEST below is compiled and run once per factory, so an expectation in it must hold
// for both stores unless it branches on kSQLite.
TYPED_TEST_SUITE(GraphStoreTest, Factories);

// A second AddNode with the same id overwrites name, type and namespace together, which moves the
// node out of its old namespace.
TYPED_TEST(GraphStoreTest, AddNodeReplacesAndListsFilterByNamespaceAndType) {
  auto& g = *this->g;
  ASSERT_TRUE(g.AddNode("n_docker", "Docker", "concept", "a").ok());
  ASSERT_TRUE(g.AddNode("n_docker", "Docker Engine", "software", "b").ok());
  ASSERT_TRUE(g.AddNode("n_redis", "Redis", "concept", "b").ok());
  ASSERT_TRUE(g.AddNode("n_x", "Dockerfile", "concept", "c").ok());

  Records b = g.ListNodes("b");
  ASSERT_EQ(Ids(b), (std::vector<std::string>{"n_docker", "n_redis"}));
  for (const auto& n : b) {
    if (n["id"] == "n_docker") {
      EXPECT_EQ(n["name"], "Docker Engine");
      EXPECT_EQ(n["type"], "software");
      EXPECT_EQ(n["namespace"], "b");
    }
  }
  // "a" held only the first version of n_docker, and that version was replaced by the one in "b".
  EXPECT_TRUE(g.ListNodes("a").empty());
  // Four calls but three distinct ids, and the empty namespace lists them all.
  EXPECT_EQ(g.ListNodes("").size(), 3u);
  EXPECT_EQ(Ids(g.ListNodesByType("software", "")), (std::vector<std::string>{"n_docker"}));
  // An empty label matches every name, so only the namespace narrows this search.
  EXPECT_EQ(Ids(g.SearchNodes("", "b")), (std::vector<std::string>{"n_docker", "n_redis"}));
  // The label may match part of a name: "Docker" finds both "Docker Engine" and "Dockerfile".
  EXPECT_EQ(Ids(g.SearchNodes("Docker", "")), (std::vector<std::string>{"n_docker", "n_x"}));
}

TYPED_TEST(GraphStoreTest, NavigateWalksLevelByLevel) {
  auto& g = *this->g;
  // a -> b -> c -> d, a -> e
  for (const char* n : {"a", "b", "c", "d", "e"}) g.AddNode(n, n, "concept", "default");
  g.AddEdge("e1", "a", "b", "uses", "default", 0.9);
  g.AddEdge("e2", "b", "c", "uses", "default", 0.8);
  g.AddEdge("e3", "c", "d", "uses", "default", 0.7);
  g.AddEdge("e4", "a", "e", "configures", "default", 0.6);

  // Zero hops is a valid request with an empty answer, not an error; an unknown start node is
  // treated the same way.
  auto none = g.Navigate("a", 0, "default", std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(g.Navigate("zz", 3, "default", std::nullopt)->empty());

  // Two hops give a-b and a-e at hop 1, then b-c at hop 2. The edge c-d would be hop 3 and is left
  // out.
  auto two = g.Navigate("a", 2, "default", std::nullopt);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 3u);
  EXPECT_EQ((*two)[0]["from"], "a");
  EXPECT_EQ((*two)[0]["to"], "b");
  EXPECT_EQ((*two)[0]["relation"], "uses");
  // The keyword template is required because the type of two depends on TypeParam, and without it
  // the compiler would read the < as a comparison.
  EXPECT_DOUBLE_EQ((*two)[0]["weight"].template get<double>(), 0.9);
  EXPECT_EQ((*two)[0]["hop"], 1);
  EXPECT_EQ((*two)[1]["to"], "e");
  EXPECT_EQ((*two)[2]["from"], "b");
  EXPECT_EQ((*two)[2]["to"], "c");
  EXPECT_EQ((*two)[2]["hop"], 2);
  EXPECT_EQ((*two)[0].contains("edge_id"), !TypeParam::kSQLite);

  // The filter applies to the walk itself: only a-e has the relation "configures", so the "uses"
  // chain is never entered even with three hops allowed.
  auto filtered = g.Navigate("a", 3, "default", std::vector<std::string>{"configures"});
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0]["to"], "e");
}

// The limit is inclusive: 0.5 stays and 0.49 goes. Node c loses its only edge and "lonely" never
// had one, so both are removed along with the dropped edge.
TYPED_TEST(GraphStoreTest, PruneKeepsEdgesAtTheMinimumAndDropsBareNodes) {
  auto& g = *this->g;
  g.AddNode("lonely", "lonely", "concept", "default");
  g.AddEdge("keep", "a", "b", "r", "default", 0.5);
  g.AddEdge("drop", "b", "c", "r", "default", 0.49);
  // The SQLite store creates missing endpoints as nodes when an edge is added, so only the memory
  // store needs them added here.
  if (!TypeParam::kSQLite) {
    for (const char* n : {"a", "b", "c"}) g.AddNode(n, n, "concept", "default");
  }
  g.Prune(0.5);
  GraphDump d = g.GetGraph("", 0);
  EXPECT_EQ(Ids(d.nodes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Ids(d.edges), (std::vector<std::string>{"keep"}));
}

TYPED_TEST(GraphStoreTest, EvidenceCountAndStats) {
  auto& g = *this->g;
  g.AddNode("a", "a", "concept", "default");
  EXPECT_EQ(g.Stats().node_count, 1);
  // With one node there is no possible pair, so density must be 0 rather than the result of a
  // division by zero.
  EXPECT_EQ(g.Stats().density, 0);
  g.AddNode("b", "b", "concept", "default");
  g.AddNode("c", "c", "concept", "default");
  g.AddEdge("e1", "a", "b", "r", "default", 1);
  g.AddEdge("e2", "c", "a", "r", "default", 1);
  g.AddEdge("e3", "a", "a", "r", "default", 1);  // a self-loop counts once
  // One outgoing edge, one incoming edge and the self-loop make 3.
  EXPECT_EQ(g.EvidenceCount("a"), 3);
  EXPECT_EQ(g.GetEntityDegree("a"), 3);
  EXPECT_EQ(g.EvidenceCount("b"), 1);
  EXPECT_EQ(g.EvidenceCount("nobody"), 0);
  GraphStats s = g.Stats();
  EXPECT_EQ(s.node_count, 3);
  EXPECT_EQ(s.edge_count, 3);
  // Density is edges over ordered node pairs: 3 / (3 × 2) = 0.5.
  EXPECT_DOUBLE_EQ(s.density, 0.5);
}

TYPED_TEST(GraphStoreTest, GetGraphLimitsNodesAndFiltersByNamespace) {
  auto& g = *this->g;
  for (int i = 0; i < 5; ++i) g.AddNode("n" + std::to_string(i), "x", "concept", "ns1");
  g.AddNode("m", "x", "concept", "ns2");
  // A limit of 0 means no limit, while a positive one caps the nodes returned.
  EXPECT_EQ(g.GetGraph("ns1", 0).nodes.size(), 5u);
  EXPECT_EQ(g.GetGraph("ns1", 2).nodes.size(), 2u);
  EXPECT_EQ(g.GetGraph("", 0).nodes.size(), 6u);
  EXPECT_EQ(Ids(g.GetGraph("ns2", 0).nodes), (std::vector<std::string>{"m"}));
}

// Four threads mix writes with reads on one store. The reads' results are dropped; they are there
// to overlap with the writes.
TYPED_TEST(GraphStoreTest, ConcurrentWritersAndReaders) {
  auto& g = *this->g;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&g, t] {
      for (int i = 0; i < 25; ++i) {
        // The name joins thread and step, as in "t2_7", so that no edge id repeats. A repeated id
        // would replace an edge in SQLite and lower the final count.
        std::string a = "t" + std::to_string(t) + "_" + std::to_string(i);
        g.AddNode(a, a, "concept", "default");
        g.AddEdge("e" + a, "hub", a, "r", "default", 1.0);
        (void)g.Navigate("hub", 2, "default", std::nullopt);
        (void)g.Stats();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 25 edges, each touching "hub", make 100; a lost write would show as a smaller
  // number.
  EXPECT_EQ(g.EvidenceCount("hub"), 100);
}

// ---- documented differences -----------------------------------------------------------------

struct Both {
  // Declared first so that it is destroyed last, after the SQLite store has closed its file.
  TempDir dir;
  InMemoryGraph mem;
  std::unique_ptr<SQLiteGraphStore> sql = OpenSQLite(dir.File("graph.db"));
  // Applies the same writes to both stores through the common interface, so that a later
  // difference comes from the store and not from the data.
  template <typename Fn>
  void Each(Fn fn) {
    fn(static_cast<GraphStore&>(mem));
    fn(static_cast<GraphStore&>(*sql));
  }
};

// Writing the same edge id twice leaves two entries in memory but one row in SQLite, both in Query
// and in the export.
TEST(GraphStoreDifferences, DuplicateEdgesAreKeptInMemoryAndReplacedInSQLite) {
  Both b;
  b.Each([](GraphStore& g) {
    g.AddEdge("e1", "a", "b", "uses", "ns", 0.5);
    g.AddEdge("e1", "a", "b", "uses", "ns", 0.5);
  });
  EXPECT_EQ(b.mem.Query("a", "uses", "ns").size(), 2u);
  EXPECT_EQ(b.mem.GetGraph("ns", 0).edges.size(), 2u);
  EXPECT_EQ(b.sql->Query("a", "uses", "ns").size(), 1u);
  EXPECT_EQ(b.sql->GetGraph("ns", 0).edges.size(), 1u);
}

TEST(GraphStoreDifferences, QueryNamespaceAndRelationRules) {
  Both b;
  b.Each([](GraphStore& g) {
    // The three edges differ in namespace: none, "ns" and "default". Node a is the source of two
    // of them and the target of e2, which lets the checks below separate direction, relation and
    // namespace.
    g.AddEdge("e1", "a", "b", "uses", "", 1);
    g.AddEdge("e2", "c", "a", "configures", "ns", 1);
    g.AddEdge("e3", "a", "d", "uses", "default", 1);
  });
  // Empty namespace: memory matches only edges written without one; SQLite has no restriction.
  EXPECT_EQ(Ids(b.mem.Query("a", "", ""), "edge_id"), (std::vector<std::string>{"e1"}));
  // Both "uses" edges are found, e1 without a namespace and e3 from "default".
  EXPECT_EQ(b.sql->Query("a", "uses", "").size(), 2u);
  // Empty relation: memory admits every relation; SQLite only edges with an empty relation.
  EXPECT_EQ(b.mem.Query("a", "", "ns").size(), 1u);
  // No edge here was written with an empty relation, so SQLite finds nothing.
  EXPECT_TRUE(b.sql->Query("a", "", "ns").empty());
  // SQLite sees "default" from any namespace.
  EXPECT_EQ(b.sql->Query("a", "uses", "ns").size(), 1u);
  // The entity may stand at either end of an edge: a is the target of e2, and the record still
  // shows the stored direction.
  Records q = b.mem.Query("a", "configures", "ns");
  ASSERT_EQ(q.size(), 1u);
  // The whole object is compared, so an added or missing key fails the test as well. The SQLite
  // record below differs only in having no edge_id.
  EXPECT_EQ(q[0], (Json{{"edge_id", "e2"}, {"source", "c"}, {"target", "a"},
                        {"relation", "configures"}, {"weight", 1.0}}));
  Records s = b.sql->Query("a", "configures", "ns");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (Json{{"source", "c"}, {"target", "a"}, {"relation", "configures"},
                        {"weight", 1.0}}));
}

TEST(GraphStoreDifferences, NavigateDirectionAndEmptyFilter) {
  Both b;
  b.Each([](GraphStore& g) {
    for (const char* n : {"a", "b", "c"}) g.AddNode(n, n, "concept", "default");
    g.AddEdge("e1", "a", "b", "uses", "default", 1);
    g.AddEdge("e2", "c", "a", "uses", "default", 1);
  });
  // Memory follows edges both ways, SQLite only forward.
  EXPECT_EQ(Ids(*b.mem.Navigate("a", 1, "default", std::nullopt), "to"),
            (std::vector<std::string>{"b", "c"}));
  // From a, the edge c-a could only be reached backwards, so c is missing here.
  EXPECT_EQ(Ids(*b.sql->Navigate("a", 1, "default", std::nullopt), "to"),
            (std::vector<std::string>{"b"}));
  // A present but empty filter admits nothing in memory and everything in SQLite.
  EXPECT_TRUE(b.mem.Navigate("a", 1, "default", std::vector<std::string>{})->empty());
  EXPECT_EQ(b.sql->Navigate("a", 1, "default", std::vector<std::string>{})->size(), 1u);
}

TEST(GraphStoreDifferences, PageRankFormulas) {
  Both b;
  b.Each([](GraphStore& g) {
    g.AddNode("A", "A", "concept", "default");
    g.AddNode("B", "B", "concept", "default");
    g.AddEdge("e", "A", "B", "r", "default", 1);
  });
  // One step from 0.5 each: both nodes get 0.15 / 2 = 0.075. B has no out-edge, so its share 0.85
  // × 0.5 is split evenly, 0.2125 each. A ends at 0.2875, and B also receives 0.425 over the edge,
  // which makes 0.7125.
  auto mem = b.mem.PageRank(0.85, 1);
  EXPECT_NEAR(mem["A"], 0.2875, 1e-12);
  EXPECT_NEAR(mem["B"], 0.7125, 1e-12);
  // SQLite: no redistribution from nodes without out-edges.
  auto sq = b.sql->PageRank(0.85, 1);
  // A receives only the base 0.075, and B gets 0.075 + 0.425 = 0.5. The scores add up to 0.575,
  // not 1, so they cannot be read as shares of a whole.
  EXPECT_NEAR(sq["A"], 0.075, 1e-12);
  EXPECT_NEAR(sq["B"], 0.5, 1e-12);
  // Defaults: memory replaces damping <= 0 and iterations < 1; SQLite returns the start scores.
  EXPECT_EQ(b.sql->PageRank(0.85, 0), (std::map<std::string, double>{{"A", 0.5}, {"B", 0.5}}));
  EXPECT_NE(b.mem.PageRank(0, 0)["A"], 0.5);

  InMemoryGraph empty;
  EXPECT_TRUE(empty.PageRank(0.85, 20).empty());
}

TEST(GraphStoreDifferences, DensityIsCappedOnlyInSQLite) {
  Both b;
  b.Each([](GraphStore& g) {
    g.AddNode("a", "a", "concept", "");
    g.AddNode("b", "b", "concept", "");
    g.AddEdge("e1", "a", "b", "r", "", 1);
    g.AddEdge("e2", "b", "a", "r", "", 1);
    g.AddEdge("e3", "a", "b", "s", "", 1);
  });
  // Two nodes allow 2 × 1 ordered pairs, and three edges give 3 / 2 = 1.5, because parallel edges
  // with different relations each count. SQLite cuts this to 1.
  EXPECT_DOUBLE_EQ(b.mem.Stats().density, 1.5);
  EXPECT_DOUBLE_EQ(b.sql->Stats().density, 1.0);
}

TEST(GraphStoreDifferences, NoiseCleanupOnlyInSQLite) {
  Both b;
  // Each name is paired with whether SQLite must treat it as noise. Balanced ASCII brackets alone
  // are accepted, as in "Docker (engine)", but full-width brackets count as noise even when
  // balanced, and so does "fts(x)".
  const std::vector<std::pair<std::string, bool>> names = {
      {"Docker (engine)", false}, {"Redis", false},     {"unclosed (paren", true},
      {"trailing,", true},        {"key=", true},       {"50% done", true},
      {"fts=abc", true},          {"x__y", true},       {"全角）", true},
      {"（sqlite thing）", true},   {"全角（平衡）", true}, {"fts(x)", true},
  };
  b.Each([&](GraphStore& g) {
    int i = 0;
    // The id carries the position in the list, which is how the expected ids are rebuilt further
    // down.
    for (const auto& [name, noise] : names) g.AddNode("id" + std::to_string(i++), name, "c", "");
    // Joins a noisy node, id2, to one that stays, id0, to show what happens to an edge when only
    // one end is removed.
    g.AddEdge("e", "id2", "id0", "r", "", 1);
  });
  auto mem = b.mem.CleanupNoiseNodes(false);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->count, 0);
  EXPECT_EQ(b.mem.Stats().node_count, static_cast<int64_t>(names.size()));

  std::vector<std::string> want;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].second) want.push_back("id" + std::to_string(i));
  }
  // Sorted as text, where "id10" comes before "id2"; both lists are sorted the same way, so the
  // comparison holds.
  std::sort(want.begin(), want.end());
  auto dry = b.sql->CleanupNoiseNodes(true);
  ASSERT_TRUE(dry.ok());
  std::vector<std::string> got = dry->node_ids;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // The dry run names the nodes it would delete but leaves the count as it was.
  EXPECT_EQ(b.sql->Stats().node_count, static_cast<int64_t>(names.size()));

  auto real = b.sql->CleanupNoiseNodes(false);
  EXPECT_EQ(real->count, static_cast<int64_t>(want.size()));
  EXPECT_EQ(b.sql->Stats().node_count, static_cast<int64_t>(names.size() - want.size()));
  EXPECT_EQ(b.sql->Stats().edge_count, 0);  // the edge of the removed node went with it
}

TEST(GraphStoreDifferences, ExpandFromResultsShapes) {
  Both b;
  b.Each([](GraphStore& g) {
    g.AddNode("n_docker", "Docker", "software", "default");
    g.AddNode("n_redis", "Redis", "concept", "default");
    g.AddEdge("e1", "n_docker", "n_redis", "uses", "default", 0.5);
  });
  // The node name sits inside Chinese text with no spaces around it, so the stores must find
  // "Docker" without relying on word breaks.
  std::vector<store::RecallResult> in{{"m1", "部署Docker到服务器", "distilled", 0.8, "t"}};
  auto mem = b.mem.ExpandFromResults(in, "default", 1);
  ASSERT_EQ(mem.size(), 2u);  // only new results: the neighbour and the start node
  // The neighbour reached over the edge comes before the start node, and the input m1 is not
  // repeated.
  EXPECT_EQ(mem[0].id, "n_redis");
  EXPECT_EQ(mem[0].category, "graph_expanded");
  EXPECT_DOUBLE_EQ(mem[0].score, 0.5);
  EXPECT_EQ(mem[1].id, "n_docker");

  auto sq = b.sql->ExpandFromResults(in, "default", 1);
  ASSERT_EQ(sq.size(), 2u);  // the input, then one appended result
  EXPECT_EQ(sq[0].id, "m1");
  EXPECT_EQ(sq[1].id, "");
  // The line shows the start node by name but the far end by id.
  EXPECT_EQ(sq[1].content, "[graph] Docker --[uses]--> n_redis");
  // The score equals the input's 0.8 times the edge weight 0.5.
  EXPECT_DOUBLE_EQ(sq[1].score, 0.4);
  EXPECT_EQ(sq[1].category, "");

  auto summary = b.sql->ExpandWithSummary(in, "default", 1);
  // The same expansion is also available as structured relations, so a caller need not parse the
  // text line.
  ASSERT_EQ(summary.expanded_relations.size(), 1u);
  EXPECT_EQ(summary.expanded_relations[0].to, "n_redis");
}

// ---- bidirectional path search --------------------------------------------------------------

TEST(NavigateBiDir, InMemory) {
  InMemoryGraph g;
  g.AddEdge("ab", "A", "B", "r", "ns", 0.5);  // a direct edge alone is never a path
  auto direct = g.NavigateBiDir("A", "B", 4, "ns", std::nullopt);
  ASSERT_EQ(direct->size(), 1u);
  EXPECT_EQ((*direct)[0],
            (Json{{"unreachable", true}, {"source", "A"}, {"target", "B"}, {"max_hops", 4}}));

  g.AddEdge("am", "A", "M", "x", "ns", 0.5);
  g.AddEdge("mb", "B", "M", "y", "ns", 0.1234567);  // followed against its direction
  // Two hops allow one step from each end, and both steps reach M, where the halves are joined.
  auto via = g.NavigateBiDir("A", "B", 2, "ns", std::nullopt);
  ASSERT_EQ(via->size(), 1u);
  const Json& p = (*via)[0];
  EXPECT_EQ(p["nodes"], Json({"A", "M", "B"}));
  // The score is the product of the edge weights, and the second weight was rounded to six
  // decimals: 0.1234567 becomes 0.123457.
  EXPECT_DOUBLE_EQ(p["score"].get<double>(), 0.5 * 0.123457);
  ASSERT_EQ(p["edges"].size(), 2u);
  EXPECT_EQ(p["edges"][0], (Json{{"source", "A"}, {"target", "M"}, {"relation", "x"},
                                 {"weight", 0.5}, {"edge_id", "am"}}));
  EXPECT_EQ(p["edges"][1]["edge_id"], "mb");
  EXPECT_DOUBLE_EQ(p["edges"][1]["weight"].get<double>(), 0.123457);

  // The filter applies; an empty target gives plain navigation records.
  EXPECT_TRUE((*g.NavigateBiDir("A", "B", 2, "ns", std::vector<std::string>{"x"}))[0]
                  .contains("unreachable"));
  auto nav = g.NavigateBiDir("A", "", 1, "ns", std::nullopt);
  // One hop from A covers the edges to B and to M, hence two records.
  ASSERT_EQ(nav->size(), 2u);
  EXPECT_TRUE((*nav)[0].contains("hop"));

  // Longer path: A - M - N - B within 4 hops.
  InMemoryGraph h;
  h.AddEdge("1", "A", "M", "r", "", 1);
  h.AddEdge("2", "M", "N", "r", "", 0.5);
  h.AddEdge("3", "N", "B", "r", "", 1);
  auto four = h.NavigateBiDir("A", "B", 4, "", std::nullopt);
  // The path has three edges, with a score of 1 × 0.5 × 1 = 0.5.
  EXPECT_EQ((*four)[0]["nodes"], Json({"A", "M", "N", "B"}));
  EXPECT_DOUBLE_EQ((*four)[0]["score"].get<double>(), 0.5);
  // Three edges do not fit into two hops, so the answer is the single unreachable record rather
  // than an empty list.
  EXPECT_TRUE((*h.NavigateBiDir("A", "B", 2, "", std::nullopt))[0].contains("unreachable"));
}

TEST(NavigateBiDir, SQLite) {
  TempDir dir;
  auto g = OpenSQLite(dir.File("g.db"));
  // Equal endpoints give a path of one node even in an empty database, with no edges and a score
  // of 1.
  auto same = g->NavigateBiDir("A", "A", 3, "", std::nullopt);
  ASSERT_EQ(same->size(), 1u);
  // Comparing the encoded text also fixes the key order and the form of the number, 1 rather than
  // 1.0.
  EXPECT_EQ(EncodeJSON((*same)[0]), R"({"edges":[],"nodes":["A"],"score":1})");

  g->AddEdge("ab", "A", "B", "r", "", 0.5);
  // Hop limit 1: one level forward, none backward, so the direct edge is found.
  auto one = g->NavigateBiDir("A", "B", 1, "", std::nullopt);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["nodes"], Json({"A", "B"}));
  EXPECT_EQ((*one)[0]["edges"][0],
            (Json{{"source", "A"}, {"target", "B"}, {"relation", "r"}, {"weight", 0.5}}));

  // Via C the score is 0.9 × 0.9 = 0.81, which beats the direct edge's 0.5. Via D it is 0 × 1 = 0,
  // which must not appear at all.
  g->AddEdge("ac", "A", "C", "r", "", 0.9);
  g->AddEdge("cb", "C", "B", "r", "", 0.9);
  g->AddEdge("ad", "A", "D", "r", "", 0.0);
  g->AddEdge("db", "D", "B", "r", "", 1.0);
  auto paths = g->NavigateBiDir("A", "B", 2, "", std::nullopt);
  ASSERT_FALSE(paths->empty());
  ASSERT_LE(paths->size(), 3u);
  EXPECT_DOUBLE_EQ((*paths)[0]["score"].get<double>(), 0.81);
  for (const auto& p : *paths) {
    EXPECT_GT(p["score"].get<double>(), 0);  // the path through the weight-0 edge is dropped
    EXPECT_NE(p["nodes"], Json({"A", "D", "B"}));
  }
  // Paths come best first, so each score is at least as high as the one after it.
  for (size_t i = 1; i < paths->size(); ++i) {
    EXPECT_GE((*paths)[i - 1]["score"].get<double>(), (*paths)[i]["score"].get<double>());
  }
  // B has no outgoing edge, and SQLite does not walk edges backwards.
  auto none = g->NavigateBiDir("B", "A", 4, "", std::nullopt);
  EXPECT_EQ((*none)[0]["unreachable"], true);
}

TEST(NavigateBiDir, SQLiteKeepsTheThreeBestOfManyMeetingNodes) {
  TempDir dir;
  auto g = OpenSQLite(dir.File("g.db"));
  // 200 two-edge paths A -> Mi -> B, scores i/200 × 1, listed in no particular order.
  std::vector<int> order(200);
  for (int i = 0; i < 200; ++i) order[i] = i;
  // The seed is fixed so that a failure can be repeated. Shuffling matters because insertion in
  // rising or falling order could let a wrong selection pass by luck.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) {
    const std::string m = "M" + std::to_string(i);
    // Weights run from 0.005 for M0 to 1.0 for M199, all different, so the three best are
    // unambiguous.
    g->AddEdge("a" + m, "A", m, "r", "", (i + 1) / 200.0);
    g->AddEdge(m + "b", m, "B", "r", "", 1.0);
  }
  auto paths = g->NavigateBiDir("A", "B", 2, "", std::nullopt);
  ASSERT_EQ(paths->size(), 3u);
  for (int k = 0; k < 3; ++k) {
    // k = 0, 1, 2 must give M199, M198 and M197, with scores 1.0, 0.995 and 0.99.
    EXPECT_EQ((*paths)[k]["nodes"], Json({"A", "M" + std::to_string(199 - k), "B"})) << k;
    EXPECT_DOUBLE_EQ((*paths)[k]["score"].get<double>(), (200 - k) / 200.0);
  }
}

TEST(NavigateBiDir, AnyHopLimitIsAnswered) {
  TempDir dir;
  auto sql = OpenSQLite(dir.File("g.db"));
  InMemoryGraph mem;
  // The list type is written out because the two pointers have different types and the braces
  // alone could not deduce a common one.
  for (GraphStore* g : std::initializer_list<GraphStore*>{sql.get(), &mem}) {
    g->AddEdge("am", "A", "M", "r", "", 0.5);
    g->AddEdge("mb", "M", "B", "r", "", 0.5);
    // At the extremes of int, adding to or subtracting from the limit could overflow, so both
    // stores have to cope with them. The largest value acts as a very generous limit, the smallest
    // as no hops at all.
    for (int hops : {std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
      auto paths = g->NavigateBiDir("A", "B", hops, "", std::nullopt);
      ASSERT_TRUE(paths.ok());
      ASSERT_FALSE(paths->empty());
      // A negative limit yields the unreachable record, so the list is not empty in either case.
      EXPECT_EQ((*paths)[0].contains("unreachable"), hops < 0) << hops;
      // Plain navigation has no such record: a negative limit gives an empty list, a huge one just
      // the two edges A-M and M-B.
      EXPECT_EQ(g->Navigate("A", hops, "", std::nullopt)->size(), hops < 0 ? 0u : 2u);
    }
  }
}

// ---- SQLite only ----------------------------------------------------------------------------

TEST(SQLiteGraph, CreatesSchemaAndPersists) {
  TempDir dir;
  std::string path = dir.File("g.db");
  {
    // The inner block closes the store before the file is inspected and opened again, so what is
    // found later must have come from disk.
    auto g = OpenSQLite(path);
    // The apostrophes in id and name would break SQL built by joining strings; they come through
    // because values are bound as parameters.
    g->AddNode("n_o'brien", "O'Brien", "person", "shared");
    g->AddEdge("e'1", "n_o'brien", "n_x", "knows", "shared", 0.1234567);
  }
  auto tables = RawSQL(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  for (const char* t : {"graph_edges", "graph_nodes", "version_history"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  }
  auto g = OpenSQLite(path);
  Records found = g->SearchNodes("O'B", "shared");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Json{{"id", "n_o'brien"}, {"name", "O'Brien"}, {"type", "person"},
                            {"namespace", "shared"}, {"pagerank", 1.0}}));
  Records q = g->Query("n_o'brien", "knows", "shared");
  ASSERT_EQ(q.size(), 1u);
  // The weight was rounded to six decimals on its way through the store.
  EXPECT_DOUBLE_EQ(q[0]["weight"].get<double>(), 0.123457);
  // n_x was never added as a node. The edge created it, with its id as name and "entity" as type.
  EXPECT_EQ(RawSQL(path, "SELECT type, name FROM graph_nodes WHERE id='n_x'"),
            std::vector<std::string>{"entity|n_x"});
}

TEST(SQLiteGraph, MigratesAnOldFile) {
  TempDir dir;
  std::string path = dir.File("old.db");
  // These tables lack last_updated_at and pagerank on nodes, and trust_score, retrieval_count and
  // helpful_count on edges. The edge also points to "ghost", which has no node, and the properties
  // text is not JSON, so one file covers each repair.
  RawSQL(path,
         "CREATE TABLE graph_nodes (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, "
         "namespace TEXT NOT NULL DEFAULT '', properties TEXT DEFAULT '{}', created_at TEXT NOT "
         "NULL);"
         "CREATE TABLE graph_edges (id TEXT PRIMARY KEY, source TEXT NOT NULL, target TEXT NOT "
         "NULL, relation TEXT NOT NULL, weight REAL DEFAULT 1.0, evidence_count INTEGER DEFAULT 1, "
         "namespace TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);"
         "INSERT INTO graph_nodes VALUES ('a', 'A', 'concept', 'ns', 'not json', "
         "'2025-01-01 00:00:00');"
         "INSERT INTO graph_edges VALUES ('e1', 'a', 'ghost', 'uses', 0.5, 1, 'ns', "
         "'2025-01-01 00:00:00');");
  auto g = OpenSQLite(path);
  // The added last_updated_at takes its value from created_at, and pagerank starts at 1.0.
  EXPECT_EQ(RawSQL(path, "SELECT last_updated_at, pagerank FROM graph_nodes WHERE id='a'"),
            std::vector<std::string>{"2025-01-01 00:00:00|1.0"});
  // The repaired node takes its namespace from the edge that mentions it, so it is visible where
  // the edge is.
  EXPECT_EQ(RawSQL(path, "SELECT name, type, namespace FROM graph_nodes WHERE id='ghost'"),
            std::vector<std::string>{"ghost|entity|ns"});
  // An old edge starts with a middle trust of 0.5 and no recorded use.
  EXPECT_EQ(RawSQL(path, "SELECT trust_score, retrieval_count, helpful_count FROM graph_edges"),
            std::vector<std::string>{"0.5|0|0"});
  GraphDump d = g->GetGraph("ns", 0);
  ASSERT_EQ(d.nodes.size(), 2u);
  for (const auto& n : d.nodes) {
    // Text that is not a JSON object reads as null; the repaired node has the default {}.
    EXPECT_EQ(n["properties"], n["id"] == "a" ? Json(nullptr) : Json::object()) << n;
  }
  ASSERT_EQ(d.edges.size(), 1u);
  EXPECT_EQ(d.edges[0], (Json{{"id", "e1"}, {"source", "a"}, {"target", "ghost"},
                              {"relation", "uses"}, {"weight", 0.5}, {"namespace", "ns"}}));
  // A second open finds nothing left to repair.
  g.reset();
  EXPECT_TRUE(SQLiteGraphStore::Open(path).ok());
}

// A copy taken while the graph is open restores the graph as it was; damaged copies are refused
// with the live graph untouched.
TEST(SQLiteGraph, BackupAndRestore) {
  TempDir dir;
  auto g = OpenSQLite(dir.File("g.db"));
  ASSERT_TRUE(g->AddEdge("e1", "gpu", "cuda", "uses", "ns", 0.5).ok());
  const std::string copy = dir.File("copy.db");
  ASSERT_TRUE(g->Backup(copy).ok());
  EXPECT_FALSE(g->Backup(copy).ok());  // never over an existing file
  ASSERT_TRUE(SQLiteGraphStore::VerifyBackup(copy).ok());
  // Written after the copy was taken, so a correct restore has to make e2 disappear.
  ASSERT_TRUE(g->AddEdge("e2", "cuda", "driver", "needs", "ns", 0.5).ok());
  ASSERT_EQ(g->Stats().edge_count, 2);

  std::string junk = dir.File("junk.db");
  FILE* f = fopen(junk.c_str(), "w");
  fputs("this is not a database file, just some text that is long enough to be read", f);
  fclose(f);
  EXPECT_FALSE(g->RestoreFrom(junk).ok());
  // A missing copy must be an error; taking it for an empty database would wipe the graph.
  EXPECT_FALSE(g->RestoreFrom(dir.File("missing.db")).ok());
  // Both edges are still there, so neither refused restore changed the graph.
  EXPECT_EQ(g->Stats().edge_count, 2);

  ASSERT_TRUE(g->RestoreFrom(copy).ok());
  EXPECT_EQ(g->Stats().edge_count, 1);
  GraphDump d = g->GetGraph("", 0);
  ASSERT_EQ(d.edges.size(), 1u);
  EXPECT_EQ(d.edges[0]["id"], "e1");
  ASSERT_TRUE(g->AddEdge("e3", "gpu", "fan", "has", "ns", 0.5).ok());  // still writable
  EXPECT_EQ(g->Stats().edge_count, 2);
  // WAL mode is stored in the database file, so a separate connection can see that the restore has
  // not switched it off.
  EXPECT_EQ(RawSQL(dir.File("g.db"), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(SQLiteGraph, OpenErrors) {
  TempDir dir;
  auto missing = SQLiteGraphStore::Open(dir.File("no/such/dir/g.db"));
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(missing.message().rfind("sqlite open graph: ", 0), 0u) << missing.message();

  std::string junk = dir.File("junk.db");
  FILE* f = fopen(junk.c_str(), "w");
  fputs("this is not a database file, just some text that is long enough to be read", f);
  fclose(f);
  // SQLite does not read the file's header when it opens a file, so junk gets past that step and
  // fails with the migration prefix.
  auto bad = SQLiteGraphStore::Open(junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().rfind("migrate graph: ", 0), 0u) << bad.message();
}

TEST(SQLiteGraph, NamespaceRulesOfEdgesAndNavigation) {
  TempDir dir;
  auto g = OpenSQLite(dir.File("g.db"));
  g->AddNode("old", "old", "concept", "default");
  g->AddEdge("e1", "old", "new", "r", "hermes-main", 1);
  // The edge created "new", and both of its ends are listed here although "old" was added under
  // "default".
  EXPECT_EQ(Ids(g->ListNodes("hermes-main")), (std::vector<std::string>{"new", "old"}));

  g->AddEdge("e2", "hub", "main1", "r", "hermes-main", 1);
  g->AddEdge("e3", "hub", "dflt", "r", "default", 1);
  g->AddEdge("e4", "hub", "plain", "r", "hermes", 1);
  g->AddEdge("e5", "hub", "sh", "r", "shared", 1);
  // "hermes" is read as "hermes-main" plus "default". The edge e4, stored under plain "hermes", is
  // therefore not found by navigating with that very name.
  EXPECT_EQ(Ids(*g->Navigate("hub", 1, "hermes", std::nullopt), "to"),
            (std::vector<std::string>{"dflt", "main1"}));
  EXPECT_EQ(Ids(*g->Navigate("hub", 1, "shared", std::nullopt), "to"),
            (std::vector<std::string>{"sh"}));
  EXPECT_EQ(Ids(*g->Navigate("hub", 1, "default", std::nullopt), "to"),
            (std::vector<std::string>{"dflt"}));
  // Without a namespace all four edges leaving hub are visible; e1 starts elsewhere.
  EXPECT_EQ(g->Navigate("hub", 1, "", std::nullopt)->size(), 4u);
  // "all" lists every namespace in the export.
  EXPECT_EQ(g->GetGraph("all", 0).nodes.size(), g->GetGraph("", 0).nodes.size());
}

TEST(SQLiteGraph, EdgeTrustIsTheShareOfHelpfulVotes) {
  TempDir dir;
  std::string path = dir.File("g.db");
  auto g = OpenSQLite(path);
  g->AddEdge("mixed", "a", "b", "r", "", 1);
  g->AddEdge("good", "a", "c", "r", "", 1);
  g->AddEdge("unrated", "a", "d", "r", "", 1);
  // Three helpful votes and one unhelpful one give 3 / 4 = 0.75.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g->AddEdgeFeedback("mixed", true).ok());
  ASSERT_TRUE(g->AddEdgeFeedback("mixed", false).ok());
  ASSERT_TRUE(g->AddEdgeFeedback("good", true).ok());
  // A vote for an unknown edge succeeds and changes nothing, so callers cannot use the status to
  // learn whether an edge exists.
  ASSERT_TRUE(g->AddEdgeFeedback("unknown-id", true).ok());
  ASSERT_TRUE(g->UpdateEdgeTrustScores().ok());
  // "unrated" keeps its starting 0.5, because without votes there is no share to compute.
  EXPECT_EQ(RawSQL(path, "SELECT id, trust_score FROM graph_edges ORDER BY id"),
            (std::vector<std::string>{"good|1.0", "mixed|0.75", "unrated|0.5"}));
  ASSERT_TRUE(g->IncrementEdgeRetrieval("good").ok());
  // One vote and one IncrementEdgeRetrieval make 2, so a vote counts as a retrieval too.
  EXPECT_EQ(RawSQL(path, "SELECT retrieval_count FROM graph_edges WHERE id='good'"),
            std::vector<std::string>{"2"});
}

TEST(SQLiteGraph, LikeKeepsWildcardsAndTextSearchJoinsEdges) {
  TempDir dir;
  auto g = OpenSQLite(dir.File("g.db"));
  g->AddNode("n1", "500 errors", "concept", "ns");
  g->AddNode("n2", "50% done", "concept", "ns");
  g->AddNode("n3", "a_b", "concept", "ns");
  g->AddNode("n4", "axb", "concept", "ns");
  // The % in the label keeps its LIKE meaning, so "50%" also finds "500 errors".
  EXPECT_EQ(Ids(g->SearchNodes("50%", "ns")), (std::vector<std::string>{"n1", "n2"}));
  // The underscore stands for any one character, which is why "axb" matches as well.
  EXPECT_EQ(Ids(g->SearchNodes("a_b", "ns")), (std::vector<std::string>{"n3", "n4"}));
  // Bound as a value, this is only an odd label that no name contains.
  EXPECT_TRUE(g->SearchNodes("' OR 1=1 --", "").empty());

  g->AddEdge("e1", "n1", "n2", "explains", "ns", 1);
  g->AddEdge("e2", "n4", "n3", "configures", "other", 1);
  // "errors" occurs in the name of the source node, not in the edge itself.
  EXPECT_EQ(Ids(g->FallbackTextSearch("errors", "", 10)), (std::vector<std::string>{"e1"}));
  // Here the match is on the relation "configures"; neither end's name contains "config".
  EXPECT_EQ(Ids(g->FallbackTextSearch("config", "", 10)), (std::vector<std::string>{"e2"}));
  EXPECT_TRUE(g->FallbackTextSearch("config", "ns", 10).empty());
  // An empty query matches both edges, so the limit alone brings the result down to one.
  EXPECT_EQ(g->FallbackTextSearch("", "", 1).size(), 1u);
  Records rows = g->FallbackTextSearch("errors", "ns", 10);
  ASSERT_EQ(rows.size(), 1u);
  // The name and pagerank in the row are those of the matched source node n1.
  EXPECT_EQ(rows[0], (Json{{"id", "e1"}, {"source", "n1"}, {"target", "n2"}, {"relation", "explains"},
                           {"weight", 1.0}, {"name", "500 errors"}, {"pagerank", 1.0}}));
}

TEST(SQLiteGraph, AddNodeResetsTheOtherColumns) {
  TempDir dir;
  std::string path = dir.File("g.db");
  auto g = OpenSQLite(path);
  g->AddNode("a", "A", "concept", "ns");
  // AddNode has no parameters for these columns, so the test sets them through a second
  // connection.
  RawSQL(path, "UPDATE graph_nodes SET properties='{\"k\":1}', pagerank=3 WHERE id='a'");
  EXPECT_EQ(g->GetGraph("ns", 0).nodes[0]["properties"], (Json{{"k", 1}}));
  g->AddNode("a", "A2", "concept", "ns");
  // Replacing a node resets its properties to {} and its pagerank to 1.0, so adding an existing
  // node again discards both.
  EXPECT_EQ(RawSQL(path, "SELECT name, properties, pagerank FROM graph_nodes"),
            std::vector<std::string>{"A2|{}|1.0"});
}

// The linear PageRank gives exactly what the per-node formula gives.
TEST(SQLiteGraph, PageRankEqualsTheFormula) {
  TempDir dir;
  auto g = OpenSQLite(dir.File("g.db"));
  std::mt19937 rng(7);
  const int n = 40;
  for (int i = 0; i < n; ++i) g->AddNode("v" + std::to_string(i), "v", "concept", "");
  struct E {
    std::string s, t;
    double w;
  };
  std::vector<E> edges;
  for (int i = 0; i < 150; ++i) {
    std::string s = "v" + std::to_string(rng() % n);
    // Every 17th edge points to a target that was never added as a node, which the store then
    // creates.
    std::string t = i % 17 == 0 ? "outside" + std::to_string(i) : "v" + std::to_string(rng() % n);
    // Every 23rd edge has weight 0, to cover edges that must carry no score.
    double w = i % 23 == 0 ? 0.0 : (rng() % 1000) / 1000.0;
    // The local copy is rounded like the stored weight, so that both calculations use the same
    // numbers.
    edges.push_back({s, t, std::round(w * 1e6) / 1e6});
    g->AddEdge("e" + std::to_string(i), s, t, "r", "", w);
  }
  // The outside targets became nodes when the edges were added; count them too.
  auto got = g->PageRank(0.85, 20);
  std::vector<std::string> ids;
  // The ids come from the result, so N includes the nodes created for outside targets.
  for (const auto& [id, s] : got) ids.push_back(id);
  const double N = static_cast<double>(ids.size());
  std::map<std::string, std::vector<E>> out;  // each node's out-edges in insertion order
  std::map<std::string, double> total;
  for (const auto& e : edges) {
    out[e.s].push_back(e);
    total[e.s] += e.w;
  }
  std::map<std::string, double> score;
  for (const auto& id : ids) score[id] = 1.0 / N;
  for (int it = 0; it < 20; ++it) {
    std::map<std::string, double> next;
    for (const auto& v : ids) {
      double sum = 0;
      for (const auto& u : ids) {
        // A node with no out-edges, or only weight-0 ones, passes nothing on; skipping it also
        // avoids dividing by zero.
        if (total[u] <= 0) continue;
        for (const auto& e : out[u]) {
          // Each edge carries its share of the source's score. With weights 1 and 3 leaving u, the
          // second edge passes on 0.85 × 3 / 4 of it.
          if (e.t == v) sum += score[u] * 0.85 * e.w / total[u];
        }
      }
      next[v] = 0.15 / N + sum;
    }
    // The new scores replace the old ones only after all nodes are done, so each round reads
    // nothing but the previous round's values.
    score = next;
  }
  // Checked first because got[id] below would quietly insert 0 for a missing node.
  ASSERT_EQ(got.size(), score.size());
  for (const auto& [id, s] : score) EXPECT_NEAR(got[id], s, 1e-12) << id;
}

// After Close, writes report an error while reads come back empty or zero. A caller that only
// reads therefore cannot tell a closed store from an empty one.
TEST(SQLiteGraph, ClosedStoreFindsNothing) {
  TempDir dir;
  auto g = OpenSQLite(dir.File("g.db"));
  g->AddEdge("e", "a", "b", "r", "", 1);
  EXPECT_TRUE(g->Close().ok());
  EXPECT_TRUE(g->Close().ok());
  EXPECT_FALSE(g->AddNode("x", "x", "c", "").ok());
  EXPECT_TRUE(g->Navigate("a", 2, "", std::nullopt)->empty());
  EXPECT_EQ(g->Stats().node_count, 0);
}

}  // namespace
}  // namespace tamri::graph
