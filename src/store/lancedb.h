#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "store/records.h"

namespace tamri::store {

// One record of GetCandidatesForForgetting as a ForgetRecord. Lenient, as the maps come from
// several stores: a time that is missing, not a string or not RFC 3339 is kZeroTime; a count may
// be an integer, a real (truncated, and clamped to int64 as SQLite does) or a decimal string,
// anything else counts 0; a text field that is not a string is empty.
ForgetRecord ForgetRecordFromJSON(const Json& record);

// LanceDB is the memory store interface every backend implements (in-memory, SQLite, vector
// sidecar). The `table` argument is "memories" at every call site. Implementations are shared by
// many request handlers and background tasks at once and guard their own state.
class LanceDB {
 public:
  virtual ~LanceDB() = default;

  // Writes a copy of the store to the file `path` (created 0600).
  virtual Status Backup(const std::string& path) = 0;
  // Checks a copy written by Backup without touching the store: it reads whole and has what the
  // store needs.
  virtual Status VerifyBackup(const std::string&) {
    return Status::Error("restore: this store cannot restore a backup");
  }
  // Replaces everything the store holds (memories with their vectors, episodes, versions, the
  // deletion audit) with the copy at `path`, under the store's exclusive lock; on failure the
  // store keeps what it had.
  virtual Status RestoreFrom(const std::string&) {
    return Status::Error("restore: this store cannot restore a backup");
  }
  // At a clean stop: writes out what the next open would otherwise rebuild from every row.
  // Stores with nothing of the kind do nothing.
  virtual Status SaveIndexSnapshot() { return Status::OK(); }
  // The stored vectors of `ids`, in order: empty for unknown or deleted ids, and for every id in
  // a store that keeps no vectors of its own.
  virtual Result<std::vector<std::vector<float>>> StoredVectors(
      const std::vector<std::string>& ids) {
    return std::vector<std::vector<float>>(ids.size());
  }
  // The deletion audit, newest first, at most `limit` entries: "id", "original_id", "reason",
  // "deleted_at".
  virtual Result<std::vector<Json>> GetAuditLog(int64_t limit) = 0;
  // Non-deleted memories whose tier is not "core", as maps.
  virtual Result<std::vector<Json>> GetCandidatesForForgetting() = 0;
  // The same memories in the same order as plain records, for the consolidation passes, with
  // their category and creation time. Records without an id or content are left out. The default
  // joins that listing with the memories Search lists; a store that can read them directly should.
  virtual Result<std::vector<CandidateRecord>> GetConsolidationCandidates();
  // The same memories in the same order as plain records, for the forgetting pass. The default
  // reads them from that listing (ForgetRecordFromJSON); a store that can read them directly
  // should.
  virtual Result<std::vector<ForgetRecord>> GetForgettingRecords();
  // Non-deleted, non-core memories recalled at least `min_recall` times with quality >= 0.7,
  // most recalled first, then by quality, at most `limit`.
  virtual Result<std::vector<MemoryRecord>> GetSkillCandidates(int64_t min_recall,
                                                               int64_t limit) = 0;
  // The live memories among `ids`, in the order of `ids`; unknown and deleted ids are left out.
  // Each carries its stored fields except the vector and the version history.
  virtual Result<std::vector<MemoryRecord>> GetMemories(const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<MemoryRecord>> GetTopByQuality(const std::string& agent_id,
                                                            int64_t limit) = 0;
  // Version history as maps ("version", "content", "source", "reason", "timestamp").
  virtual Result<std::vector<Json>> GetVersionHistory(const std::string& id) = 0;
  virtual void IncrementNotUseful(const std::string& id) = 0;
  virtual void IncrementUseful(const std::string& id) = 0;
  virtual Status Insert(const std::string& table, const Json& record) = 0;
  // Stores an episode "ep_<nanos>" created now and returns its id.
  virtual Result<std::string> InsertEpisode(const std::string& agent_id, const std::string& ns,
                                            const std::string& content,
                                            const std::string& category) = 0;
  virtual Status InsertMemory(const MemoryRecord& m) = 0;
  // At most `top_k` non-deleted memories, best first; a non-empty `ns` filter keeps only that
  // namespace. Each carries id, content, category and, where the store keeps them, namespace,
  // importance and creation time.
  virtual Result<std::vector<MemoryRecord>> Search(const std::string& table,
                                                   const std::vector<float>& query, int64_t top_k,
                                                   const std::string& ns) = 0;
  virtual Status SoftDelete(const std::string& id, const std::string& reason) = 0;
  virtual Result<Json> Stats() = 0;
  virtual Status Update(const std::string& table, const std::string& id, const Json& fields) = 0;
  virtual Status UpdateMemoryContent(const std::string& id, const std::string& content,
                                     const std::string& source) = 0;

  // Merges a duplicate commit into the stored memory `id`: its content becomes `content` (and its
  // vector follows), its stored version rises by 1 and its stored importance by
  // kMergeImportanceStep, capped at 1, in one step, so concurrent merges each count. Returns the
  // values written. An unknown or deleted id is an error ("merge: no memory <id>").
  virtual Result<MergedMemory> MergeDuplicate(const std::string& id,
                                              const std::string& content) = 0;

  // The durable distillation queue. A commit handed to distillation is marked queued before it is
  // acknowledged; InsertDerived marks it distilled together with its memories; the engine marks
  // episodes that yielded no memory. QueuedEpisodes lists what is marked queued, oldest first,
  // so a restarted service distils exactly what it had accepted. Unknown ids are no error.
  virtual Status MarkEpisodeQueued(const std::string& episode_id) = 0;
  // InsertEpisode of an episode accepted for distillation: stored already marked queued. A store
  // that can writes both in one step; the commit path pays for one write instead of two.
  virtual Result<std::string> InsertQueuedEpisode(const std::string& agent_id,
                                                  const std::string& ns, const std::string& content,
                                                  const std::string& category) {
    auto id = InsertEpisode(agent_id, ns, content, category);
    if (!id.ok()) return id;
    if (Status s = MarkEpisodeQueued(*id); !s.ok()) return s;
    return id;
  }
  virtual Status MarkEpisodeDistilled(const std::string& episode_id) = 0;
  virtual Result<std::vector<EpisodeRecord>> QueuedEpisodes() = 0;
  // Inserts the memories distilled from one episode (as InsertMemory, derived_from kept where
  // the store keeps it) and marks the episode distilled, together: a crash leaves all of them or
  // none. One status per memory; a memory that fails is skipped and the others are kept.
  virtual std::vector<Status> InsertDerived(const std::string& episode_id,
                                            const std::vector<MemoryRecord>& memories) = 0;
  // Counts one recall of each memory: the same as Update of "memories" with "recall_count" (the
  // increment marker), "last_recalled_at" and "freshness" for every id, in order; a store may
  // write them together. The first failure is returned; the remaining ids are still counted.
  virtual Status RecordRecalls(const std::vector<std::string>& ids, const std::string& recalled_at,
                               const std::string& freshness) {
    Status first = Status::OK();
    for (const auto& id : ids) {
      Status s = Update("memories", id,
                        Json{{"recall_count", IncTextMarker()},
                             {"last_recalled_at", recalled_at},
                             {"freshness", freshness}});
      if (first.ok() && !s.ok()) first = s;
    }
    return first;
  }
};

}  // namespace tamri::store
