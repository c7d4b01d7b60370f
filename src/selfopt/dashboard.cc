/*
 * Keeps running totals of recalls, feedback, corrections, gaps, conflicts and distillation losses,
 * and derives quality rates from them on request. Each recording method passes a small change to
 * Record, which applies it under mu_ and, when asked to and a client is set, writes a snapshot of
 * all the counters to one Redis hash. Readers take a shared lock and compute from the counters in
 * memory. Loading overwrites the counters with the saved values, so persistence belongs before the
 * first recording.
 */
#include "selfopt/dashboard.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "redis/keys.h"

namespace tamri::selfopt {
namespace {

double Rate(double num, double den) { return den > 0 ? Round2(num / den) : 0; }

// The whole text must be a number in range: "12" sets out to 12, while "12x" or an empty text
// returns false and leaves out as it was. Load relies on that to keep a counter whose saved text
// is bad.
bool ParseInt(const std::string& s, int64_t& out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool ParseReal(const std::string& s, double& out) {
  // strtod consumes nothing from an empty text, so the end check below would pass and yield 0;
  // this test rejects it first.
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

// The counters with their Redis field names.
std::vector<std::pair<const char*, int64_t DashboardCounters::*>> IntFields() {
  return {
      {"useful_count", &DashboardCounters::useful_count},
      {"not_useful_count", &DashboardCounters::not_useful_count},
      {"total_recalls", &DashboardCounters::total_recalls},
      {"hit_count", &DashboardCounters::hit_count},
      {"closed_gaps", &DashboardCounters::closed_gaps},
      {"total_gaps", &DashboardCounters::total_gaps},
      {"cascade_fixed_total", &DashboardCounters::cascade_fixed_total},
      {"total_fixes", &DashboardCounters::total_fixes},
      {"deprecated_today", &DashboardCounters::deprecated_today},
      {"distill_loss_count", &DashboardCounters::distill_loss_count},
      {"auto_resolved_conflicts", &DashboardCounters::auto_resolved_conflicts},
      {"total_conflicts", &DashboardCounters::total_conflicts},
  };
}
constexpr const char* kLossSumField = "distill_loss_sum";

}  // namespace

// Scales, rounds and scales back: 2.0 / 3 becomes 66.67, then 67, then 0.67.
double Round2(double v) { return std::round(v * 100) / 100; }

template <typename F>
void Dashboard::Record(F&& change, bool persist) {
  std::unique_lock lock(mu_);
  change(c_);
  if (!persist || client_ == nullptr) return;
  // Copied while mu_ is still held, so the fields written belong to one moment and Persist never
  // reads c_.
  const DashboardCounters snapshot = c_;
  // Writes reach Redis in the order of the changes; readers do not wait for the network.
  std::lock_guard plock(persist_mu_);
  // persist_mu_ is already held at this point. Unlocking before taking it would let a later change
  // write first and then be overwritten by this older snapshot.
  lock.unlock();
  Persist(snapshot);
}

void Dashboard::RecordRecall(bool hit) {
  Record(
      [hit](DashboardCounters& c) {
        ++c.total_recalls;
        if (hit) ++c.hit_count;
      },
      true);
}

void Dashboard::RecordFeedback(bool useful) {
  // The count still reaches Redis with the next persisted change, because a snapshot carries every
  // counter.
  Record([useful](DashboardCounters& c) { ++(useful ? c.useful_count : c.not_useful_count); },
         false);
}

void Dashboard::RecordUseful() {
  Record([](DashboardCounters& c) { ++c.useful_count; }, true);
}

void Dashboard::RecordNotUseful() {
  Record([](DashboardCounters& c) { ++c.not_useful_count; }, true);
}

void Dashboard::RecordDeprecation() {
  Record([](DashboardCounters& c) { ++c.deprecated_today; }, true);
}

void Dashboard::RecordCorrection(const std::string& source) {
  // A cascade correction raises both counters in one change, so no reader sees the part without
  // its total.
  const bool cascade = source == "yoral_correction";
  Record(
      [cascade](DashboardCounters& c) {
        ++c.total_fixes;
        if (cascade) ++c.cascade_fixed_total;
      },
      true);
}

void Dashboard::RecordGapClosed() {
  Record([](DashboardCounters& c) { ++c.closed_gaps; }, true);
}

void Dashboard::RecordGapOpened() {
  Record([](DashboardCounters& c) { ++c.total_gaps; }, true);
}

void Dashboard::RecordConflictResolved(bool automatic) {
  Record(
      [automatic](DashboardCounters& c) {
        ++c.total_conflicts;
        if (automatic) ++c.auto_resolved_conflicts;
      },
      true);
}

void Dashboard::RecordDistillLoss(double loss) {
  Record(
      [loss](DashboardCounters& c) {
        c.distill_loss_sum += loss;
        ++c.distill_loss_count;
      },
      true);
}

double Dashboard::QualityScore() const {
  std::shared_lock lock(mu_);
  const int64_t total = c_.useful_count + c_.not_useful_count;
  if (total == 0) return 0.5;
  // Not rounded, unlike the rates in Metrics: 3 useful and 1 not useful give 0.75, 2 and 1 give
  // 0.666...
  return static_cast<double>(c_.useful_count) / static_cast<double>(total);
}

std::map<std::string, double> Dashboard::Metrics() const {
  // One lock covers all the rates, so each numerator matches its denominator; 1 hit in 3 recalls
  // gives 0.33.
  std::shared_lock lock(mu_);
  auto d = [](int64_t v) { return static_cast<double>(v); };
  return {
      {"recall_usefulness_rate",
       Rate(d(c_.useful_count), d(c_.useful_count) + d(c_.not_useful_count))},
      {"recall_hit_rate", Rate(d(c_.hit_count), d(c_.total_recalls))},
      {"gap_closure_rate", Rate(d(c_.closed_gaps), d(c_.total_gaps))},
      {"cascade_fix_rate", Rate(d(c_.cascade_fixed_total), d(c_.total_fixes))},
      {"deprecated_per_day", d(c_.deprecated_today)},
      {"avg_distill_loss", Rate(c_.distill_loss_sum, d(c_.distill_loss_count))},
      {"auto_resolve_rate", Rate(d(c_.auto_resolved_conflicts), d(c_.total_conflicts))},
  };
}

DashboardCounters Dashboard::Counters() const {
  std::shared_lock lock(mu_);
  return c_;
}

void Dashboard::Persist(const DashboardCounters& c) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, member] : IntFields()) {
    fields.emplace_back(name, std::to_string(c.*member));
  }
  // Only the saved text is cut to four decimals; the sum in memory keeps its precision until a
  // restart loads the saved one.
  fields.emplace_back(kLossSumField, fmt::format("{:.4f}", c.distill_loss_sum));
  // The fields are absolute totals, not increments, so a failed write needs no retry: the next
  // successful one makes up for it.
  if (client_->HSetMany(redis::kDashboardKey, fields).ok()) {
    client_->Expire(redis::kDashboardKey, redis::kStateTTL);
  }
}

void Dashboard::EnableRedisPersistence(redis::RedisClient* client) {
  if (client == nullptr) return;
  {
    std::unique_lock lock(mu_);
    client_ = client;
  }
  Load();
}

void Dashboard::Load() {
  // The network read happens before mu_ is taken, so it holds up neither readers nor recorders. On
  // an error or an empty hash the counters stay as they are.
  auto all = client_->HGetAll(redis::kDashboardKey);
  if (!all.ok() || all->empty()) return;
  std::unique_lock lock(mu_);
  for (const auto& [name, member] : IntFields()) {
    auto it = all->find(name);
    if (it != all->end()) ParseInt(it->second, c_.*member);
  }
  auto it = all->find(kLossSumField);
  if (it != all->end()) ParseReal(it->second, c_.distill_loss_sum);
}

}  // namespace tamri::selfopt
