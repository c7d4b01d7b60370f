/*
 * Pins down the metrics text format and the values behind it by comparing real output with literal
 * strings. The format tests build a bare registry, while the service tests create a full set of
 * collectors, feed it through requests, a dashboard or a store, then read it back through the
 * exposed text or the gauges. Each test owns its registry, so no counts carry over between tests.
 * Failed results are caught by ASSERT before they are dereferenced, which ends that test instead
 * of crashing the run.
 */
#include "selfopt/metrics.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "selfopt/dashboard.h"
#include "store/mem_store.h"
#include "store/stats_store_test.h"

namespace tamri::selfopt {
namespace {

// The cases sit on both sides of the switch to exponent form: 123456 has decimal exponent 5 and
// stays plain, 1e6 has 6 and changes; 0.0001 has -4 and stays plain, 0.00001 has -5 and changes.
// The sum 0.1 + 0.2 needs seventeen digits to read back as the same double, so a fixed shorter
// precision would fail here.
TEST(MetricsText, NumberForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},          {1, "1"},
      {-1, "-1"},        {0.67, "0.67"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"}, {1e6, "1e+06"},
      {52428800, "5.24288e+07"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {2.5, "2.5"},
      {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatMetricValue(v), want) << want;
}

// Families are registered as zz, aa, mm and label value b is recorded before a, so the expected
// text only matches if the output is sorted rather than kept in insertion order.
TEST(MetricsText, ExpositionWithEscapingSortingAndHistograms) {
  MetricsRegistry r;
  auto g = r.Register("zz_gauge", "a \\ back\nslash", MetricType::kGauge);
  auto c = r.Register("aa_total", "count", MetricType::kCounter, {"kind"});
  auto h = r.Register("mm_seconds", "latency", MetricType::kHistogram, {"endpoint"},
                      {0.1, 1});
  ASSERT_TRUE(g.ok() && c.ok() && h.ok());
  (*g)->Set(2.5);
  (*c)->Add(1, {"b\"q\\\n"});
  (*c)->Add(2, {"a"});
  (*c)->Add(-5, {"a"});  // counters never go down
  (*h)->Observe(0.05, {"/x"});
  (*h)->Observe(0.5, {"/x"});
  (*h)->Observe(7, {"/x"});
  // The observations 0.05, 0.5 and 7 fall one each into up to 0.1, up to 1 and above 1. Buckets
  // are written cumulatively, hence 1, 2, 3, with +Inf equal to the count and the sum 7.55. The
  // literals are escaped twice, once for C++ and once for the format: a quote, backslash or
  // newline in a label value leaves as a two-character escape. Counter a stays at 2 because the -5
  // is ignored.
  EXPECT_EQ(r.Expose(),
            "# HELP aa_total count\n"
            "# TYPE aa_total counter\n"
            "aa_total{kind=\"a\"} 2\n"
            "aa_total{kind=\"b\\\"q\\\\\\n\"} 1\n"
            "# HELP mm_seconds latency\n"
            "# TYPE mm_seconds histogram\n"
            "mm_seconds_bucket{endpoint=\"/x\",le=\"0.1\"} 1\n"
            "mm_seconds_bucket{endpoint=\"/x\",le=\"1\"} 2\n"
            "mm_seconds_bucket{endpoint=\"/x\",le=\"+Inf\"} 3\n"
            "mm_seconds_sum{endpoint=\"/x\"} 7.55\n"
            "mm_seconds_count{endpoint=\"/x\"} 3\n"
            "# HELP zz_gauge a \\\\ back\\nslash\n"
            "# TYPE zz_gauge gauge\n"
            "zz_gauge 2.5\n");
}

TEST(MetricsText, RegistrationErrors) {
  MetricsRegistry r;
  // This registration has to succeed, otherwise the repeat below could fail for a reason other
  // than the duplicate name.
  ASSERT_TRUE(r.Register("ok_name", "h", MetricType::kGauge).ok());
  EXPECT_FALSE(r.Register("ok_name", "h", MetricType::kGauge).ok());
  EXPECT_FALSE(r.Register("9bad", "h", MetricType::kGauge).ok());
  EXPECT_FALSE(r.Register("bad-name", "h", MetricType::kGauge).ok());
  // From here the metric names are valid and new, so only the label names can cause the failure.
  // Prometheus reserves label names that start with two underscores.
  EXPECT_FALSE(r.Register("x", "h", MetricType::kGauge, {"__reserved"}).ok());
  // A histogram writes le itself on its bucket lines, so a family label of that name would appear
  // twice in one series.
  EXPECT_FALSE(r.Register("y", "h", MetricType::kHistogram, {"le"}).ok());
  EXPECT_FALSE(r.Register("z", "h", MetricType::kGauge, {"a", "a"}).ok());
}

// The whole text is compared, so it also proves that labelled families such as the request
// duration write nothing, not even HELP and TYPE, before their first value. Adding, renaming or
// rewording an unlabelled metric, or changing a latency bucket, means updating this string at its
// sorted place.
TEST(ServiceMetrics, ThirteenUnlabelledMetricsAtStart) {
  auto m = ServiceMetrics::Create();
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ((*m)->Expose(),
            "# HELP tamri_auto_resolve_rate 自动解决冲突率 (0-1)\n"
            "# TYPE tamri_auto_resolve_rate gauge\n"
            "tamri_auto_resolve_rate 0\n"
            "# HELP tamri_conflicts_pending 等待人工裁决的冲突数\n"
            "# TYPE tamri_conflicts_pending gauge\n"
            "tamri_conflicts_pending 0\n"
            "# HELP tamri_consolidate_failures_total 深度整合累计失败次数\n"
            "# TYPE tamri_consolidate_failures_total counter\n"
            "tamri_consolidate_failures_total 0\n"
            "# HELP tamri_deprecated_per_day 每日废弃记忆数\n"
            "# TYPE tamri_deprecated_per_day gauge\n"
            "tamri_deprecated_per_day 0\n"
            "# HELP tamri_distill_llm_calls_today 今日 LLM 蒸馏调用次数\n"
            "# TYPE tamri_distill_llm_calls_today gauge\n"
            "tamri_distill_llm_calls_today 0\n"
            "# HELP tamri_distill_queue_depth 蒸馏队列中待处理的 episode 数\n"
            "# TYPE tamri_distill_queue_depth gauge\n"
            "tamri_distill_queue_depth 0\n"
            "# HELP tamri_gap_closure_rate 缺口关闭率 (0-1)\n"
            "# TYPE tamri_gap_closure_rate gauge\n"
            "tamri_gap_closure_rate 0\n"
            "# HELP tamri_memory_rss_bytes 进程 RSS 内存 (bytes)\n"
            "# TYPE tamri_memory_rss_bytes gauge\n"
            "tamri_memory_rss_bytes 0\n"
            "# HELP tamri_recall_hit_rate recall 命中率 (0-1)\n"
            "# TYPE tamri_recall_hit_rate gauge\n"
            "tamri_recall_hit_rate 0\n"
            "# HELP tamri_recall_usefulness_rate recall 有用率 (0-1)\n"
            "# TYPE tamri_recall_usefulness_rate gauge\n"
            "tamri_recall_usefulness_rate 0\n"
            "# HELP tamri_sqlite_db_size_bytes SQLite 图谱数据库文件大小 (bytes)\n"
            "# TYPE tamri_sqlite_db_size_bytes gauge\n"
            "tamri_sqlite_db_size_bytes 0\n"
            "# HELP tamri_store_search_duration_seconds "
            "memory store vector search duration in recall\n"
            "# TYPE tamri_store_search_duration_seconds histogram\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.0005\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.001\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.0025\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.005\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.01\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.025\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.05\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.1\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.25\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"0.5\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"1\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"2.5\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"5\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"10\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"30\"} 0\n"
            "tamri_store_search_duration_seconds_bucket{le=\"+Inf\"} 0\n"
            "tamri_store_search_duration_seconds_sum 0\n"
            "tamri_store_search_duration_seconds_count 0\n"
            "# HELP tamri_total_episodes 总 episode 数\n"
            "# TYPE tamri_total_episodes gauge\n"
            "tamri_total_episodes 0\n"
            "# HELP tamri_total_memories 总记忆数\n"
            "# TYPE tamri_total_memories gauge\n"
            "tamri_total_memories 0\n");
  (*m)->request_duration().Observe(0.003, {"/api/v1/recall"});
  // One observation creates the series for this endpoint. 0.003 s is at most 0.005, so that
  // cumulative bucket reads 1.
  EXPECT_NE((*m)->Expose().find(
                "tamri_request_duration_seconds_bucket{endpoint=\"/api/v1/recall\",le=\"0.005\"} 1\n"),
            std::string::npos);
}

// Route, method and status class together name one series. The cases use different combinations,
// so each one starts its own series and the expected count is 1 even though they share one
// registry.
TEST(ServiceMetrics, RequestLabelsStayBoundedWhateverCallersSend) {
  auto m = ServiceMetrics::Create();
  ASSERT_TRUE(m.ok());
  using std::chrono::microseconds;
  struct Case {
    const char* route;
    const char* method;
    int status;
    microseconds took;
    const char* series;  // the bucket line that must count it
  };
  // Expected strings are fragments of a bucket line, where the labels come out as method, route,
  // status and then le. 400 microseconds is 0.0004 s and fits the first bucket, 0.0005; 2000 is
  // 0.002 s, above 0.001 and within 0.0025; 31 s exceeds the last bound of 30. Status 999 belongs
  // to no class and becomes other, so that case leaves the bucket value open.
  for (const Case& c : {
           Case{"/api/v1/recall", "POST", 200, microseconds(400),
                R"(route="/api/v1/recall",status="2xx",le="0.0005"} 1)"},
           Case{"/api/v1/distilled/{id}", "BREW", 404, microseconds(2000),
                R"(method="other",route="/api/v1/distilled/{id}",status="4xx",le="0.0025"} 1)"},
           Case{"", "GET", 301, microseconds(31000000),
                R"(method="GET",route="unmatched",status="3xx",le="+Inf"} 1)"},
           Case{"/mcp", "DELETE", 999, microseconds(1), R"(route="/mcp",status="other",le=)"},
       }) {
    (*m)->ObserveRequest(c.route, c.method, c.status, c.took);
    EXPECT_NE((*m)->Expose().find(c.series), std::string::npos) << c.series;
  }
  // A duration past the last bucket counts only in +Inf.
  EXPECT_NE((*m)->Expose().find(R"(method="GET",route="unmatched",status="3xx",le="30"} 0)"),
            std::string::npos);
}

// One hit in two recalls gives 0.5 and one deprecation gives 1. The second sync carries a single
// key, so it moves the usefulness gauge to 0.25 and must leave the other two as the first sync set
// them.
TEST(ServiceMetrics, SyncFromDashboardSetsTheFiveRateGauges) {
  auto m = ServiceMetrics::Create();
  ASSERT_TRUE(m.ok());
  Dashboard d;
  d.RecordRecall(true);
  d.RecordRecall(false);
  d.RecordDeprecation();
  d.RecordCorrection("yoral_correction");  // cascade_fix_rate has no gauge
  (*m)->SyncFromDashboard(d.Metrics());
  (*m)->SyncFromDashboard({{"recall_usefulness_rate", 0.25}});  // absent keys stay
  auto& reg = (*m)->registry();
  EXPECT_EQ(reg.Find("tamri_recall_hit_rate")->Value(), 0.5);
  EXPECT_EQ(reg.Find("tamri_deprecated_per_day")->Value(), 1);
  EXPECT_EQ(reg.Find("tamri_recall_usefulness_rate")->Value(), 0.25);
  // Find returns null for an unregistered name, which shows that a dashboard key without a gauge
  // is passed over and does not register one.
  EXPECT_EQ(reg.Find("tamri_cascade_fix_rate"), nullptr);
}

TEST(ServiceMetrics, StoreGaugesAndDailyHistory) {
  auto m = ServiceMetrics::Create();
  ASSERT_TRUE(m.ok());
  ManualClock clock;
  // Numbers set the gauges, integers and reals alike.
  for (const auto& c : store::testing::StoreGaugeCases()) {
    // New metrics for each case start their gauges at 0, so a value left by an earlier case cannot
    // make a later one pass.
    auto fresh = ServiceMetrics::Create();
    ASSERT_TRUE(fresh.ok());
    store::testing::FixedStatsStore store(c.stats);
    EXPECT_TRUE(InitStoreGauges(store, **fresh));
    EXPECT_EQ((*fresh)->total_memories().Value(), c.memories) << c.stats.dump();
    EXPECT_EQ((*fresh)->total_episodes().Value(), c.episodes) << c.stats.dump();
  }

  Dashboard d;
  d.RecordRecall(true);
  // The store has no Redis client here, so the written values are read back from its local copy.
  redis::MetricsStore daily(nullptr);
  WriteDailyMetrics(d, daily, clock);
  const auto local = daily.Local();
  ASSERT_EQ(local.size(), 1u);
  // The manual clock is not advanced in this test, so the date computed here is the one used for
  // the write.
  EXPECT_EQ(local.begin()->first, FormatDate(clock.Now()));
  // Every dashboard entry is stored, including rates still at zero and those without a gauge; the
  // single recall was a hit, so its rate is 1.
  EXPECT_EQ(local.begin()->second.size(), 7u);
  EXPECT_EQ(local.begin()->second.at("recall_hit_rate"), 1);
}

}  // namespace
}  // namespace tamri::selfopt
