/*
 * Collects the service's measurements in memory and renders them in the Prometheus text format. A
 * registry checks and owns the metric families by name, and each family keeps one series per
 * combination of label values under its own mutex. ServiceMetrics registers a fixed set of
 * families once and afterwards writes through the pointers it got back. Values arrive from handled
 * requests, from the dashboard's rates and from the store's counts; Expose reads them all out.
 * Apart from this, a periodic task copies the dashboard's numbers into a store under the current
 * date.
 */
#include "selfopt/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

#include "common/log.h"
#include "common/time.h"
#include "selfopt/dashboard.h"

namespace tamri::selfopt {
namespace {

// Letters and underscores may stand anywhere, digits anywhere but first: "p99" passes, "99p" and
// the empty name do not. Colons are for metric names only.
bool ValidName(const std::string& s, bool allow_colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (allow_colon && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumeration.
  return "untyped";
}

// Used for histograms registered without buckets of their own.
const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,    2.5,   5,    10};

// Other methods are filed as "other", so clients sending invented method names cannot add series.
const char* const kLabelledMethods[] = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
// Indexed by status / 100 - 1, so the order must stay as it is.
const char* const kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

// Upper bounds in seconds, from half a millisecond to 30 s. Register refuses the list unless it is
// strictly increasing.
const std::vector<double> kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,   0.5,   1,      2.5,   5,    10,    30};

// Keeps the fraction: 1500 ms gives 1.5.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string FormatMetricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Also catches negative zero, which would otherwise be written with its sign.
  if (v == 0) return "0";
  char buf[64];
  // Shortest round-trip digits; the decimal exponent decides between the two forms.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  // Reads the signed exponent after the 'e', as 6 from "1.234567e+06". The string is needed
  // because to_chars does not terminate its output.
  const int exp = std::atoi(s.c_str() + e + 1);
  // 123456 has exponent 5 and is written in full, 1234567 has 6 and stays "1.234567e+06". At the
  // small end 0.0001 is written in full and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Label values stand between double quotes, so a quote, a backslash or a line break inside one
// would end it early or break the line. One pass over the input means that the backslashes added
// here are not escaped again.
std::string EscapeLabelValue(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Help text is not quoted in the output, so double quotes stay as they are.
std::string EscapeHelp(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- MetricFamily ----

MetricFamily::MetricFamily(std::string name, std::string help, MetricType type,
                           std::vector<std::string> label_names, std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)),
      buckets_(std::move(buckets)) {
  // Needs no lock, since no other thread can know the object during construction.
  if (label_names_.empty()) SeriesLocked({});  // an unlabelled metric always shows its value
}

// The caller holds mu_. A new histogram series gets one counter per bucket right away, which lets
// Observe and WriteText index counts without checking its size.
MetricFamily::Series& MetricFamily::SeriesLocked(const std::vector<std::string>& labels) {
  auto [it, created] = series_.try_emplace(labels);
  if (created && type_ == MetricType::kHistogram) it->second.counts.assign(buckets_.size(), 0);
  return it->second;
}

void MetricFamily::Set(double v, const std::vector<std::string>& labels) {
  // A wrong metric type or a wrong number of labels drops the value silently, here and in Add and
  // Observe. WriteText relies on this: it reads one value for each label name.
  if (type_ != MetricType::kGauge || labels.size() != label_names_.size()) return;
  std::lock_guard lock(mu_);
  SeriesLocked(labels).value = v;
}

void MetricFamily::Add(double v, const std::vector<std::string>& labels) {
  if (type_ == MetricType::kHistogram || labels.size() != label_names_.size()) return;
  // Written as a negation so that NaN is refused too; once added, NaN would stay in the sum for
  // good.
  if (type_ == MetricType::kCounter && !(v >= 0)) return;  // counters only go up
  std::lock_guard lock(mu_);
  SeriesLocked(labels).value += v;
}

void MetricFamily::Observe(double v, const std::vector<std::string>& labels) {
  if (type_ != MetricType::kHistogram || labels.size() != label_names_.size()) return;
  std::lock_guard lock(mu_);
  Series& s = SeriesLocked(labels);
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // Only the first bucket that fits is raised: with bounds 0.1 and 0.5, a value of 0.3 counts in
    // the second alone. WriteText adds up the running totals.
    if (v <= buckets_[i]) {
      ++s.counts[i];
      break;
    }
  }
  // A value above the last bound is in no bucket but is counted here, which is why the +Inf line
  // prints this number.
  ++s.count;
  s.sum += v;
}

// Reading an unknown label combination gives 0 and creates no series. A histogram's observations
// do not show here, since they go to its counts and sum.
double MetricFamily::Value(const std::vector<std::string>& labels) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(labels);
  return it == series_.end() ? 0 : it->second.value;
}

void MetricFamily::WriteText(std::string& out) const {
  std::lock_guard lock(mu_);
  // A labelled family that has not been used yet leaves out its header lines as well.
  if (series_.empty()) return;
  out += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + TypeName(type_) + "\n";
  // Label pairs are written sorted by label name.
  std::vector<size_t> order(label_names_.size());
  // Positions are sorted instead of names, because label values are stored in registration order.
  // For route, method, status the order becomes 1, 0, 2, and each value stays with its name.
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
  // Yields an empty string when there are no labels and no extra pair, so a plain metric has no
  // braces. The extra pair, used for "le", comes after the sorted ones.
  auto labels_text = [&](const std::vector<std::string>& values, const std::string& extra_name,
                         const std::string& extra_value) {
    std::string t;
    for (size_t i : order) {
      t += t.empty() ? "{" : ",";
      t += label_names_[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
    }
    if (!extra_name.empty()) {
      t += t.empty() ? "{" : ",";
      t += extra_name + "=\"" + extra_value + "\"";
    }
    if (!t.empty()) t += "}";
    return t;
  };
  for (const auto& [values, s] : series_) {
    if (type_ != MetricType::kHistogram) {
      out += name_ + labels_text(values, "", "") + " " + FormatMetricValue(s.value) + "\n";
      continue;
    }
    // Each bucket line includes all smaller buckets: counts of 2, 0 and 3 are written as 2, 2 and
    // 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      cumulative += s.counts[i];
      out += name_ + "_bucket" + labels_text(values, "le", FormatMetricValue(buckets_[i])) + " " +
             std::to_string(cumulative) + "\n";
    }
    out += name_ + "_bucket" + labels_text(values, "le", "+Inf") + " " + std::to_string(s.count) +
           "\n";
    out += name_ + "_sum" + labels_text(values, "", "") + " " + FormatMetricValue(s.sum) + "\n";
    out += name_ + "_count" + labels_text(values, "", "") + " " + std::to_string(s.count) + "\n";
  }
}

// ---- MetricsRegistry ----

Result<MetricFamily*> MetricsRegistry::Register(const std::string& name, const std::string& help,
                                                MetricType type,
                                                const std::vector<std::string>& label_names,
                                                const std::vector<double>& buckets) {
  if (!ValidName(name, true)) return Status::Error("metrics: invalid metric name \"" + name + "\"");
  if (help.empty()) return Status::Error("metrics: " + name + " has no help text");
  for (size_t i = 0; i < label_names.size(); ++i) {
    const auto& l = label_names[i];
    // Prometheus reserves names starting with two underscores, and "le" would clash with the label
    // that WriteText adds to bucket lines.
    if (!ValidName(l, false) || l.rfind("__", 0) == 0 ||
        (type == MetricType::kHistogram && l == "le")) {
      return Status::Error("metrics: invalid label name \"" + l + "\" of " + name);
    }
    for (size_t j = 0; j < i; ++j) {
      if (label_names[j] == l) return Status::Error("metrics: duplicate label \"" + l + "\"");
    }
  }
  std::vector<double> b = buckets;
  if (type == MetricType::kHistogram) {
    if (b.empty()) b = kDefaultBuckets;
    // is_sorted accepts equal neighbours, so the second test is needed to refuse bounds such as 1,
    // 1, 2.
    if (!std::is_sorted(b.begin(), b.end()) ||
        std::adjacent_find(b.begin(), b.end()) != b.end()) {
      return Status::Error("metrics: buckets of " + name + " are not increasing");
    }
    // Kept, it would make WriteText print the +Inf line twice.
    if (std::isinf(b.back()) && b.back() > 0) b.pop_back();  // +Inf is always added
  }
  // The checks above touch only the arguments. The duplicate test and the insertion share one
  // lock, so two threads cannot both register the same name.
  std::lock_guard lock(mu_);
  if (families_.count(name) > 0) {
    return Status::Error("metrics: duplicate metric \"" + name + "\"");
  }
  auto fam = std::make_unique<MetricFamily>(name, help, type, label_names, b);
  // Taken before the move. The family lives on the heap and is not moved when the map grows, so
  // the pointer holds as long as the registry keeps it.
  MetricFamily* out = fam.get();
  families_.emplace(name, std::move(fam));
  return out;
}

MetricFamily* MetricsRegistry::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = families_.find(name);
  return it == families_.end() ? nullptr : it->second.get();
}

std::string MetricsRegistry::Expose() const {
  std::lock_guard lock(mu_);
  std::string out;
  // Each family locks its own mutex while the registry's is held. Family methods do not call back
  // into the registry, so the locks are taken in one order only.
  for (const auto& [name, fam] : families_) fam->WriteText(out);  // sorted by name
  return out;
}

// ---- ServiceMetrics ----

Result<std::unique_ptr<ServiceMetrics>> ServiceMetrics::Create() {
  std::unique_ptr<ServiceMetrics> m(new ServiceMetrics());
  Status err;
  auto reg = [&](const char* name, const char* help, MetricType type,
                 std::vector<std::string> labels = {},
                 const std::vector<double>& buckets = {}) -> MetricFamily* {
    // After the first failure the remaining calls register nothing, and the first error is the one
    // reported.
    if (!err.ok()) return nullptr;
    auto f = m->registry_.Register(name, help, type, labels, buckets);
    if (!f.ok()) {
      err = f.status();
      return nullptr;
    }
    return *f;
  };
  using T = MetricType;
  m->request_duration_ = reg("tamri_request_duration_seconds", "请求延迟分布 (histogram)",
                             T::kHistogram, {"endpoint"});
  m->distill_queue_depth_ =
      reg("tamri_distill_queue_depth", "蒸馏队列中待处理的 episode 数", T::kGauge);
  m->conflicts_pending_ = reg("tamri_conflicts_pending", "等待人工裁决的冲突数", T::kGauge);
  m->distill_llm_calls_today_ =
      reg("tamri_distill_llm_calls_today", "今日 LLM 蒸馏调用次数", T::kGauge);
  m->consolidate_failures_ =
      reg("tamri_consolidate_failures_total", "深度整合累计失败次数", T::kCounter);
  m->memory_rss_bytes_ = reg("tamri_memory_rss_bytes", "进程 RSS 内存 (bytes)", T::kGauge);
  m->sqlite_db_size_bytes_ =
      reg("tamri_sqlite_db_size_bytes", "SQLite 图谱数据库文件大小 (bytes)", T::kGauge);
  // These keys must match the dashboard's metric names, because SyncFromDashboard looks them up
  // there.
  m->rates_["recall_usefulness_rate"] =
      reg("tamri_recall_usefulness_rate", "recall 有用率 (0-1)", T::kGauge);
  m->rates_["recall_hit_rate"] = reg("tamri_recall_hit_rate", "recall 命中率 (0-1)", T::kGauge);
  m->rates_["gap_closure_rate"] = reg("tamri_gap_closure_rate", "缺口关闭率 (0-1)", T::kGauge);
  m->rates_["deprecated_per_day"] = reg("tamri_deprecated_per_day", "每日废弃记忆数", T::kGauge);
  m->rates_["auto_resolve_rate"] =
      reg("tamri_auto_resolve_rate", "自动解决冲突率 (0-1)", T::kGauge);
  m->total_memories_ = reg("tamri_total_memories", "总记忆数", T::kGauge);
  m->total_episodes_ = reg("tamri_total_episodes", "总 episode 数", T::kGauge);
  m->http_request_duration_ =
      reg("tamri_http_request_duration_seconds", "HTTP request duration by route pattern",
          T::kHistogram, {"route", "method", "status"}, kLatencyBuckets);
  m->model_call_duration_ =
      reg("tamri_model_call_duration_seconds", "model server request duration by call",
          T::kHistogram, {"call"}, kLatencyBuckets);
  m->store_search_duration_ =
      reg("tamri_store_search_duration_seconds", "memory store vector search duration in recall",
          T::kHistogram, {}, kLatencyBuckets);
  // Some members may be null after a failure, so the half-built object is dropped here.
  if (!err.ok()) return err;
  return m;
}

std::unique_ptr<ServiceMetrics> ServiceMetrics::MustCreate() {
  auto m = Create();
  if (!m.ok()) throw std::runtime_error(m.message());
  return std::move(*m);
}

void ServiceMetrics::SyncFromDashboard(const std::map<std::string, double>& metrics) {
  for (const auto& [key, gauge] : rates_) {
    auto it = metrics.find(key);
    // A rate missing from the map leaves its gauge at the last value, and keys without a gauge are
    // ignored.
    if (it != metrics.end()) gauge->Set(it->second);
  }
}

void ServiceMetrics::ObserveRequest(const std::string& route, const std::string& method, int status,
                                    std::chrono::steady_clock::duration elapsed) {
  std::string method_label = "other";
  for (const char* m : kLabelledMethods) {
    if (method == m) method_label = m;
  }
  // The range test keeps the index within 0 to 4: 404 gives 4 - 1 = 3, "4xx", while 99 and 600
  // become "other".
  const std::string status_label =
      status >= 100 && status < 600 ? kStatusClasses[status / 100 - 1] : "other";
  // Values go by position, so they must follow the registered order route, method, status.
  http_request_duration_->Observe(
      Seconds(elapsed), {route.empty() ? "unmatched" : route, method_label, status_label});
}

bool InitStoreGauges(store::LanceDB& store, ServiceMetrics& metrics) {
  auto stats = store.Stats();
  // The gauges keep their values when the store cannot answer.
  if (!stats.ok()) return false;
  // Used only for the log line, which shows 0 when the field is missing or not a number.
  double memories = 0;
  if (stats->contains("total_memories") && (*stats)["total_memories"].is_number()) {
    memories = (*stats)["total_memories"].get<double>();
    metrics.total_memories().Set(memories);
  }
  if (stats->contains("total_episodes") && (*stats)["total_episodes"].is_number()) {
    metrics.total_episodes().Set((*stats)["total_episodes"].get<double>());
  }
  Logf("[metrics] 初始化指标: memories={:.0f}", memories);
  return true;
}

void WriteDailyMetrics(const Dashboard& dash, redis::MetricsStore& store, const Clock& clock) {
  // Taken once before the loop, so a run across midnight files all its values under one day.
  const std::string date = FormatDate(clock.Now());
  for (const auto& [name, value] : dash.Metrics()) store.Set(date, name, value);
}

void StartDailyMetricsWriter(TaskRunner& runner, const Dashboard& dash, redis::MetricsStore& store,
                             const Clock& clock) {
  constexpr auto kPeriod = std::chrono::minutes(30);
  // The task holds references, so the dashboard, the store and the clock must outlive it.
  runner.Every("daily-metrics", std::chrono::duration_cast<TaskRunner::Duration>(kPeriod),
               [&dash, &store, &clock] { WriteDailyMetrics(dash, store, clock); });
}

}  // namespace tamri::selfopt
