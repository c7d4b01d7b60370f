#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "ipc/socket.h"
#include "store/lancedb.h"
#include "store/rw_lock.h"
#include "store/vector_index.h"

namespace tamri::store {

// SidecarStore is the "lancedb" backend: memories and episodes live in the tamri-sidecar process
// reached over a Unix socket (one connection per call), and this process keeps a local mirror of
// what it inserted, corrected or loaded, so recall still answers from the mirror while the
// sidecar is away. Deletes, corrections and merges reach the sidecar as well as the mirror;
// counters are sent as increments that the sidecar adds in one statement. No call holds the
// mirror's lock during a round trip, and every round trip is bounded by the call deadlines.
//
// Field updates (recall counts, feedback, quality) the sidecar could not be reached for are kept
// in order (bounded) and sent before the next write once it answers; inserts, deletes and
// corrections it could not be reached for fail with the error.
class SidecarStore : public LanceDB {
 public:
  struct Options {
    std::string socket_path;
    ipc::CallOptions call;
    // Field updates kept for replay while the sidecar is away; the oldest go beyond this.
    size_t max_pending = 10000;
  };
  static constexpr const char* kBackendLabel = "lancedb (Rust IPC)";
  static constexpr const char* kOfflineLabel = "lancedb (Rust IPC offline)";

  // No connection is made here; each operation connects when it runs.
  SidecarStore(Options options, EmbedFunc embed, const Clock& clock = SystemClock::Get());
  ~SidecarStore() override;

  // The decision value of a memory (0: none), blended into the quality estimate of hits.
  void SetValueProvider(std::function<double(const std::string&)> provider);

  // The quality estimate of one hit from its last recall time (zero: never, or unreadable),
  // recall count, volatility, stored quality and decision value.
  static double QualityEstimate(TimePoint last_recalled_at, int64_t recall_count,
                                bool volatile_flag, double stored_quality, double value,
                                TimePoint now);

  // The sidecar keeps its own files; there is nothing to copy from here.
  Status Backup(const std::string& path) override;
  Result<std::vector<Json>> GetAuditLog(int64_t limit) override;
  Result<std::vector<Json>> GetCandidatesForForgetting() override;
  Result<std::vector<MemoryRecord>> GetSkillCandidates(int64_t min_recall, int64_t limit) override;
  // From the mirror: what this process inserted, corrected or loaded.
  Result<std::vector<MemoryRecord>> GetMemories(const std::vector<std::string>& ids) override;
  Result<std::vector<MemoryRecord>> GetTopByQuality(const std::string& agent_id,
                                                    int64_t limit) override;
  Result<std::vector<Json>> GetVersionHistory(const std::string& id) override;
  void IncrementNotUseful(const std::string& id) override;
  void IncrementUseful(const std::string& id) override;
  // "memories": as InsertMemory; "episodes": one episode row. Any other table is an error.
  Status Insert(const std::string& table, const Json& record) override;
  Result<std::string> InsertEpisode(const std::string& agent_id, const std::string& ns,
                                    const std::string& content,
                                    const std::string& category) override;
  Status InsertMemory(const MemoryRecord& m) override;
  Result<std::vector<MemoryRecord>> Search(const std::string& table,
                                           const std::vector<float>& query, int64_t top_k,
                                           const std::string& ns) override;
  Status SoftDelete(const std::string& id, const std::string& reason) override;
  Result<Json> Stats() override;
  Status Update(const std::string& table, const std::string& id, const Json& fields) override;
  Status RecordRecalls(const std::vector<std::string>& ids, const std::string& recalled_at,
                       const std::string& freshness) override;
  Status UpdateMemoryContent(const std::string& id, const std::string& content,
                             const std::string& source) override;
  Result<MergedMemory> MergeDuplicate(const std::string& id, const std::string& content) override;
  Status MarkEpisodeQueued(const std::string& episode_id) override;
  Status MarkEpisodeDistilled(const std::string& episode_id) override;
  Result<std::vector<EpisodeRecord>> QueuedEpisodes() override;
  std::vector<Status> InsertDerived(const std::string& episode_id,
                                    const std::vector<MemoryRecord>& memories) override;

  // Field updates waiting for the sidecar.
  size_t pending_updates() const;

 private:
  // One exchange. A reply whose status is not "ok" is "ipc: <error_detail>"; errors that mean
  // the sidecar was not reached carry kUnreachable as their code.
  Result<Json> Rpc(const Json& request) const;
  Result<Json> RpcEncoded(std::string_view request) const;
  // Rpc, after sending the kept field updates; a field update that cannot be sent is kept.
  Result<Json> Write(const Json& request, bool keep_if_unreachable);
  // Sends the kept field updates in order; stops at the first that cannot be sent.
  Status ReplayPending();
  std::vector<float> Embed(const std::string& text) const;
  void MirrorFields(const std::string& id, const Json& fields);
  static Json FieldList(const Json& fields);
  // The record as inserted: times, version, tier, freshness and importance filled in.
  MemoryRecord Prepared(const MemoryRecord& m) const;
  void PutMirror(const MemoryRecord& m);
  Result<std::vector<MemoryRecord>> LocalSearch(const std::vector<float>& query, int64_t top_k,
                                                const std::string& ns) const;
  MemoryRecord FromHit(MemoryRecord hit) const;

  static constexpr int kUnreachable = 503;

  const Options options_;
  EmbedFunc embed_;
  const Clock& clock_;

  mutable std::mutex provider_mu_;
  std::function<double(const std::string&)> value_provider_;  // guarded by provider_mu_

  mutable RWLock mu_;
  std::map<std::string, MemoryRecord> mirror_;  // guarded by mu_
  // Guarded by mu_: every namespace a mirror entry has had. A local search of any other
  // namespace (the common case of an unused "shared") answers without walking the mirror.
  std::set<std::string> mirror_namespaces_;
  int64_t episode_count_ = 0;                   // guarded by mu_: episodes inserted here

  mutable std::mutex pending_mu_;  // held while replaying, so replays keep their order
  std::deque<Json> pending_;       // guarded by pending_mu_
  // Whether the sidecar takes an update of many ids in one request (until it refuses one).
  std::atomic<bool> update_many_{true};
};

}  // namespace tamri::store
