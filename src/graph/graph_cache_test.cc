// The navigation cache and the choice of graph store at start.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "common/log.h"
#include "graph/graph_cache.h"
#include "graph/graph_init.h"
#include "graph/graph_mem.h"
#include "graph/graph_sqlite.h"

namespace tamri::graph {
namespace {

using namespace std::chrono_literals;

// Gives each test a graph with edges from "a" to "b" and from "a" to "c", both in namespace "ns".
// No nodes are added because in-memory walks follow edges alone.
struct CacheFixture : ::testing::Test {
  // Declared before the cache, which keeps a reference to it; members are destroyed in reverse
  // order, so the clock goes last. Time moves just when a test advances it.
  ManualClock clock;
  CachedGraphStore cache{std::make_unique<InMemoryGraph>(), clock};

  void SetUp() override {
    cache.AddEdge("e1", "a", "b", "uses", "ns", 1);
    cache.AddEdge("e2", "a", "c", "configures", "ns", 1);
  }
  // Returns the number of records one hop away. The call itself goes through the cache, so it adds
  // either an entry or a hit to the numbers the tests check.
  size_t Reach(const std::string& entity, RelationFilter filter = std::nullopt,
               const std::string& ns = "ns") {
    auto r = cache.Navigate(entity, 1, ns, std::move(filter));
    EXPECT_TRUE(r.ok());
    return r->size();
  }
  int64_t Hits() { return cache.CacheStats()["total_hits"].get<int64_t>(); }
  int64_t Size() { return cache.CacheStats()["size"].get<int64_t>(); }
};

// Uses an edge added behind the cache's back as a marker: 2 records mean a cached answer, 3 mean a
// new computation.
TEST_F(CacheFixture, RepeatedNavigationIsServedFromTheCacheUntilItExpires) {
  auto first = cache.Navigate("a", 1, "ns", std::nullopt);
  ASSERT_EQ(first->size(), 2u);
  // Writes pass through without clearing: the cached answer stays, which shows it was not
  // recomputed.
  cache.AddEdge("e3", "a", "d", "uses", "ns", 1);
  auto second = cache.Navigate("a", 1, "ns", std::nullopt);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Hits(), 1);

  clock.Advance(5min);  // an entry exactly five minutes old is still served
  EXPECT_EQ(Reach("a"), 2u);
  // One nanosecond past the lifetime the entry is stale, so the next walk reaches the store and
  // sees "d" as well.
  clock.Advance(1ns);
  EXPECT_EQ(Reach("a"), 3u);
  EXPECT_EQ(Hits(), 0);  // the replaced entry starts again at zero hits
  EXPECT_EQ(Size(), 1);
}

TEST_F(CacheFixture, KeysIgnoreFilterOrderButSeparateNamespacesAndEmptyFilters) {
  // Both orders sort to the same key, so the second call is a hit on the first call's entry.
  Reach("a", std::vector<std::string>{"uses", "configures"});
  Reach("a", std::vector<std::string>{"configures", "uses"});
  EXPECT_EQ(Hits(), 1);
  EXPECT_EQ(Size(), 1);
  // Nothing is stored in namespace "other", yet the empty answer takes an entry of its own.
  Reach("a", std::nullopt, "other");
  EXPECT_EQ(Size(), 2);
  // An empty filter admits nothing in the in-memory store; it must not share the entry of "no
  // filter".
  EXPECT_EQ(Reach("a"), 2u);
  EXPECT_EQ(Reach("a", std::vector<std::string>{}), 0u);
  EXPECT_EQ(Reach("a"), 2u);
}

// Six walks over four entities leave 4 entries and 2 hits, from the repeats of "a" and "b". That
// is 2 / 4 * 100, hence "50.0".
TEST_F(CacheFixture, InvalidateAllAndStats) {
  Reach("a");
  Reach("b");
  Reach("c");
  Reach("d");
  Reach("a");
  Reach("b");
  Json stats = cache.CacheStats();
  EXPECT_EQ(stats, (Json{{"size", 4}, {"max_size", 500}, {"ttl", "5m0s"}, {"total_hits", 2},
                         {"avg_hits_per_entry", "50.0"}}));
  cache.InvalidateAll();
  EXPECT_EQ(cache.CacheStats()["avg_hits_per_entry"], "0.0");
  EXPECT_EQ(Size(), 0);
  // The handle points at the same cache, so clearing through it must show in the fixture's own
  // size.
  GraphCacheRef ref(&cache);
  Reach("a");
  ref.InvalidateAll();
  EXPECT_EQ(Size(), 0);
  EXPECT_TRUE(GraphCacheRef().CacheStats().is_null());
}

// Fills the cache to its default of 500 entries and checks that one more pushes out the first one
// made.
TEST(GraphCache, EvictsTheOldestEntryWhenFull) {
  ManualClock clock;
  CachedGraphStore cache(std::make_unique<InMemoryGraph>(), clock);
  cache.AddEdge("e", "n0", "x", "r", "", 1);
  for (int i = 0; i < 500; ++i) {
    cache.Navigate("n" + std::to_string(i), 1, "", std::nullopt);
    // Gives every entry its own creation time. With equal times the victim would depend on the
    // order of the hashed keys.
    clock.Advance(1ms);
  }
  EXPECT_EQ(cache.CacheStats()["size"], 500);
  // These edges change the true answers for n0 and n1 but not the cached ones, so the record
  // counts below tell a cached answer from a recomputed one.
  cache.AddEdge("e2", "n0", "y", "r", "", 1);
  cache.AddEdge("e3", "n1", "y", "r", "", 1);
  cache.Navigate("new", 1, "", std::nullopt);  // evicts n0, the oldest
  EXPECT_EQ(cache.CacheStats()["size"], 500);
  // The graph now holds one edge at n1, so 0 can come only from the entry stored earlier.
  EXPECT_EQ(cache.Navigate("n1", 1, "", std::nullopt)->size(), 0u);  // still cached
  EXPECT_EQ(cache.Navigate("n0", 1, "", std::nullopt)->size(), 2u);  // computed again
}

// At roughly 800 bytes an entry, a 3000-byte budget has room for three, far below the limit of 500
// entries. The byte limit is therefore the one being tested.
TEST(GraphCache, IsBoundedByEncodedBytes) {
  ManualClock clock;
  // Each hub has ten leaves: one navigation is ten records, about 800 encoded bytes with its key.
  auto hubs = [](CachedGraphStore& cache) {
    for (int h = 0; h < 10; ++h) {
      for (int j = 0; j < 10; ++j) {
        // Edge ids must differ because an in-memory walk uses each edge id once; shared ids would
        // shorten the answers.
        const std::string id = std::to_string(h) + "_" + std::to_string(j);
        cache.AddEdge("e" + id, "hub" + std::to_string(h), "leaf" + id, "r", "", 1);
      }
    }
  };
  CachedGraphStore cache(std::make_unique<InMemoryGraph>(), clock, 500,
                         CachedGraphStore::kDefaultTTL, /*max_bytes=*/3000);
  hubs(cache);
  for (int h = 0; h < 10; ++h) {
    ASSERT_EQ(cache.Navigate("hub" + std::to_string(h), 1, "", std::nullopt)->size(), 10u);
    clock.Advance(1ms);
    EXPECT_LE(cache.CacheStats()["size"], 3) << h;
  }
  EXPECT_EQ(cache.CacheStats()["size"], 3);
  // The newest entries stayed; a hit decodes the same ten records.
  auto hit = cache.Navigate("hub9", 1, "", std::nullopt);
  EXPECT_EQ(cache.CacheStats()["total_hits"], 1);
  ASSERT_EQ(hit->size(), 10u);
  // Compares the encoded text of a record that was stored and decoded, so a changed number format
  // or field would show.
  EXPECT_EQ(EncodeJSON((*hit)[0]),
            R"({"edge_id":"e9_0","from":"hub9","hop":1,"relation":"r","to":"leaf9_0","weight":1})");

  // A result larger than the whole budget is answered but not kept.
  CachedGraphStore tiny(std::make_unique<InMemoryGraph>(), clock, 500,
                        CachedGraphStore::kDefaultTTL, /*max_bytes=*/500);
  hubs(tiny);
  EXPECT_EQ(tiny.Navigate("hub0", 1, "", std::nullopt)->size(), 10u);
  EXPECT_EQ(tiny.CacheStats()["size"], 0);
}

// Sends records of the SQLite store through encoding and back. The first answer comes straight
// from the store and the second from the cache, and a fractional weight must survive.
TEST(GraphCache, CachedSQLiteRecordsKeepTheirValues) {
  std::string dir = (std::filesystem::temp_directory_path() / "graph_cache_XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, so it needs the string's own
  // writable buffer.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto store = SQLiteGraphStore::Open(dir + "/g.db");
  ASSERT_TRUE(store.ok());
  ManualClock clock;
  CachedGraphStore cache(std::move(*store), clock);
  cache.AddEdge("e", "a", "b", "uses", "x-main", 0.25);
  auto miss = cache.Navigate("a", 2, "x", std::nullopt);
  auto hit = cache.Navigate("a", 2, "x", std::nullopt);
  ASSERT_EQ(miss->size(), 1u);
  EXPECT_EQ(EncodeJSON(Json(*hit)), EncodeJSON(Json(*miss)));
  EXPECT_EQ(EncodeJSON((*hit)[0]), R"({"from":"a","hop":1,"relation":"uses","to":"b","weight":0.25})");
  std::filesystem::remove_all(dir);
}

// ---- start-up choice -------------------------------------------------------------------------

std::mutex log_mu;
// The log sink is a plain function and cannot capture a test's local vector, so it reaches the
// vector through this pointer. Null means that lines are dropped. Guarded by log_mu.
std::vector<std::string>* log_lines = nullptr;
void CaptureLog(std::string_view line) {
  std::lock_guard lock(log_mu);
  if (log_lines) log_lines->emplace_back(line);
}

TEST(InitGraphStore, OpensSQLiteOrFallsBackToMemory) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(log_mu);
    log_lines = &lines;
  }
  SetLogSinkForTest(&CaptureLog);
  std::string dir = (std::filesystem::temp_directory_path() / "graph_init_XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);

  auto good = InitGraphStore(dir + "/graph.db");
  EXPECT_NE(dynamic_cast<SQLiteGraphStore*>(good.get()), nullptr);
  // The parent directory does not exist, so SQLite cannot create the database and the fallback is
  // taken.
  auto bad = InitGraphStore(dir + "/missing/graph.db");
  EXPECT_NE(dynamic_cast<InMemoryGraph*>(bad.get()), nullptr);
  EXPECT_EQ(bad->Stats().node_count, 0);

  // The sink is removed before the pointer is cleared, and both happen before the local vector
  // goes out of scope.
  SetLogSinkForTest(nullptr);
  {
    std::lock_guard lock(log_mu);
    log_lines = nullptr;
  }
  // One line per call: the chosen backend first, then the warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[tamrid] 图谱后端: SQLiteGraphStore — " + dir + "/graph.db"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[tamrid] WARN: SQLite 图谱初始化失败 (sqlite open graph: "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(")，降级为 InMemoryGraph"), std::string::npos) << lines[1];
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tamri::graph
