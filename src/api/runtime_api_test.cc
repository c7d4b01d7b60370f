// The search-cache, metrics and decision-value endpoints, through the router.
#include <gtest/gtest.h>

#include "api/cache_api.h"
#include "api/metrics_api.h"
#include "api/vvalue_api.h"
#include "common/clock.h"
#include "http/router.h"
#include "redis/redis_cache.h"
#include "store/mem_store.h"
#include "store/stats_store_test.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

// Sends one request through the router the routes were registered on, so path matching is tested
// together with the handler. The body defaults to empty for plain reads.
http::Response Call(http::Router& r, const std::string& method, const std::string& path,
                    const std::string& body = "") {
  return tamri::testing::ServeInProcess(r, method, path, body);
}

// Invalidation must remove the entries of the named namespace and leave the others, and a refused
// body must remove nothing.
TEST(CacheRoutes, StatsAndInvalidation) {
  ManualClock clock;
  // The first argument is null here, yet the stats below are expected to report the second level
  // as enabled, since the cache was given an adapter.
  redis::RedisCache bytes(nullptr, clock);
  retrieval::RedisL2Adapter l2(bytes);
  retrieval::SearchCache cache(1000, std::chrono::hours(1), &l2, clock);
  http::Router r;
  RegisterCacheRoutes(r, cache);

  auto stats = Call(r, "GET", "/api/v1/admin/cache");
  EXPECT_EQ(stats.status, 200);
  // The whole body is compared, so key order, the final newline and the printed form of the
  // lifetime all count: one hour reads "1h0m0s".
  EXPECT_EQ(stats.body, "{\"l2_enabled\":true,\"max_size\":1000,\"size\":0,\"ttl\":\"1h0m0s\"}\n");

  // Both entries share the query and the numbers and differ only in namespace, so the later
  // lookups show that the namespace alone decides what is dropped.
  cache.Set("q", "a-main", 10, 0.3, Json::array({1}));
  cache.Set("q", "b-main", 10, 0.3, Json::array({2}));
  auto ok = Call(
      r, "POST", "/api/v1/cache/invalidate",
      R"({"type":"cache.invalidate","payload":{"namespace":"a-main","reason":"commit"},"timestamp":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"invalidated\"}\n");
  EXPECT_FALSE(cache.Get("q", "a-main", 10, 0.3).has_value());
  EXPECT_TRUE(cache.Get("q", "b-main", 10, 0.3).has_value());

  struct Bad {
    const char* path;
    const char* body;
  };
  // The refused bodies are text that is not JSON, a namespace of the wrong type, an array in place
  // of an object, and a cut-off object sent to the internal route. All four get the same
  // plain-text answer.
  for (const Bad& b :
       {Bad{"/api/v1/cache/invalidate", "not json"},
        Bad{"/api/v1/cache/invalidate", R"({"payload":{"namespace":5}})"},
        Bad{"/api/v1/cache/invalidate", "[1]"}, Bad{"/_internal/cache/invalidate", "{"}}) {
    auto w = Call(r, "POST", b.path, b.body);
    EXPECT_EQ(w.status, 400) << b.body;
    EXPECT_EQ(w.body, "invalid request body\n");
    EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  }
  // The entry outlives the four refused requests, so a body that cannot be read is not taken as a
  // wish to clear everything.
  EXPECT_TRUE(cache.Get("q", "b-main", 10, 0.3).has_value());

  // The internal route removes entries in the same way but answers with an empty body instead of a
  // status object.
  auto internal =
      Call(r, "POST", "/_internal/cache/invalidate", R"({"payload":{"namespace":"b-main"}})");
  EXPECT_EQ(internal.status, 200);
  EXPECT_EQ(internal.body, "");
  EXPECT_FALSE(cache.Get("q", "b-main", 10, 0.3).has_value());
}

TEST(MetricsRoutes, ExpositionAndJSON) {
  auto metrics = selfopt::ServiceMetrics::Create();
  ASSERT_TRUE(metrics.ok());
  selfopt::Dashboard dash;
  // Two positive reports out of three give 2/3, which the JSON routes are expected to show rounded
  // to 0.67.
  dash.RecordFeedback(true);
  dash.RecordFeedback(true);
  dash.RecordFeedback(false);
  ManualClock clock;
  store::MemLanceClient store(nullptr, clock);
  http::Router r;
  RegisterMetricsRoutes(r, **metrics, dash, &store);

  auto prom = Call(r, "GET", "/metrics");
  EXPECT_EQ(prom.status, 200);
  EXPECT_EQ(prom.GetHeader("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The gauge has to appear with its type line even while its value is 0, unlike the JSON totals,
  // which are left out below.
  EXPECT_NE(prom.body.find("# TYPE tamri_total_memories gauge\ntamri_total_memories 0\n"),
            std::string::npos);

  // The braces are left off so that the same text can be compared for the self route and for the
  // metrics route without a store. The two literals join into one string with the keys in
  // alphabetical order.
  const std::string rates =
      R"("auto_resolve_rate":0,"avg_distill_loss":0,"cascade_fix_rate":0,"deprecated_per_day":0,)"
      R"("gap_closure_rate":0,"recall_hit_rate":0,"recall_usefulness_rate":0.67)";
  auto self = Call(r, "GET", "/api/v1/metrics/self");
  EXPECT_EQ(self.body, "{" + rates + "}\n");

  // A POST is answered with the same report as a GET, which is used further down.
  auto json = Call(r, "POST", "/api/v1/metrics");
  EXPECT_EQ(json.status, 200);
  Json body = Json::parse(json.body);
  EXPECT_EQ(body["recall_usefulness_rate"], 0.67);
  // The local stores report no totals.
  EXPECT_FALSE(body.contains("total_memories"));
  EXPECT_FALSE(body.contains("total_episodes"));
  // A report's totals are passed on when they are numbers.
  for (const auto& c : store::testing::StoreGaugeCases()) {
    // Every case gets its own store and router, while the metrics and the dashboard are shared. A
    // 0 in the case table means that the key must be missing from the reply, not that it must be
    // present with the value 0.
    store::testing::FixedStatsStore reporting(c.stats);
    http::Router with_totals;
    RegisterMetricsRoutes(with_totals, **metrics, dash, &reporting);
    Json got = Json::parse(Call(with_totals, "GET", "/api/v1/metrics").body);
    EXPECT_EQ(got.contains("total_memories"), c.memories != 0) << c.stats.dump();
    if (c.memories != 0) EXPECT_EQ(got["total_memories"], c.memories);
    EXPECT_EQ(got.contains("total_episodes"), c.episodes != 0) << c.stats.dump();
    if (c.episodes != 0) EXPECT_EQ(got["total_episodes"], c.episodes);
  }

  // A null store is allowed: the reply then holds the rates alone, the same text as the self route
  // gives.
  http::Router no_store;
  RegisterMetricsRoutes(no_store, **metrics, dash, nullptr);
  EXPECT_EQ(Call(no_store, "GET", "/api/v1/metrics").body, "{" + rates + "}\n");
}

// Follows decisions from the recording route to both reading routes, with the refusals checked
// first so that the later counts show they stored nothing.
TEST(VValueRoutes, RecordReadAndList) {
  ManualClock clock;
  selfopt::VPropagator vprop(clock);
  http::Router r;
  RegisterVValueRoutes(r, vprop, clock);

  EXPECT_EQ(Call(r, "GET", "/api/v1/vvalue/decisions").body, "[]\n");
  // An empty body, text that is not JSON, an empty list and a string in place of the list all end
  // in the same message.
  for (const char* bad : {"", "nope", R"({"memory_ids":[],"outcome":"success"})",
                          R"({"memory_ids":"m1","outcome":"success"})"}) {
    auto w = Call(r, "POST", "/api/v1/trace/vprop", bad);
    EXPECT_EQ(w.status, 400) << bad;
    EXPECT_EQ(w.body, "{\"error\":\"memory_ids and outcome required\"}\n");
  }
  // Each id and text is kept as given, so each has a limit; at the limit is accepted.
  auto ids = [](size_t n, size_t bytes) {
    // Builds n distinct ids of exactly the given length by padding the index with x: with 8 bytes,
    // index 12 becomes "12xxxxxx". The length must not be smaller than the digits of the largest
    // index, or the unsigned subtraction wraps around.
    Json list = Json::array();
    for (size_t i = 0; i < n; ++i) {
      std::string id = std::to_string(i);
      list.push_back(id + std::string(bytes - id.size(), 'x'));
    }
    return list;
  };
  const std::string text_256(256, 't'), text_257(257, 't');
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // The first case sits exactly on the limits, with 1000 ids of 256 bytes and an action of 256
  // bytes. Each of the others goes over one limit by a single id or byte.
  const std::vector<Case> cases = {
      {{{"memory_ids", ids(1000, 256)}, {"action", text_256}, {"outcome", "success"}}, 200, ""},
      {{{"memory_ids", ids(1001, 8)}, {"outcome", "success"}}, 400, "memory_ids: at most 1000 ids"},
      {{{"memory_ids", ids(1, 257)}, {"outcome", "success"}},
       400,
       "memory_ids: an id is longer than 256 bytes"},
      {{{"memory_ids", ids(1, 8)}, {"action", text_257}},
       400,
       "action, outcome and parent_id: at most 256 bytes each"},
      {{{"memory_ids", ids(1, 8)}, {"parent_id", text_257}},
       400,
       "action, outcome and parent_id: at most 256 bytes each"},
  };
  for (const auto& c : cases) {
    auto w = Call(r, "POST", "/api/v1/trace/vprop", c.body.dump());
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(w.body)["error"], c.error);
    }
  }
  EXPECT_EQ(vprop.ListRecentDecisions(10).size(), 1u);  // only the one within the limits
  // Moves time on so that the next decision is later than the accepted one, which the check of the
  // first list entry below relies on.
  clock.Advance(std::chrono::seconds(1));

  auto ok = Call(r, "POST", "/api/v1/trace/vprop",
                 R"({"memory_ids":["m1","m2"],"action":"deploy","outcome":"success"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"propagated\"}\n");

  // After one successful decision that names it, m1 is expected at 0.5, while the decision itself
  // is listed with 1.
  auto v = Call(r, "GET", "/api/v1/vvalue/memory/m1");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"memory_id\":\"m1\",\"v_value\":0.5}\n");
  auto missing = Call(r, "GET", "/api/v1/vvalue/memory/");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"memory_id required\"}\n");

  Json list = Json::parse(Call(r, "GET", "/api/v1/vvalue/decisions").body);
  ASSERT_EQ(list.size(), 2u);
  // A search with rfind from position 0 is a test for a prefix. The rest of the id is made from
  // the clock and is not compared.
  EXPECT_EQ(list[0]["id"].get<std::string>().rfind("trace_", 0), 0u);
  EXPECT_EQ(list[0]["memory_ids"], Json::array({"m1", "m2"}));
  EXPECT_EQ(list[0]["v_value"], 1);
}

}  // namespace
}  // namespace tamri::api
