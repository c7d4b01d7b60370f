#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "redis/redis_client.h"

namespace tamri::selfopt {

// The dashboard's raw counters (a snapshot).
struct DashboardCounters {
  int64_t useful_count = 0;
  int64_t not_useful_count = 0;
  int64_t total_recalls = 0;
  int64_t hit_count = 0;
  int64_t closed_gaps = 0;
  int64_t total_gaps = 0;
  int64_t cascade_fixed_total = 0;
  int64_t total_fixes = 0;
  int64_t deprecated_today = 0;  // never reset: counts every deprecation
  double distill_loss_sum = 0;
  int64_t distill_loss_count = 0;
  int64_t auto_resolved_conflicts = 0;
  int64_t total_conflicts = 0;
};

// Dashboard is the service's running account of its own quality. Recording operations persist
// the counters into the Redis hash "tamri:dashboard" (90-day expiry) when persistence is on.
class Dashboard {
 public:
  Dashboard() = default;

  void RecordRecall(bool hit);
  void RecordFeedback(bool useful);  // not persisted
  void RecordUseful();
  void RecordNotUseful();
  void RecordDeprecation();
  void RecordCorrection(const std::string& source);  // "yoral_correction" also counts a cascade fix
  void RecordGapClosed();
  void RecordGapOpened();  // the gap detector's TotalGaps + 1
  void RecordConflictResolved(bool automatic);
  void RecordDistillLoss(double loss);

  // useful / (useful + not useful), 0.5 when both are 0.
  double QualityScore() const;
  // The derived rates, each rounded to two decimals (0 when the denominator is not positive):
  // recall_usefulness_rate, recall_hit_rate, gap_closure_rate, cascade_fix_rate,
  // deprecated_per_day (not rounded), avg_distill_loss, auto_resolve_rate.
  std::map<std::string, double> Metrics() const;
  DashboardCounters Counters() const;

  // Remembers the client (null: nothing) and loads the saved counters.
  void EnableRedisPersistence(redis::RedisClient* client);

 private:
  template <typename F>
  void Record(F&& change, bool persist);
  void Persist(const DashboardCounters& snapshot);
  void Load();

  mutable std::shared_mutex mu_;  // guards c_ and client_
  DashboardCounters c_;
  redis::RedisClient* client_ = nullptr;
  std::mutex persist_mu_;  // keeps Redis writes in the order of the changes
};

// Round half away from zero to two decimals.
double Round2(double v);

}  // namespace tamri::selfopt
