#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/task_runner.h"
#include "store/lancedb.h"

namespace tamri::selfopt {

struct DropRecord {
  std::string memory_id;
  double score = 0;
  TimePoint notified_at = kZeroTime;
  int64_t days_since_drop = 0;
  std::string status;  // "notified" or "deprecating"
};
OJson ToJSON(const DropRecord& r);

// QualityDropMonitor keeps a watch list of memories whose quality score stays low; a memory that
// stays low for a week is marked "deprecating". It changes no memory itself.
class QualityDropMonitor {
 public:
  static constexpr double kLowThreshold = 0.3;
  static constexpr int kMinFeedbacks = 2;
  static constexpr int kDeprecationDays = 7;

  explicit QualityDropMonitor(const Clock& clock) : clock_(clock) {}

  std::optional<DropRecord> Check(const std::string& memory_id, int64_t feedback_count,
                                  double score);
  size_t size() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;  // guards dropped_
  std::map<std::string, DropRecord> dropped_;
};

// One pass of the quality scan: up to 2000 memories of every namespace, each with a score above
// 0 and below 0.3 checked by the monitor. Returns the number of alerts.
int RunQualityScan(store::LanceDB& store, QualityDropMonitor& monitor);
// The per-memory part of the scan over an already fetched list.
int ScanMemories(const std::vector<store::MemoryRecord>& memories, QualityDropMonitor& monitor);
// Runs the scan every 30 minutes (first after 30 minutes) on `runner` until it stops.
void StartQualityScan(TaskRunner& runner, store::LanceDB& store, QualityDropMonitor& monitor);

}  // namespace tamri::selfopt
