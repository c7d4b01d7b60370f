#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "store/lancedb.h"
#include "store/rw_lock.h"
#include "store/vector_index.h"

namespace tamri::store {

// MemLanceClient is the store of last resort: everything in process memory, lost at exit. It
// computes every memory's vector from its content with the shared embedder (1024 zeros when
// embedding fails). Search is one pass over the index of live vectors, scored by cosine.
class MemLanceClient : public LanceDB {
 public:
  explicit MemLanceClient(EmbedFunc embed, const Clock& clock = SystemClock::Get());
  ~MemLanceClient() override;
  // Threads that scan a large namespace in one search (0: one per core; never more than cores).
  void SetSearchThreads(size_t threads);

  static constexpr const char* kBackendLabel = "in-memory (zero-deps)";

  // Writes everything the store holds (memories with their vectors, episodes, the distillation
  // queue, the deletion audit) as one JSON document to `path` (0600). Writers wait while the
  // document is built (not while it is written).
  Status Backup(const std::string& path) override;
  // The document reads whole and every record has its fields.
  Status VerifyBackup(const std::string& path) override;
  Status RestoreFrom(const std::string& path) override;
  Result<std::vector<std::vector<float>>> StoredVectors(
      const std::vector<std::string>& ids) override;
  Result<std::vector<Json>> GetAuditLog(int64_t limit) override;
  Result<std::vector<Json>> GetCandidatesForForgetting() override;
  Result<std::vector<ForgetRecord>> GetForgettingRecords() override;
  Result<std::vector<MemoryRecord>> GetSkillCandidates(int64_t min_recall, int64_t limit) override;
  Result<std::vector<MemoryRecord>> GetMemories(const std::vector<std::string>& ids) override;
  Result<std::vector<MemoryRecord>> GetTopByQuality(const std::string& agent_id,
                                                    int64_t limit) override;
  Result<std::vector<Json>> GetVersionHistory(const std::string& id) override;
  void IncrementNotUseful(const std::string& id) override;
  void IncrementUseful(const std::string& id) override;
  // "memories": the record is decoded and inserted as by InsertMemory; "episodes": the episode
  // is appended (a new id when it has none). Any other table is an error.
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
  Status UpdateMemoryContent(const std::string& id, const std::string& content,
                             const std::string& source) override;
  Result<MergedMemory> MergeDuplicate(const std::string& id, const std::string& content) override;
  Status MarkEpisodeQueued(const std::string& episode_id) override;
  Status MarkEpisodeDistilled(const std::string& episode_id) override;
  Result<std::vector<EpisodeRecord>> QueuedEpisodes() override;
  std::vector<Status> InsertDerived(const std::string& episode_id,
                                    const std::vector<MemoryRecord>& memories) override;

 private:
  struct Entry {
    std::string id;
    std::string content;
    std::string category;
    std::string ns;
    std::string agent_id;
    std::string tier;
    double quality_score = 0;
    int64_t useful_count = 0;
    int64_t not_useful_count = 0;
    int64_t recall_count = 0;
    int64_t version = 0;
    double importance = 1.0;  // raised only by merges; search scores by cosine alone
    std::vector<Json> version_history;
    std::string source;
    bool is_deleted = false;
    std::string last_recalled_at;
    TimePoint created_at = kZeroTime;
  };
  // Everything a backup document holds, read and checked before the store is touched.
  struct Snapshot {
    std::map<std::string, Entry> memories;
    std::map<std::string, std::vector<float>> vectors;
    std::vector<EpisodeRecord> episodes;
    std::set<std::string> queued;
    std::deque<Json> audit;
  };
  static constexpr const char* kBackupFormat = "tamri-memory-store-1";
  // Deletion audit entries kept at most; the oldest go first.
  static constexpr size_t kMaxAuditEntries = 100000;
  static Result<Snapshot> ReadBackup(const std::string& path);

  // The embedding of `text`, or nothing when there is no embedder or it fails.
  std::vector<float> Embed(const std::string& text) const;
  void InsertLocked(const MemoryRecord& m, const std::vector<float>& vec);

  EmbedFunc embed_;
  const Clock& clock_;

  mutable RWLock mu_;
  std::map<std::string, Entry> memories_;  // guarded by mu_; never shrinks
  std::vector<EpisodeRecord> episodes_;    // guarded by mu_
  std::set<std::string> queued_episodes_;  // guarded by mu_; handed to distillation, not done
  std::deque<Json> audit_log_;             // guarded by mu_; oldest first, SoftDelete appends
  VectorIndex index_;                      // guarded by mu_; live entries only
  // The vectors of deleted entries are dropped from the index; nothing reads them again.
};

}  // namespace tamri::store
