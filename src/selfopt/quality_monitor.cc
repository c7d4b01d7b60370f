/*
 * Tracks how long memories have kept a low quality score and logs those that stay low too long. A
 * periodic task fetches a list from the store and passes each low-scoring memory to the monitor,
 * whose map, guarded by its mutex, remembers when the memory was first seen low. That first time
 * is kept across scans, and the status is derived from it.
 */
#include "selfopt/quality_monitor.h"

#include <vector>

#include "common/log.h"
#include "common/time.h"

namespace tamri::selfopt {

OJson ToJSON(const DropRecord& r) {
  OJson j = OJson::object();
  j["memory_id"] = r.memory_id;
  j["score"] = r.score;
  j["notified_at"] = FormatRFC3339Nano(r.notified_at);
  j["days_since_drop"] = r.days_since_drop;
  j["status"] = r.status;
  return j;
}

std::optional<DropRecord> QualityDropMonitor::Check(const std::string& memory_id,
                                                    int64_t feedback_count, double score) {
  std::lock_guard lock(mu_);
  // Erasing restarts the count: a memory that recovers and drops again begins at day 0. A score of
  // exactly 0.3 counts as recovered.
  if (score >= kLowThreshold || feedback_count < kMinFeedbacks) {
    dropped_.erase(memory_id);
    return std::nullopt;
  }
  const TimePoint now = clock_.Now();
  auto it = dropped_.find(memory_id);
  if (it != dropped_.end()) {
    DropRecord& r = it->second;
    r.score = score;
    // Whole days, rounded down: 167 hours gives 6 and 168 gives 7, which is when the status
    // changes.
    r.days_since_drop =
        std::chrono::duration_cast<std::chrono::hours>(now - r.notified_at).count() / 24;
    if (r.days_since_drop >= kDeprecationDays) r.status = "deprecating";
    return r;
  }
  DropRecord r;
  r.memory_id = memory_id;
  r.score = score;
  r.notified_at = now;
  r.status = "notified";
  dropped_[memory_id] = r;
  return r;
}

size_t QualityDropMonitor::size() const {
  std::lock_guard lock(mu_);
  return dropped_.size();
}

int RunQualityScan(store::LanceDB& store, QualityDropMonitor& monitor) {
  auto memories = store.Search("memories", std::vector<float>(store::kVectorDim, 0.0f), 2000, "");
  if (!memories.ok() || memories->empty()) return 0;
  return ScanMemories(*memories, monitor);
}

int ScanMemories(const std::vector<store::MemoryRecord>& memories, QualityDropMonitor& monitor) {
  int alerts = 0;
  for (const auto& m : memories) {
    // A score of 0 is skipped here, before the monitor sees it.
    if (!(m.quality_score > 0 && m.quality_score < QualityDropMonitor::kLowThreshold)) continue;
    // Passing the minimum feedback count satisfies that condition, leaving the score to decide.
    auto rec = monitor.Check(m.id, QualityDropMonitor::kMinFeedbacks, m.quality_score);
    if (!rec) continue;
    ++alerts;
    if (rec->status == "deprecating") {
      Logf("[quality] memory {} quality={:.2f} deprecating", m.id.substr(0, 20), rec->score);
    }
  }
  if (alerts > 0) Logf("[quality] scan: {} low-quality memories flagged", alerts);
  return alerts;
}

void StartQualityScan(TaskRunner& runner, store::LanceDB& store, QualityDropMonitor& monitor) {
  constexpr auto kPeriod = std::chrono::minutes(30);
  // The task holds references, so the store and monitor must outlive its runs.
  runner.Every("quality-scan", std::chrono::duration_cast<TaskRunner::Duration>(kPeriod),
               [&store, &monitor] { RunQualityScan(store, monitor); });
}

}  // namespace tamri::selfopt
