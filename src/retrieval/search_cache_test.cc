#include "retrieval/search_cache.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json.h"
#include "redis/redis_cache.h"
#include "redis/redis_test_server.h"

namespace tamri::retrieval {
namespace {

using namespace std::chrono_literals;

TEST(SearchCacheKey, DigestOfQueryNamespaceLimitAndDiversity) {
  // sha256("gpu|hermes-main|10|0.30"), first 16 bytes in hex.
  EXPECT_EQ(SearchCache::CacheKey("gpu", "hermes-main", 10, 0.3),
            "8bc93cc4049156fb95ca0d9f831aef0a");
  // The parts are joined with "|" before hashing: a bar moved across the join gives one key.
  EXPECT_EQ(SearchCache::CacheKey("a|", "b", 10, 0.3), SearchCache::CacheKey("a", "|b", 10, 0.3));
  // Diversity counts to two decimals.
  EXPECT_EQ(SearchCache::CacheKey("q", "n", 5, 0.301), SearchCache::CacheKey("q", "n", 5, 0.3));
  EXPECT_NE(SearchCache::CacheKey("q", "n", 5, 0.3), SearchCache::CacheKey("q", "n", 10, 0.3));
  EXPECT_NE(SearchCache::CacheKey("q", "n", 5, 0.3), SearchCache::CacheKey("q", "n", 5, 0.9));
}

class SearchCacheMemory : public ::testing::Test {
 protected:
  ManualClock clock_;
  redis::RedisCache bytes_{nullptr, clock_};
  RedisL2Adapter l2_{bytes_};
};

TEST_F(SearchCacheMemory, AnswersOnlyTheSameQuestion) {
  SearchCache cache(1000, 1h, &l2_, clock_);
  Json five = Json::array({1, 2, 3, 4, 5});
  cache.Set("gpu", "hermes-main", 5, 0.3, five);
  EXPECT_FALSE(cache.Get("gpu", "hermes-main", 10, 0.3).has_value());
  EXPECT_FALSE(cache.Get("gpu", "hermes-main", 5, 0.9).has_value());
  EXPECT_FALSE(cache.Get("gpu", "other-main", 5, 0.3).has_value());
  EXPECT_EQ(cache.Get("gpu", "hermes-main", 5, 0.3).value_or(""), "[1,2,3,4,5]");
  // A later Set of the same question replaces the answer.
  cache.Set("gpu", "hermes-main", 5, 0.3, Json::array({9}));
  EXPECT_EQ(cache.Get("gpu", "hermes-main", 5, 0.3).value_or(""), "[9]");
}

TEST_F(SearchCacheMemory, FullCacheEvictsOldestCreatedEvenIfJustRead) {
  SearchCache cache(3, 1h, nullptr, clock_);
  for (const char* q : {"q1", "q2", "q3"}) {
    cache.Set(q, "ns", 10, 0.3, Json::array());
    clock_.Advance(1s);
  }
  ASSERT_TRUE(cache.Get("q1", "ns", 10, 0.3).has_value());  // read a moment ago
  cache.Set("q4", "ns", 10, 0.3, Json::array());
  EXPECT_FALSE(cache.Get("q1", "ns", 10, 0.3).has_value());
  EXPECT_TRUE(cache.Get("q2", "ns", 10, 0.3).has_value());
  EXPECT_TRUE(cache.Get("q4", "ns", 10, 0.3).has_value());
  EXPECT_EQ(cache.Stats()["size"], 3);
  // Replacing an existing key evicts nothing.
  cache.Set("q4", "ns", 10, 0.3, Json::array({1}));
  EXPECT_TRUE(cache.Get("q2", "ns", 10, 0.3).has_value());
}

TEST_F(SearchCacheMemory, InvalidationDropsTheNamespaceAndSharedDropsAll) {
  SearchCache cache(1000, 1h, &l2_, clock_);
  cache.Set("q", "a-main", 10, 0.3, Json::array({1}));
  cache.Set("q", "b-main", 10, 0.3, Json::array({2}));
  cache.Set("q", "", 10, 0.3, Json::array({3}));  // searched every namespace
  cache.Invalidate("a-main");
  EXPECT_FALSE(cache.Get("q", "a-main", 10, 0.3).has_value());  // neither level serves it
  EXPECT_FALSE(cache.Get("q", "", 10, 0.3).has_value());
  EXPECT_TRUE(cache.Get("q", "b-main", 10, 0.3).has_value());
  cache.Invalidate("shared");
  EXPECT_FALSE(cache.Get("q", "b-main", 10, 0.3).has_value());
  EXPECT_EQ(cache.Stats()["size"], 0);
}

TEST_F(SearchCacheMemory, AnswerComputedAcrossAnInvalidationIsNotStored) {
  SearchCache cache(1000, 1h, &l2_, clock_);
  const uint64_t epoch = cache.Epoch();
  cache.Invalidate("a-main");  // a write lands while the recall runs
  cache.Set("q", "a-main", 10, 0.3, Json::array({1}), epoch);
  cache.Set("q", "b-main", 10, 0.3, Json::array({2}), epoch);
  EXPECT_FALSE(cache.Get("q", "a-main", 10, 0.3).has_value());
  EXPECT_TRUE(cache.Get("q", "b-main", 10, 0.3).has_value());
  const uint64_t after = cache.Epoch();
  cache.Set("q", "a-main", 10, 0.3, Json::array({1}), after);
  EXPECT_TRUE(cache.Get("q", "a-main", 10, 0.3).has_value());
}

TEST_F(SearchCacheMemory, StatsAndReaper) {
  SearchCache cache(1000, 1h, &l2_, clock_);
  EXPECT_EQ(EncodeJSON(cache.Stats()),
            R"({"l2_enabled":true,"max_size":1000,"size":0,"ttl":"1h0m0s"})");
  SearchCache one_level(10, 1h, nullptr, clock_);
  EXPECT_EQ(one_level.Stats()["l2_enabled"], false);

  cache.Set("old", "ns", 10, 0.3, Json::array());
  clock_.Advance(50min);
  cache.Set("new", "ns", 10, 0.3, Json::array());
  clock_.Advance(11min);
  cache.Reap();
  EXPECT_EQ(cache.Stats()["size"], 1);
  EXPECT_FALSE(bytes_.Get(SearchCache::CacheKey("old", "ns", 10, 0.3)).has_value());
  EXPECT_TRUE(cache.Get("new", "ns", 10, 0.3).has_value());

  TaskRunner runner;
  cache.StartReaper(runner);
  runner.Stop();
}

class SearchCacheRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    client_ = server_.Client();
    ASSERT_NE(client_, nullptr);
  }
  redis::testing::RedisServer server_;
  std::unique_ptr<redis::RedisClient> client_;
  ManualClock clock_;
};

TEST_F(SearchCacheRedis, ExpiredFirstLevelFallsBackToRedisWhileItHoldsTheEntry) {
  redis::RedisCache bytes(client_.get(), clock_);
  RedisL2Adapter l2(bytes);
  SearchCache cache(1000, 1h, &l2, clock_);
  cache.Set("gpu", "hermes-main", 10, 0.3, Json::array({1}));
  const std::string rkey = "tamri:cache:" + SearchCache::CacheKey("gpu", "hermes-main", 10, 0.3);
  EXPECT_EQ(*client_->Get(rkey), "[1]");
  EXPECT_EQ(client_->Do({"TTL", rkey})->integer, 3600);

  clock_.Advance(61min);  // too old for the first level; Redis (real time) still holds it
  EXPECT_EQ(cache.Get("gpu", "hermes-main", 10, 0.3).value_or(""), "[1]");
  clock_.Advance(61min);
  ASSERT_TRUE(client_->Del({rkey}).ok());  // Redis let it expire
  EXPECT_FALSE(cache.Get("gpu", "hermes-main", 10, 0.3).has_value());
}

TEST_F(SearchCacheRedis, RestartFindsRedisEntriesUntilTheirNamespaceIsWritten) {
  {
    redis::RedisCache bytes(client_.get(), clock_);
    RedisL2Adapter l2(bytes);
    SearchCache before(1000, 1h, &l2, clock_);
    before.Set("q", "a-main", 10, 0.3, Json::array({1}));
    before.Set("q", "b-main", 10, 0.3, Json::array({2}));
  }
  redis::RedisCache bytes(client_.get(), clock_);
  RedisL2Adapter l2(bytes);
  SearchCache after(1000, 1h, &l2, clock_);
  EXPECT_EQ(after.Get("q", "a-main", 10, 0.3).value_or(""), "[1]");
  // A write to a-main: the copy in the first level and in Redis go.
  after.Invalidate("a-main");
  EXPECT_FALSE(after.Get("q", "a-main", 10, 0.3).has_value());
  EXPECT_EQ(*client_->Get("tamri:cache:" + SearchCache::CacheKey("q", "a-main", 10, 0.3)), "");
  EXPECT_EQ(after.Get("q", "b-main", 10, 0.3).value_or(""), "[2]");
}

TEST_F(SearchCacheRedis, EntryLeftByEarlierProcessIsNotServedAfterInvalidation) {
  {
    redis::RedisCache bytes(client_.get(), clock_);
    RedisL2Adapter l2(bytes);
    SearchCache before(1000, 1h, &l2, clock_);
    before.Set("q", "a-main", 10, 0.3, Json::array({1}));
  }
  redis::RedisCache bytes(client_.get(), clock_);
  RedisL2Adapter l2(bytes);
  SearchCache after(1000, 1h, &l2, clock_);
  after.Invalidate("a-main");  // this process never saw the entry, so cannot delete it
  EXPECT_FALSE(after.Get("q", "a-main", 10, 0.3).has_value());
  after.Set("q", "a-main", 10, 0.3, Json::array({7}));
  EXPECT_EQ(after.Get("q", "a-main", 10, 0.3).value_or(""), "[7]");
}

}  // namespace
}  // namespace tamri::retrieval
