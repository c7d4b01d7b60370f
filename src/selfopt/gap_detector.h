#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "redis/redis_client.h"
#include "selfopt/dashboard.h"
#include "store/lancedb.h"

namespace tamri::selfopt {

// A knowledge gap: a topic that kept finding nothing. Types: "A" nothing close is stored, "B"
// stored under another name, "C" a close memory of high quality exists (a recall failure), "D"
// several memories each cover part of it.
struct Gap {
  std::string topic;
  std::string type;
  int64_t miss_count = 0;  // the misses when the gap was opened
  TimePoint created_at{};
  bool closed = false;
};

OJson GapJSON(const Gap& g);

// The gap topic of a recall: the query and its namespace, "gpu driver [hermes-main]". Misses and
// hits of the recall pipeline are both filed under it.
std::string GapTopic(const std::string& query, const std::string& ns);

// One of the memories nearest to a topic: its cosine similarity to the topic and its quality.
struct GapNeighbour {
  double similarity = 0;
  double quality = 0;
};

// Memories less similar than this to a topic say nothing about it.
inline constexpr double kMinGapSimilarity = 0.5;

// ClassifyGap types a topic by its nearest memories (best first); only neighbours at least
// kMinGapSimilarity alike count.
std::string ClassifyGap(const std::vector<GapNeighbour>& nearest);

using GapClassifier = std::function<std::string(const std::string& topic)>;
using TopicEncoder = std::function<Result<std::vector<float>>(const std::string& text)>;

// The classifier over a store: embeds the topic, takes its 5 nearest memories of every
// namespace and classifies them; "A" when embedding or search fails.
GapClassifier StoreGapClassifier(store::LanceDB& store, TopicEncoder encode);

// What the detector tells the outside world: a gap opened, a gap closed, and a notice for every
// connected client.
struct GapNotices {
  std::function<void(const Gap&)> opened;
  std::function<void(const Gap&)> filled;
  std::function<void(const std::string& msg_type, const Json& payload)> broadcast;
};

struct GapRepairReport {
  int64_t repaired = 0;
  int64_t pending_manual = 0;
  int64_t consolidation_triggered = 0;
};

// GapDetector counts failed recalls per topic and opens a gap, once per topic, at the third miss.
// Gaps close on a hit of their topic, by hand, by repair, or when a scan finds them stale; a
// closed gap is never reopened, and every open-to-closed change is counted once on the
// dashboard. Tracked topics and gaps are bounded: past the bound the topic missed longest ago
// (the gap opened first) goes. With Redis, each change writes only its own fields (one round trip)
// and the state is loaded at start.
class GapDetector {
 public:
  static constexpr int64_t kMissThreshold = 3;
  static constexpr size_t kDefaultMaxTopics = 10000;
  static constexpr size_t kDefaultMaxGaps = 2000;
  // Longer topics are not tracked.
  static constexpr size_t kMaxTopicBytes = 512;
  // Open gaps older than this are closed by a scan.
  static constexpr std::chrono::hours kStaleAfter{24 * 7};

  GapDetector(GapClassifier classify, Dashboard* dashboard, const Clock& clock,
              size_t max_topics = kDefaultMaxTopics, size_t max_gaps = kDefaultMaxGaps);

  void SetNotices(GapNotices notices) { notices_ = std::move(notices); }
  // Remembers the client (null: nothing) and loads both saved tables; entries that do not
  // decode are skipped.
  void EnableRedisPersistence(redis::RedisClient* client);

  // Files a miss; returns the gap when this miss opened one.
  std::optional<Gap> RecordMiss(const std::string& topic);
  // A recall of the topic found something: its open gap closes and its misses are cleared.
  void RecordHit(const std::string& topic);
  // Closes the topic's gap; true when it was open.
  bool Close(const std::string& topic);
  std::vector<Gap> List() const;
  // The miss count of a tracked topic (0 when untracked).
  int64_t Misses(const std::string& topic) const;

  // Repairs every open gap by its type and closes the ones fixed.
  GapRepairReport RepairAll();
  // The scheduler's scan: closes open gaps older than kStaleAfter and those a repair fixes.
  // Returns how many it closed.
  int64_t Scan();

  // The repair of one gap by its type: "auto_fixed", "no_synonym_found", "pending_manual",
  // "consolidation_triggered" or "unknown".
  std::string RouteRepair(const Gap& gap) const;

 private:
  struct Tracked {
    int64_t count = 0;
    std::list<std::string>::iterator order;
  };
  // One change of the saved tables.
  struct Op {
    bool gaps;  // the gaps table, else the miss counts
    std::string field;
    std::optional<std::string> value;  // nothing: delete
  };
  // Writes `ops` after `lock` (the write lock) is released, in the order of the changes.
  void PersistAfter(std::unique_lock<std::shared_mutex>& lock, const std::vector<Op>& ops);
  void Load();
  // The gap of `topic` goes from open to closed; false when there is none open. Under mu_.
  bool CloseLocked(const std::string& topic, std::vector<Op>& ops, Gap& closed);
  void AfterClose(const Gap& g);

  const GapClassifier classify_;
  Dashboard* const dashboard_;
  const Clock& clock_;
  const size_t max_topics_;
  const size_t max_gaps_;
  GapNotices notices_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Tracked> misses_;  // guarded by mu_
  std::list<std::string> miss_order_;                // guarded by mu_; least recent miss first
  std::map<std::string, Gap> gaps_;                  // guarded by mu_
  std::list<std::string> gap_order_;                 // guarded by mu_; oldest gap first
  redis::RedisClient* client_ = nullptr;             // set once at assembly
  std::mutex persist_mu_;                            // keeps Redis writes in change order
};

}  // namespace tamri::selfopt
