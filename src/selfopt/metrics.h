#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "common/task_runner.h"
#include "redis/metrics_store.h"
#include "store/lancedb.h"

namespace tamri::selfopt {

class Dashboard;

enum class MetricType { kCounter, kGauge, kHistogram };

// MetricFamily is one named metric with its label names; each combination of label values is
// one series. A family without labels has its one series from the start (value 0); a labelled
// family shows no series until a value is recorded. Safe for concurrent use.
class MetricFamily {
 public:
  MetricFamily(std::string name, std::string help, MetricType type,
               std::vector<std::string> label_names, std::vector<double> buckets);

  // Gauges: set. Counters and gauges: add (a counter ignores negative amounts). Histograms:
  // observe. `labels` are the values of the label names, in order; a wrong count is ignored.
  void Set(double v, const std::vector<std::string>& labels = {});
  void Add(double v, const std::vector<std::string>& labels = {});
  void Observe(double v, const std::vector<std::string>& labels = {});
  // Current value of a counter or gauge series (0 when absent).
  double Value(const std::vector<std::string>& labels = {}) const;

  const std::string& name() const { return name_; }
  MetricType type() const { return type_; }
  // Appends the family in the text exposition format (nothing when it has no series).
  void WriteText(std::string& out) const;

 private:
  struct Series {
    double value = 0;                 // counter, gauge
    std::vector<uint64_t> counts;     // histogram: per bucket (not cumulative)
    uint64_t count = 0;               // histogram
    double sum = 0;                   // histogram
  };
  Series& SeriesLocked(const std::vector<std::string>& labels);

  const std::string name_;
  const std::string help_;
  const MetricType type_;
  const std::vector<std::string> label_names_;
  const std::vector<double> buckets_;
  mutable std::mutex mu_;  // guards series_
  std::map<std::vector<std::string>, Series> series_;
};

// MetricsRegistry holds metric families and writes them in the Prometheus text exposition format
// (version 0.0.4): families sorted by name, each with its HELP and TYPE lines, series sorted by
// label values.
class MetricsRegistry {
 public:
  // Fails on an invalid metric or label name, or a name already registered.
  Result<MetricFamily*> Register(const std::string& name, const std::string& help,
                                 MetricType type, const std::vector<std::string>& label_names = {},
                                 const std::vector<double>& buckets = {});
  std::string Expose() const;
  MetricFamily* Find(const std::string& name) const;

 private:
  mutable std::mutex mu_;  // guards families_
  std::map<std::string, std::unique_ptr<MetricFamily>> families_;
};

// Value text the way the exposition writes numbers: shortest round-trip digits, exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05"), "+Inf", "-Inf",
// "NaN".
std::string FormatMetricValue(double v);
// Label value and help text escaping.
std::string EscapeLabelValue(const std::string& v);
std::string EscapeHelp(const std::string& v);

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// ServiceMetrics is the service's own registry with its fourteen collectors.
class ServiceMetrics {
 public:
  static Result<std::unique_ptr<ServiceMetrics>> Create();
  // Create, or throw when a collector cannot be registered (stops the process at start-up).
  static std::unique_ptr<ServiceMetrics> MustCreate();

  MetricFamily& request_duration() { return *request_duration_; }  // label "endpoint"
  MetricFamily& distill_queue_depth() { return *distill_queue_depth_; }
  MetricFamily& conflicts_pending() { return *conflicts_pending_; }
  MetricFamily& distill_llm_calls_today() { return *distill_llm_calls_today_; }
  MetricFamily& consolidate_failures() { return *consolidate_failures_; }
  MetricFamily& memory_rss_bytes() { return *memory_rss_bytes_; }
  MetricFamily& sqlite_db_size_bytes() { return *sqlite_db_size_bytes_; }
  MetricFamily& total_memories() { return *total_memories_; }
  MetricFamily& total_episodes() { return *total_episodes_; }
  // Latency histograms, 0.5 ms to 30 s: requests (labels route, method, status), model calls
  // (label call: "embed", "rerank", "chat") and the recall's store searches.
  MetricFamily& http_request_duration() { return *http_request_duration_; }
  MetricFamily& model_call_duration() { return *model_call_duration_; }
  MetricFamily& store_search_duration() { return *store_search_duration_; }

  // Observes one request. `route` is the router's pattern ("" is written "unmatched"); methods
  // outside the standard ones are written "other" and the status as its class ("2xx"), so the
  // number of series stays bounded whatever callers send.
  void ObserveRequest(const std::string& route, const std::string& method, int status,
                      std::chrono::steady_clock::duration elapsed);

  // Sets the gauges named after the dashboard's rates present in `metrics`:
  // recall_usefulness_rate, recall_hit_rate, gap_closure_rate, deprecated_per_day,
  // auto_resolve_rate.
  void SyncFromDashboard(const std::map<std::string, double>& metrics);

  // The /metrics body.
  std::string Expose() const { return registry_.Expose(); }
  MetricsRegistry& registry() { return registry_; }

 private:
  ServiceMetrics() = default;
  MetricsRegistry registry_;
  MetricFamily* request_duration_ = nullptr;
  MetricFamily* distill_queue_depth_ = nullptr;
  MetricFamily* conflicts_pending_ = nullptr;
  MetricFamily* distill_llm_calls_today_ = nullptr;
  MetricFamily* consolidate_failures_ = nullptr;
  MetricFamily* memory_rss_bytes_ = nullptr;
  MetricFamily* sqlite_db_size_bytes_ = nullptr;
  std::map<std::string, MetricFamily*> rates_;  // dashboard key -> gauge
  MetricFamily* total_memories_ = nullptr;
  MetricFamily* total_episodes_ = nullptr;
  MetricFamily* http_request_duration_ = nullptr;
  MetricFamily* model_call_duration_ = nullptr;
  MetricFamily* store_search_duration_ = nullptr;
};

// The latency buckets of the three histograms above, in seconds.
extern const std::vector<double> kLatencyBuckets;
// Seconds of a duration, for Observe.
double Seconds(std::chrono::steady_clock::duration d);

// Reads the store's statistics and sets the memory and episode gauges from "total_memories" and
// "total_episodes" when they are floating-point numbers. Returns false when Stats failed.
bool InitStoreGauges(store::LanceDB& store, ServiceMetrics& metrics);
// Writes every entry of the dashboard's Metrics() under today's local date.
void WriteDailyMetrics(const Dashboard& dash, redis::MetricsStore& store, const Clock& clock);
// Every 30 minutes (first after 30 minutes) on `runner`, WriteDailyMetrics.
void StartDailyMetricsWriter(TaskRunner& runner, const Dashboard& dash, redis::MetricsStore& store,
                             const Clock& clock);

}  // namespace tamri::selfopt
