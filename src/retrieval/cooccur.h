#pragma once

#include <deque>
#include <functional>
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
#include "common/task_runner.h"
#include "common/time.h"
#include "redis/redis_client.h"

namespace tamri::retrieval {

// One directed co-recall edge.
struct CoOccurEdge {
  std::string source_id;
  std::string target_id;
  int64_t co_count = 0;
  double weight = 0;  // co_count / min(recall count of source, of target)
  TimePoint last_co_occur = kZeroTime;
  std::string ns;  // "namespace": of the recall that created the edge
};
OJson ToJSON(const CoOccurEdge& e);
Result<CoOccurEdge> CoOccurEdgeFromJSON(const Json& j);

// CoOccurTracker learns which memories recall returns together and turns strong, recent pairs
// into prefetch candidates. Edges are kept in memory and, with Redis, written through to the
// hash "tamri:cooccur" and reloaded at start-up.
//
// Every recall of new result pairs adds edges, so the number held is bounded: past `max_edges`
// the edges outside the prefetch window go (they are never candidates), then the least recently
// co-recalled ones, down to 90 % of the bound; dropped edges leave Redis too. Recall counts are
// bounded the same way: past `max_counts` ids, the counts of the ids recalled longest ago go (a
// later recall counts such an id from zero, as after a restart).
class CoOccurTracker {
 public:
  // Writes the edges changed by one recall (in the order they changed) and removes the edges
  // dropped to keep within the bound (only their source and target are set).
  using Persister = std::function<Status(const std::vector<CoOccurEdge>& changed,
                                         const std::vector<CoOccurEdge>& dropped)>;
  static constexpr double kDefaultThreshold = 0.6;
  static constexpr int kDefaultDecayWindowDays = 14;
  static constexpr size_t kMaxPairIDs = 5;  // only the first five ids of a recall form pairs
  static constexpr size_t kDefaultMaxEdges = 100000;
  static constexpr size_t kDefaultMaxCounts = 100000;

  // `persist` may be empty (no Redis). With a `runner`, edges reach Redis from a background
  // task, so a recall never waits for Redis or for another recall's write; without one, each
  // RecordRecall writes before it returns.
  CoOccurTracker(double prefetch_threshold, int decay_window_days, Persister persist,
                 const Clock& clock, size_t max_edges = kDefaultMaxEdges,
                 size_t max_counts = kDefaultMaxCounts, TaskRunner* runner = nullptr);

  // Records one recall's result list.
  void RecordRecall(const std::vector<std::string>& memory_ids, const std::string& ns);
  // Targets of the id's edges co-recalled within the window with a weight at least the threshold.
  std::vector<std::string> GetPrefetchCandidates(const std::string& memory_id) const;
  // Union of the candidates of each id, in order, each listed once.
  std::vector<std::string> CollectCandidates(const std::vector<std::string>& memory_ids) const;

  // Loads every edge of "tamri:cooccur" (values that do not decode are skipped). Null: nothing.
  void LoadFromRedis(redis::RedisClient* client);

  std::optional<CoOccurEdge> GetEdge(const std::string& source, const std::string& target) const;
  int64_t RecallCount(const std::string& memory_id) const;
  size_t EdgeCount() const;

 private:
  struct Counted {
    int64_t n = 0;
    TimePoint last = kZeroTime;  // latest recall of the id
  };

  // Drops edges when more than max_edges_ are held; returns the dropped ones.
  std::vector<CoOccurEdge> TrimLocked(TimePoint now);
  // Drops the counts recalled longest ago when more than max_counts_ ids are counted.
  void TrimCountsLocked();
  // Queues one change's edges for Redis (call with mu_ held, so the queue keeps the order of
  // the changes) and returns whether a flush should be requested.
  bool QueueLocked(std::vector<CoOccurEdge> changed, std::vector<CoOccurEdge> dropped);
  // Writes the queued changes in order; runs of it never overlap.
  void Flush();

  const double threshold_;
  const int decay_window_days_;
  const Persister persist_;
  const Clock& clock_;
  const size_t max_edges_;
  const size_t max_counts_;

  mutable std::shared_mutex mu_;  // guards edges_ and recall_counts_
  std::map<std::string, std::map<std::string, CoOccurEdge>> edges_;
  std::unordered_map<std::string, Counted> recall_counts_;
  size_t edge_count_ = 0;

  // Changes waiting for Redis, oldest first.
  struct Batch {
    std::vector<CoOccurEdge> changed;
    std::vector<CoOccurEdge> dropped;
  };
  std::mutex queue_mu_;
  std::deque<Batch> queue_;  // guarded by queue_mu_
  std::mutex flush_mu_;      // held by a Flush run: without a runner, callers take turns
  CoalescedTask flush_;      // runs Flush; requests during a run fold into one more run
};

// The persister that writes edges into "tamri:cooccur" (field "<source>:<target>", value the
// edge's JSON; one HSET for the whole batch), renews the hash's 90-day expiry and deletes the
// fields of dropped edges; errors are ignored. Null client: empty.
CoOccurTracker::Persister RedisCoOccurPersist(redis::RedisClient* client);

}  // namespace tamri::retrieval
