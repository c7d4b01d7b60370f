#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "store/lancedb.h"
#include "store/rw_lock.h"
#include "store/vector_index.h"

struct sqlite3;

namespace tamri::store {

namespace sqlite {
class StatementCache;
class Stmt;
}  // namespace sqlite

// How SQLiteClient::Open reads the vector index.
struct SQLiteOpenOptions {
  // Reads the vector index on a thread of its own, so that Open returns as soon as the schema
  // is in place. Until the index is read, searches and the writes that change what it holds
  // (new, changed, merged and deleted memories) wait for it; everything else answers. A load
  // that fails leaves those operations failing with its error until a restore.
  bool load_index_in_background = false;
  // Applied before the index is read (see SetSearchThreads).
  std::optional<size_t> search_threads;
  // Runs on the loading thread before it reads anything (tests hold the load with it).
  std::function<void()> before_index_load;
};

// SQLiteClient keeps memories, episodes, deletion tombstones and version history in one SQLite
// database file. Every value is bound as a statement parameter; statements are prepared once and
// reused. The vectors and importances of live memories are also held in a VectorIndex, loaded at
// open (or in the background, see SQLiteOpenOptions) and kept current by every write, so Search
// scores cosine × importance in one pass over memory and reads only the rows it returns.
//
// With an embedder, a memory inserted without a vector gets one computed from its content, and a
// content change recomputes the vector (the old one stays when embedding fails). Embedding runs
// outside the store's lock.
class SQLiteClient : public LanceDB {
 public:
  static constexpr const char* kDefaultPath = "/var/lib/tamri/data/orvelandrix.db";
  static constexpr const char* kBackendLabel = "sqlite3 (local file)";

  // Opens (creating when missing) the database at `path` (empty: kDefaultPath), applies the
  // pragmas and the schema and loads the live vectors. Errors: "sqlite open: <message>",
  // "migrate: sqlite: <message>", and at open or from the operations that wait for a load in
  // the background, "load vectors: <message>".
  static Result<std::unique_ptr<SQLiteClient>> Open(const std::string& path,
                                                    const Clock& clock = SystemClock::Get(),
                                                    EmbedFunc embed = nullptr,
                                                    SQLiteOpenOptions options = {});
  ~SQLiteClient() override;

  // Closes the connection once; later calls do nothing, later operations fail.
  void Close();
  const std::string& path() const { return path_; }
  // Writes the vector index beside the database ("<path>.index") and stamps the database with
  // it, so that the next open reads that file instead of every row's vector. Meant for a clean
  // stop. Every later write to an indexed column (id, namespace, vector, importance, deletion),
  // from any program, logs the row's id; the next open reads the file and then the logged rows,
  // and keeps both for the open after it, so a crash costs only the rows changed since. While
  // the index is still being read in the background, the load is cancelled and nothing is
  // written: "snapshot: the index was still being read".
  Status SaveIndexSnapshot() override;
  // Writes the same snapshot from a child process while this one goes on serving; an open that
  // read every row of a large store starts one. Close, RestoreFrom and SaveIndexSnapshot stop
  // it. WaitSnapshotInBackground waits until it is stamped or has failed.
  void StartSnapshotInBackground();
  void WaitSnapshotInBackground();
  // Bytes held by the in-memory vector index.
  size_t IndexMemoryBytes() const;
  // Threads that scan a large namespace in one search (0: one per core; never more than cores).
  void SetSearchThreads(size_t threads);

  // Copies the database to `path` with SQLite's online backup, read through a read-only
  // connection of its own so that writers are not held up.
  Status Backup(const std::string& path) override;
  // quick_check and the four tables.
  Status VerifyBackup(const std::string& path) override;
  // The backup API into the live connection, then the vector index is loaded again.
  Status RestoreFrom(const std::string& path) override;
  // From the vector index: each id's exact search score against `query` (cosine × importance),
  // or nullopt for an id that is not a live memory.
  std::vector<std::optional<double>> Scores(std::span<const float> query,
                                            const std::vector<std::string>& ids);
  // From the vector index: the vectors of live memories.
  Result<std::vector<std::vector<float>>> StoredVectors(
      const std::vector<std::string>& ids) override;
  Result<std::vector<Json>> GetAuditLog(int64_t limit) override;
  Result<std::vector<Json>> GetCandidatesForForgetting() override;
  // Read in the same pages as the forgetting listing, without building maps.
  Result<std::vector<CandidateRecord>> GetConsolidationCandidates() override;
  Result<std::vector<ForgetRecord>> GetForgettingRecords() override;
  Result<std::vector<MemoryRecord>> GetSkillCandidates(int64_t min_recall, int64_t limit) override;
  Result<std::vector<MemoryRecord>> GetMemories(const std::vector<std::string>& ids) override;
  // Runs `sql`, a read of memory rows by id in the form StepRowsOfIds takes, on the main
  // connection. Its page cache stays warm: the connection makes every write itself, where
  // another connection's cache is dropped whole at its first read after any write.
  Status ReadRowsOfIds(const std::string& sql, const std::vector<std::string>& ids,
                       const std::function<void(size_t, const sqlite::Stmt&)>& row);
  Result<std::vector<MemoryRecord>> GetTopByQuality(const std::string& agent_id,
                                                    int64_t limit) override;
  Result<std::vector<Json>> GetVersionHistory(const std::string& id) override;
  void IncrementNotUseful(const std::string& id) override;
  void IncrementUseful(const std::string& id) override;
  // "memories": the record is decoded and inserted as by InsertMemory; "episodes": one episode
  // row (a new id and time now when absent). Any other table is an error.
  Status Insert(const std::string& table, const Json& record) override;
  Result<std::string> InsertQueuedEpisode(const std::string& agent_id, const std::string& ns,
                                          const std::string& content,
                                          const std::string& category) override;
  Result<std::string> InsertEpisode(const std::string& agent_id, const std::string& ns,
                                    const std::string& content,
                                    const std::string& category) override;
  Status InsertMemory(const MemoryRecord& m) override;
  // The ids Search would return, best first, from the vector index alone (live rows, within
  // `ns` when it is not empty): for a caller that reads the rows on a connection of its own.
  Result<std::vector<std::string>> SearchIds(std::span<const float> query, int64_t top_k,
                                             const std::string& ns) const;
  Result<std::vector<MemoryRecord>> Search(const std::string& table,
                                           const std::vector<float>& query, int64_t top_k,
                                           const std::string& ns) override;
  Status SoftDelete(const std::string& id, const std::string& reason) override;
  Result<Json> Stats() override;
  Status Update(const std::string& table, const std::string& id, const Json& fields) override;
  // All counts in one transaction under one lock.
  Status RecordRecalls(const std::vector<std::string>& ids, const std::string& recalled_at,
                       const std::string& freshness) override;
  Status UpdateMemoryContent(const std::string& id, const std::string& content,
                             const std::string& source) override;
  // The same with the new content's vector given (empty: the stored vector stays).
  Status UpdateMemoryContent(const std::string& id, const std::string& content,
                             const std::string& source, const std::vector<float>& vec);
  // One statement: the stored version and importance are raised where they lie.
  Result<MergedMemory> MergeDuplicate(const std::string& id, const std::string& content) override;
  // The same with the new content's vector given (empty: the stored vector stays).
  Result<MergedMemory> MergeDuplicate(const std::string& id, const std::string& content,
                                      const std::vector<float>& vec);
  // Writes each key of `fields` as the column of that name, with its value as it is (no counter
  // rules), and the update time; what Update does for maps without a counter key.
  Status SetColumns(const std::string& id, const Json& fields);
  Status MarkEpisodeQueued(const std::string& episode_id) override;
  Status MarkEpisodeDistilled(const std::string& episode_id) override;
  Result<std::vector<EpisodeRecord>> QueuedEpisodes() override;
  // One transaction: the memories, and the episode's state with their ids in distilled_to.
  std::vector<Status> InsertDerived(const std::string& episode_id,
                                    const std::vector<MemoryRecord>& memories) override;

 private:
  SQLiteClient(sqlite3* db, std::string path, const Clock& clock, EmbedFunc embed);

  Result<sqlite::Stmt> Prepare(const std::string& sql);
  // The live, non-core memories, oldest activity first (max(last_recalled_at, created_at); equal
  // keys in rowid order): `page_sql` selects `cols` columns, then rowid and that key, for one
  // page after a rowid; `read` turns a row into a Row. Pages are read one at a time on the
  // listing connection (or under mu_ on the main one).
  template <class Row, class Read>
  Result<std::vector<Row>> ReadOldestFirst(const std::string& page_sql, int cols, Read read);
  // Runs one statement with text/integer parameters; errors as the statement runners give them.
  Status Run(const std::string& sql, std::initializer_list<Json> args);
  // The index from the stamped snapshot when there is one, otherwise from the rows. Takes the
  // locks it needs; the rows are read on a read-only connection of its own, so that only
  // index_mu_ is held while they are.
  Status OpenIndex();
  // Reads every live row into the index through `stmts`, whose connection the caller holds.
  Status LoadIndexLocked(sqlite::StatementCache& stmts);
  Status LoadIndexOnOwnConnection();
  // Waits until the index is read; the load's error when it failed or was cancelled.
  Status AwaitIndex() const;
  // Cancels a load in the background and waits for its thread.
  void StopIndexLoad();
  // Reads the rows logged since the snapshot into the index; the number of rows.
  Result<size_t> ReplayChangesLocked();
  // The rowid of the last logged change (0 when none).
  Result<int64_t> LastChangeLocked();
  // Stamps the database with a written snapshot and drops the changes it holds.
  Status StampSnapshotLocked(const std::string& stamp, int64_t last_change);
  void StartSnapshotLocked();
  void StopSnapshotInBackground();
  void SnapshotInChild();
  // Stores an episode created now with `sql` (one of the episode inserts) and returns its id.
  Result<std::string> InsertEpisodeAs(const std::string& sql, const std::string& agent_id,
                                      const std::string& ns, const std::string& content,
                                      const std::string& category);
  // Inserts one row and its index entry.
  Status InsertLocked(const MemoryRecord& m, const std::vector<float>& vec, const std::string& now);
  // Re-reads one row's namespace, vector, importance and deletion flag into the index.
  void ReloadRowLocked(const std::string& id);
  std::vector<float> Embed(const std::string& text) const;
  std::string NowText() const;
  int64_t CountLocked(const char* sql);

  const Clock& clock_;
  EmbedFunc embed_;
  const std::string path_;
  std::string file_;            // the database file; empty for a database without one
  std::string snapshot_path_;   // empty for a database without a file
  // The load of the index in the background. Nothing takes another lock while holding load_mu_.
  mutable std::mutex load_mu_;
  mutable std::condition_variable load_cv_;
  bool index_loading_ = false;  // guarded by load_mu_
  Status index_status_;         // guarded by load_mu_: why the index could not be read
  std::jthread loader_;         // guarded by load_mu_
  std::atomic<bool> load_cancelled_{false};
  std::jthread spent_remover_;  // removes the snapshot read at open; joined under mu_
  // The background snapshot: the thread that forks the writing child and stamps its file.
  // Taken after mu_ when both are held.
  std::mutex saver_state_mu_;
  std::jthread saver_;            // guarded by saver_state_mu_
  pid_t saver_child_ = -1;        // guarded by saver_state_mu_
  bool saver_cancelled_ = false;  // guarded by saver_state_mu_

  // Shared for reads, exclusive for writes and Close. Readers may use the connection at the same
  // time (it runs in serialized mode); each checks out its own prepared statements.
  mutable RWLock mu_;
  sqlite3* db_;                                    // guarded by mu_; null once closed
  std::unique_ptr<sqlite::StatementCache> stmts_;  // guarded by mu_
  // The index has a lock of its own so that a search's scan holds only index_mu_: writes that
  // touch rows but not vectors (recall counts, feedback, episodes) do not wait for scans, and
  // scans do not queue behind them. When both are held, mu_ is taken first; nothing waits for
  // mu_ while holding index_mu_.
  mutable RWLock index_mu_;
  VectorIndex index_;  // guarded by index_mu_: live rows only
  // A read-only connection of its own for the listings that page through every row (forgetting
  // and consolidation candidates): in WAL mode it reads a snapshot per statement, so a listing
  // neither holds mu_ nor shares the main connection's mutex with writes. Null when the database
  // has no file a second connection could open; the listings then use the main connection under
  // mu_. Shared by a listing page, exclusive for Close and RestoreFrom, taken before mu_.
  mutable RWLock list_mu_;
  sqlite3* list_db_ = nullptr;                          // guarded by list_mu_
  std::unique_ptr<sqlite::StatementCache> list_stmts_;  // guarded by list_mu_
};

}  // namespace tamri::store
