/*
 * Checks the co-recall tracker through its public methods: pairing, weights, the prefetch window,
 * both size bounds and the copy kept in Redis. A ManualClock makes ages exact, since time moves
 * only when a test advances it. Tests without Redis pass an empty persister. Those with it start a
 * test server and compare the hash with memory; they can read it right after a recall because a
 * tracker without a runner writes before RecordRecall returns. The last test uses a runner and has
 * to wait for it to go idle first.
 */
#include "retrieval/cooccur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/clock.h"
#include "common/task_runner.h"
#include "redis/redis_test_server.h"

namespace tamri::retrieval {
namespace {

using namespace std::chrono_literals;

// Candidates are compared as a set, so the tests that use this do not depend on their order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CoOccur, PairsOfOneRecallBecomeEdgesBothWays) {
  ManualClock clock;
  CoOccurTracker t(0.6, 14, nullptr, clock);
  t.RecordRecall({"M1", "M2", "M3"}, "ns");
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"M1", "M2"}, {"M2", "M1"}, {"M1", "M3"}, {"M3", "M1"}, {"M2", "M3"}, {"M3", "M2"}}) {
    auto e = t.GetEdge(a, b);
    ASSERT_TRUE(e.has_value()) << a << "->" << b;
    EXPECT_EQ(e->co_count, 1);
    EXPECT_EQ(e->weight, 1);
    EXPECT_EQ(e->ns, "ns");
  }
  // Both co_count and the smaller recall count are now 2, so the weight stays 2/2 = 1.
  t.RecordRecall({"M1", "M2", "M3"}, "ns");
  EXPECT_EQ(t.GetEdge("M1", "M3")->co_count, 2);
  EXPECT_EQ(t.GetEdge("M1", "M3")->weight, 1);
  EXPECT_EQ(Sorted(t.GetPrefetchCandidates("M1")), (std::vector<std::string>{"M2", "M3"}));
  EXPECT_TRUE(t.GetPrefetchCandidates("nobody").empty());
}

TEST(CoOccur, OnlyFirstFiveIdsPairButAllAreCounted) {
  ManualClock clock;
  CoOccurTracker t(0.6, 14, nullptr, clock);
  // The second "a" is at index 7, past the five ids that form pairs, so it raises the count and
  // adds no edge.
  t.RecordRecall({"a", "b", "c", "d", "e", "f", "g", "a"}, "ns");
  for (const char* id : {"b", "f", "g"}) EXPECT_EQ(t.RecallCount(id), 1);
  EXPECT_EQ(t.RecallCount("a"), 2);  // listed twice, counted twice
  EXPECT_TRUE(t.GetEdge("a", "e").has_value());
  EXPECT_FALSE(t.GetEdge("a", "f").has_value());
  EXPECT_FALSE(t.GetEdge("f", "g").has_value());
  EXPECT_FALSE(t.GetEdge("a", "a").has_value());
}

TEST(CoOccur, WeightFallsWhenRecalledApartAndOldEdgesAreIgnored) {
  ManualClock clock;
  CoOccurTracker t(0.6, 14, nullptr, clock);
  t.RecordRecall({"A", "B"}, "ns");
  // Each id is recalled four more times alone, which brings both counts to 5 while co_count stays
  // 1.
  for (int i = 0; i < 4; ++i) {
    t.RecordRecall({"A"}, "ns");
    t.RecordRecall({"B"}, "ns");
  }
  EXPECT_EQ(t.GetEdge("A", "B")->weight, 1);  // only co-recalls move the weight
  t.RecordRecall({"A", "B"}, "ns");
  // The last joint recall makes co_count 2 and both counts 6. The weight of 0.33 is below the 0.6
  // threshold, so A has no candidates.
  EXPECT_NEAR(t.GetEdge("A", "B")->weight, 2.0 / 6.0, 1e-12);
  EXPECT_TRUE(t.GetPrefetchCandidates("A").empty());

  t.RecordRecall({"X", "Y"}, "ns");
  // X yields Y and Y yields X; the repeated X adds nothing new.
  EXPECT_EQ(t.CollectCandidates({"X", "Y", "X"}), (std::vector<std::string>{"Y", "X"}));
  // Fifteen days is past the 14-day window, so the edge is ignored although its weight is still 1.
  clock.Advance(15 * 24h);
  EXPECT_TRUE(t.GetPrefetchCandidates("X").empty());
}

TEST(CoOccur, RedisPersistenceSurvivesRestartWithFreshRecallCounts) {
  redis::testing::RedisServer server;
  ASSERT_TRUE(server.ready());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);
  ManualClock clock;
  {
    CoOccurTracker t(0.6, 14, RedisCoOccurPersist(client.get()), clock);
    t.RecordRecall({"A", "B"}, "team-main");
    t.RecordRecall({"A", "B"}, "team-main");
  }
  auto hash = client->HGetAll("tamri:cooccur");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->size(), 2u);
  // Compares only the start of the value, up to the time field, which also pins the key order that
  // ToJSON writes.
  EXPECT_EQ(
      hash->at("A:B").rfind(R"({"source_id":"A","target_id":"B","co_count":2,"weight":1,)", 0), 0u)
      << hash->at("A:B");
  // 90 days of 86400 seconds.
  EXPECT_EQ(client->Do({"TTL", "tamri:cooccur"})->integer, 7776000);
  // An undecodable entry that the load below must skip without losing the good ones.
  ASSERT_TRUE(client->HSet("tamri:cooccur", "bad", "not json").ok());

  CoOccurTracker restarted(0.6, 14, RedisCoOccurPersist(client.get()), clock);
  restarted.LoadFromRedis(client.get());
  auto e = restarted.GetEdge("A", "B");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->co_count, 2);
  EXPECT_EQ(e->ns, "team-main");
  // The time has to survive formatting and parsing unchanged for this to hold.
  EXPECT_EQ(e->last_co_occur, clock.Now());
  EXPECT_EQ(restarted.RecallCount("A"), 0);
  restarted.RecordRecall({"A", "B"}, "team-main");
  // The loaded co_count of 2 becomes 3, while both fresh counts are 1, so 3/1 = 3. After a reload
  // a weight can exceed 1.
  EXPECT_EQ(restarted.GetEdge("A", "B")->weight, 3);  // counts restarted from zero

  // Without Redis nothing is persisted and a restart starts empty.
  CoOccurTracker no_redis(0.6, 14, RedisCoOccurPersist(nullptr), clock);
  no_redis.LoadFromRedis(nullptr);
  no_redis.RecordRecall({"P", "Q"}, "ns");
  CoOccurTracker no_redis_again(0.6, 14, RedisCoOccurPersist(nullptr), clock);
  EXPECT_FALSE(no_redis_again.GetEdge("P", "Q").has_value());
}

TEST(CoOccur, EdgesStayWithinTheirBoundInMemoryAndRedis) {
  redis::testing::RedisServer server;
  ASSERT_TRUE(server.ready());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);
  ManualClock clock;
  CoOccurTracker t(0.6, 14, RedisCoOccurPersist(client.get()), clock, /*max_edges=*/10);
  auto id = [](const char* p, int i) { return p + std::to_string(i); };
  for (int i = 0; i < 6; ++i) {  // two edges per recall; the sixth makes 12 > 10
    t.RecordRecall({id("a", i), id("b", i)}, "ns");
    // Both edges of one recall share a timestamp, and recalls are a minute apart, so age order is
    // recall order.
    clock.Advance(1min);
  }
  // Trimmed to the 9 most recent: recalls 2-5 and one edge of recall 1.
  EXPECT_EQ(t.EdgeCount(), 9u);
  EXPECT_FALSE(t.GetEdge("a0", "b0").has_value());
  EXPECT_FALSE(t.GetEdge("b0", "a0").has_value());
  // Three of the 12 edges go: both of recall 0 and one of recall 1. The two edges of recall 1 are
  // equally old, so the test accepts either one as the survivor.
  EXPECT_NE(t.GetEdge("a1", "b1").has_value(), t.GetEdge("b1", "a1").has_value());
  EXPECT_TRUE(t.GetEdge("a5", "b5").has_value());
  auto hash = client->HGetAll("tamri:cooccur");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->size(), 9u);
  EXPECT_FALSE(hash->count("a0:b0"));

  // Edges past the prefetch window go first, however few are held beyond the bound.
  clock.Advance(15 * 24h);
  // The 9 old edges plus 2 new ones make 11, over the bound of 10, so this recall already trims.
  // All 9 are past the window and go, though dropping two would have reached the 90 % mark.
  t.RecordRecall({"x", "y"}, "ns");
  t.RecordRecall({"x", "z"}, "ns");  // 13 edges
  // Two edges between x and y, and two between x and z.
  EXPECT_EQ(t.EdgeCount(), 4u);
  EXPECT_EQ(client->HGetAll("tamri:cooccur")->size(), 4u);
  EXPECT_EQ(t.GetPrefetchCandidates("x").size(), 2u);
}

TEST(CoOccur, RecallCountsOfTheIdsRecalledLongestAgoGo) {
  ManualClock clock;
  CoOccurTracker t(0.6, 14, nullptr, clock, CoOccurTracker::kDefaultMaxEdges, /*max_counts=*/10);
  t.RecordRecall({"keep"}, "ns");
  for (int i = 0; i < 25; ++i) {
    clock.Advance(1s);
    t.RecordRecall({"r" + std::to_string(i)}, "ns");
    // Runs for i = 0, 3, ... 24, nine times. With the first recall that makes 10, the count
    // expected below only if "keep" was never dropped, since a dropped id starts again from zero.
    if (i % 3 == 0) t.RecordRecall({"keep"}, "ns");  // recalled now and then: stays
  }
  int counted = t.RecallCount("keep") > 0 ? 1 : 0;
  for (int i = 0; i < 25; ++i) counted += t.RecallCount("r" + std::to_string(i)) > 0 ? 1 : 0;
  // An eleventh id triggers a trim to 9. The first one comes at r9 and removes r0 and r1, the two
  // recalled longest ago.
  EXPECT_LE(counted, 10);
  EXPECT_EQ(t.RecallCount("keep"), 10);
  EXPECT_EQ(t.RecallCount("r0"), 0);
  EXPECT_EQ(t.RecallCount("r24"), 1);
}

// Recalls from several threads write through a background task while edges are created and
// trimmed: once it is idle, Redis holds exactly the edges in memory, each with its latest count
// (a write out of order would leave a dropped edge behind or an old count).
TEST(CoOccur, BackgroundWritesLeaveRedisEqualToMemory) {
  redis::testing::RedisServer server;
  ASSERT_TRUE(server.ready());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);
  ManualClock clock;
  // Declared before the tracker, so it is destroyed after it.
  TaskRunner runner;
  CoOccurTracker t(0.6, 14, RedisCoOccurPersist(client.get()), clock, /*max_edges=*/40,
                   CoOccurTracker::kDefaultMaxCounts, &runner);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&t, k] {
      for (int i = 0; i < 60; ++i) {
        // Twelve ids allow up to 132 directed edges against a bound of 40, so trims down to 36
        // keep happening and dropped edges are created again. The clock stands still, so all edges
        // are equally old. Two of the three ids may coincide; such a pair is skipped.
        const int a = (i * 7 + k) % 12, b = (i * 5 + 3 * k + 1) % 12, c = (i + k * 11) % 12;
        t.RecordRecall({"m" + std::to_string(a), "m" + std::to_string(b), "m" + std::to_string(c)},
                       "ns");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Waits only after the joins, when every recall has made its flush request.
  ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(20)));

  auto hash = client->HGetAll("tamri:cooccur");
  ASSERT_TRUE(hash.ok());
  EXPECT_LE(t.EdgeCount(), 40u);
  // Equal sizes, together with every stored edge being found in memory below, mean that both sides
  // hold the same edges.
  EXPECT_EQ(hash->size(), t.EdgeCount());
  for (const auto& [field, value] : *hash) {
    auto stored = CoOccurEdgeFromJSON(Json::parse(value));
    ASSERT_TRUE(stored.ok()) << field;
    auto held = t.GetEdge(stored->source_id, stored->target_id);
    ASSERT_TRUE(held.has_value()) << field << " is in Redis but was dropped";
    EXPECT_EQ(stored->co_count, held->co_count) << field;
  }
}

}  // namespace
}  // namespace tamri::retrieval
