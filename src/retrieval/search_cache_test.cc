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

TEST_F(SearchCacheMemory, FullCacheDropsInvalidatedAnswersBeforeTheOldest) {
  SearchCache cache(3, 1h, nullptr, clock_);
  auto set = [&](const char* q, const char* ns) {
    cache.Set(q, ns, 10, 0.3, Json::array());
    clock_.Advance(1s);
  };
  auto has = [&](const char* q, const char* ns) { return cache.Get(q, ns, 10, 0.3).has_value(); };
  set("q1", "a");
  set("q2", "b");
  set("q3", "b");
  cache.Invalidate("b");
  set("q4", "a");  // both answers for "b" go; the oldest live one stays
  set("q5", "a");
  EXPECT_TRUE(has("q1", "a"));
  set("q6", "a");  // full again and nothing invalidated: the oldest goes
  EXPECT_FALSE(has("q1", "a"));
  set("q4", "a");  // storing again makes it the newest
  set("q7", "a");
  EXPECT_FALSE(has("q5", "a"));
  EXPECT_TRUE(has("q4", "a"));
  EXPECT_TRUE(has("q6", "a"));
  EXPECT_TRUE(has("q7", "a"));
  EXPECT_EQ(cache.Stats()["size"], 3);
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
  cache.Set("gone", "other", 10, 0.3, Json::array());
  cache.Invalidate("other");
  EXPECT_EQ(cache.Stats()["size"], 2);  // the invalidated answer is not counted
  clock_.Advance(11min);
  cache.Reap();
  EXPECT_EQ(cache.Stats()["size"], 1);
  EXPECT_TRUE(cache.Get("new", "ns", 10, 0.3).has_value());

  TaskRunner runner;
  cache.StartReaper(runner);
  runner.Stop();
}

TEST_F(SearchCacheMemory, ForgottenNamespaceRecordsNeverServeStaleAnswers) {
  SearchCache cache(1000, 1h, &l2_, clock_, /*max_namespaces=*/10);
  cache.Set("q", "n0", 10, 0.3, Json::array({1}));
  cache.Invalidate("n0");
  cache.Set("q", "kept", 10, 0.3, Json::array({2}));
  for (int i = 1; i <= 100; ++i) cache.Invalidate("n" + std::to_string(i));  // any names
  EXPECT_LE(cache.InvalidationRecords(), 10u);
  // n0's record is gone, yet its old answer stays dropped in both levels.
  EXPECT_FALSE(cache.Get("q", "n0", 10, 0.3).has_value());
  // A namespace never invalidated may lose answers early (a miss), never get a stale one.
  cache.Set("q", "n0", 10, 0.3, Json::array({3}));
  EXPECT_EQ(cache.Get("q", "n0", 10, 0.3).value_or(""), "[3]");
}

// Forwards to a real second level; counts the calls and can hold writes back to deliver them
// late, as a slow Redis does.
class SlowL2 : public L2CacheBackend {
 public:
  explicit SlowL2(L2CacheBackend& inner) : inner_(inner) {}
  std::optional<std::string> Get(const std::string& key) override {
    ++calls;
    return inner_.Get(key);
  }
  void Set(const std::string& key, const std::string& data, std::chrono::nanoseconds ttl) override {
    ++calls;
    if (hold) {
      held_.emplace_back(key, data);
      return;
    }
    inner_.Set(key, data, ttl);
  }
  void Del(const std::string& key) override {
    ++calls;
    inner_.Del(key);
  }
  void DeliverHeld() {
    for (const auto& [k, v] : held_) inner_.Set(k, v, 1h);
    held_.clear();
  }
  bool hold = false;
  int calls = 0;

 private:
  L2CacheBackend& inner_;
  std::vector<std::pair<std::string, std::string>> held_;
};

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
  const std::string rkey = "tamri:cache:" + cache.L2Key("gpu", "hermes-main", 10, 0.3);
  EXPECT_EQ(*client_->Get(rkey), "[1]");
  EXPECT_EQ(client_->Do({"TTL", rkey})->integer, 3600);

  clock_.Advance(61min);  // too old for the first level; Redis (real time) still holds it
  EXPECT_EQ(cache.Get("gpu", "hermes-main", 10, 0.3).value_or(""), "[1]");
  clock_.Advance(61min);
  ASSERT_TRUE(client_->Del({rkey}).ok());  // Redis let it expire
  EXPECT_FALSE(cache.Get("gpu", "hermes-main", 10, 0.3).has_value());
}

TEST_F(SearchCacheRedis, InvalidationSendsNothingToRedisAndDropsEveryLevel) {
  redis::RedisCache bytes(client_.get(), clock_);
  RedisL2Adapter redis_l2(bytes);
  SlowL2 l2(redis_l2);
  SearchCache cache(10, 1h, &l2, clock_);  // most answers live only in Redis
  for (int i = 0; i < 100; ++i) {
    cache.Set("q" + std::to_string(i), i % 2 ? "a-main" : "b-main", 10, 0.3, Json::array({i}));
  }
  EXPECT_EQ(cache.Get("q1", "a-main", 10, 0.3).value_or(""), "[1]");  // from Redis
  l2.calls = 0;
  cache.Invalidate("a-main");
  cache.Invalidate("shared");
  EXPECT_EQ(l2.calls, 0);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(cache.Get("q" + std::to_string(i), i % 2 ? "a-main" : "b-main", 10, 0.3)) << i;
  }
}

TEST_F(SearchCacheRedis, LateSecondLevelWriteCannotBringBackAnOlderAnswer) {
  redis::RedisCache bytes(client_.get(), clock_);
  RedisL2Adapter redis_l2(bytes);
  SlowL2 l2(redis_l2);
  SearchCache cache(1, 1h, &l2, clock_);
  l2.hold = true;
  cache.Set("q", "a-main", 10, 0.3, Json::array({"old"}));  // its Redis write is slow
  l2.hold = false;
  cache.Invalidate("a-main");  // a write to the namespace
  cache.Set("q", "a-main", 10, 0.3, Json::array({"new"}));
  l2.DeliverHeld();                                      // the old answer reaches Redis last
  cache.Set("other", "b-main", 10, 0.3, Json::array());  // evicts q from the first level
  EXPECT_EQ(cache.Get("q", "a-main", 10, 0.3).value_or(""), R"(["new"])");
  cache.Invalidate("a-main");
  EXPECT_FALSE(cache.Get("q", "a-main", 10, 0.3).has_value());
}

TEST_F(SearchCacheRedis, EntriesLeftByAnEarlierProcessAreNotServed) {
  {
    redis::RedisCache bytes(client_.get(), clock_);
    RedisL2Adapter l2(bytes);
    SearchCache before(1000, 1h, &l2, clock_);
    before.Set("q", "a-main", 10, 0.3, Json::array({1}));
    before.Invalidate("a-main");  // its writes since may be unknown to the next process
  }
  redis::RedisCache bytes(client_.get(), clock_);
  RedisL2Adapter l2(bytes);
  SearchCache after(1000, 1h, &l2, clock_);
  EXPECT_FALSE(after.Get("q", "a-main", 10, 0.3).has_value());
  after.Set("q", "a-main", 10, 0.3, Json::array({7}));
  EXPECT_EQ(after.Get("q", "a-main", 10, 0.3).value_or(""), "[7]");
}

}  // namespace
}  // namespace tamri::retrieval
