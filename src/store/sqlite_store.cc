#include "store/sqlite_store.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "common/crypto.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "store/sqlite_util.h"

namespace tamri::store {

namespace {

using sqlite::Stmt;

constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA busy_timeout=5000",
    "PRAGMA cache_size=-20000",
};

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS memories ("
    "id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, namespace TEXT NOT NULL DEFAULT '', "
    "content TEXT NOT NULL, category TEXT NOT NULL DEFAULT 'general', vector BLOB, "
    "tier TEXT NOT NULL DEFAULT 'normal', importance REAL DEFAULT 1.0, "
    "quality_score REAL DEFAULT 0.0, recall_count INTEGER DEFAULT 0, "
    "useful_count INTEGER DEFAULT 0, not_useful_count INTEGER DEFAULT 0, "
    "freshness TEXT DEFAULT 'fresh', version INTEGER DEFAULT 1, "
    "version_history TEXT DEFAULT '[]', source TEXT DEFAULT '', volatile_flag INTEGER DEFAULT 0, "
    "is_deleted INTEGER DEFAULT 0, depends_on TEXT DEFAULT '[]', derived_from TEXT DEFAULT '', "
    "last_recalled_at TEXT DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS episodes ("
    "id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, namespace TEXT NOT NULL DEFAULT '', "
    "content TEXT NOT NULL, category TEXT NOT NULL DEFAULT 'general', "
    "distilled_to TEXT DEFAULT '', distill_status TEXT DEFAULT 'pending', "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tombstones ("
    "id TEXT PRIMARY KEY, original_id TEXT NOT NULL, content_snapshot TEXT DEFAULT '', "
    "namespace TEXT DEFAULT '', reason TEXT NOT NULL DEFAULT '', merged_into TEXT DEFAULT '', "
    "deleted_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS version_history ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, memory_id TEXT NOT NULL, version INTEGER NOT NULL, "
    "content TEXT NOT NULL, source TEXT DEFAULT '', reason TEXT DEFAULT '', "
    "timestamp TEXT NOT NULL, FOREIGN KEY (memory_id) REFERENCES memories(id))",
    "CREATE INDEX IF NOT EXISTS idx_memories_agent ON memories(agent_id)",
    "CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace)",
    "CREATE INDEX IF NOT EXISTS idx_memories_deleted ON memories(is_deleted)",
    // The columns a search hit or a listing shows (and whether the row is live), so reading them
    // never walks the overflow pages of the vector blob that sits between them in the row.
    "CREATE INDEX IF NOT EXISTS idx_memories_shown "
    "ON memories(id, namespace, content, category, created_at, importance, quality_score, "
    "is_deleted)",
    // The stamp of the index snapshot beside the database, and the ids of the rows whose indexed
    // columns (id, namespace, vector, importance, deletion) changed since it was taken. Triggers
    // log every such change while there is a stamp, from this service or any other program, so
    // an open reads the snapshot and then only the rows logged since.
    "CREATE TABLE IF NOT EXISTS index_snapshot (stamp TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS index_snapshot_changes (id TEXT NOT NULL)",
    // Older databases had triggers that removed the stamp at any change instead.
    "DROP TRIGGER IF EXISTS index_snapshot_on_insert",
    "DROP TRIGGER IF EXISTS index_snapshot_on_delete",
    "DROP TRIGGER IF EXISTS index_snapshot_on_update",
    "CREATE TRIGGER IF NOT EXISTS index_changes_on_insert AFTER INSERT ON memories "
    "WHEN EXISTS (SELECT 1 FROM index_snapshot) "
    "BEGIN INSERT INTO index_snapshot_changes(id) VALUES (NEW.id); END",
    "CREATE TRIGGER IF NOT EXISTS index_changes_on_delete AFTER DELETE ON memories "
    "WHEN EXISTS (SELECT 1 FROM index_snapshot) "
    "BEGIN INSERT INTO index_snapshot_changes(id) VALUES (OLD.id); END",
    "CREATE TRIGGER IF NOT EXISTS index_changes_on_update "
    "AFTER UPDATE OF id, namespace, vector, importance, is_deleted ON memories "
    "WHEN EXISTS (SELECT 1 FROM index_snapshot) "
    "BEGIN INSERT INTO index_snapshot_changes(id) SELECT OLD.id UNION SELECT NEW.id; END",
    "CREATE INDEX IF NOT EXISTS idx_episodes_agent ON episodes(agent_id)",
    "CREATE INDEX IF NOT EXISTS idx_version_history_mem ON version_history(memory_id)",
};

// Columns added after the first schema: a database made before them gets them at open.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* declaration;
};
constexpr AddedColumn kAddedColumns[] = {
    {"episodes", "distilled_to", "TEXT DEFAULT ''"},
    {"episodes", "distill_status", "TEXT DEFAULT 'pending'"},
    {"memories", "derived_from", "TEXT DEFAULT ''"},
};
// Episodes still to be distilled, found at start-up without reading the whole table.
constexpr const char* kQueuedIndex =
    "CREATE INDEX IF NOT EXISTS idx_episodes_queued ON episodes(created_at) "
    "WHERE distill_status='queued'";

// The columns of the memories table: the only identifiers an Update field map can name.
constexpr std::array<const char*, 23> kColumns = {
    "id",           "agent_id",      "namespace",
    "content",      "category",      "vector",
    "tier",         "importance",    "quality_score",
    "recall_count", "useful_count",  "not_useful_count",
    "freshness",    "version",       "version_history",
    "source",       "volatile_flag", "is_deleted",
    "depends_on",   "derived_from",  "last_recalled_at",
    "created_at",   "updated_at",
};

const std::string kInsertEpisode =
    "INSERT INTO episodes(id,agent_id,namespace,content,category,created_at) "
    "VALUES(?,?,?,?,?,?)";
const std::string kInsertQueuedEpisode =
    "INSERT INTO episodes(id,agent_id,namespace,content,category,created_at,distill_status) "
    "VALUES(?,?,?,?,?,?,'queued')";
const std::string kInsertMemory =
    "INSERT INTO memories(id,agent_id,namespace,content,category,vector,tier,importance,"
    "quality_score,source,depends_on,derived_from,version,created_at,updated_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,1,?,?)";
// The rows of a search's hits, read in one statement (one read transaction, one lock round trip)
// from a JSON array of ids; the caller puts them back in the hits' order.
const std::string kSearchRows =
    "SELECT id,namespace,content,category,created_at,importance,quality_score FROM memories "
    "INDEXED BY idx_memories_shown WHERE id IN (SELECT value FROM json_each(?)) AND is_deleted=0";
// A store that opens with at least this many rows read from the database writes an index
// snapshot in the background at once.
constexpr size_t kSnapshotAfterOpenRows = 50000;
// Rows per statement when a search reads its hits.
constexpr size_t kRowsPerRead = 512;
const std::string kLoadLive =
    "SELECT id,namespace,vector,importance FROM memories WHERE is_deleted=0";
// The rows of each namespace, then the deleted ones: both read indexes only, where counting the
// live rows directly reads every row (a second at a million rows). Used to reserve room, so a
// deletion mark other than 1, written from outside, only makes the room larger.
const std::string kCountByNamespace = "SELECT namespace, COUNT(*) FROM memories GROUP BY namespace";
const std::string kCountDeletedByNamespace =
    "SELECT namespace, COUNT(*) FROM memories WHERE is_deleted=1 GROUP BY namespace";
const std::string kSnapshotStamp = "SELECT stamp FROM index_snapshot LIMIT 1";
const std::string kForgetSnapshot = "DELETE FROM index_snapshot";
const std::string kForgetChanges = "DELETE FROM index_snapshot_changes";
const std::string kSetSnapshot = "INSERT INTO index_snapshot(stamp) VALUES(?)";
// An empty stamp names no file but makes the triggers log changes while a snapshot is written.
const std::string kLogChanges =
    "INSERT INTO index_snapshot(stamp) SELECT '' WHERE NOT EXISTS (SELECT 1 FROM index_snapshot)";
const std::string kLastChange = "SELECT COALESCE(MAX(rowid), 0) FROM index_snapshot_changes";
const std::string kChangedIds = "SELECT DISTINCT id FROM index_snapshot_changes";
const std::string kDropChangesUpTo = "DELETE FROM index_snapshot_changes WHERE rowid<=?";
const std::string kReloadRow =
    "SELECT namespace,vector,importance,is_deleted=0 FROM memories WHERE id=?";
const std::string kTopByQuality =
    "SELECT id,content,category,namespace,created_at FROM memories WHERE is_deleted=0 "
    "ORDER BY quality_score DESC LIMIT ?";
const std::string kSoftDelete = "UPDATE memories SET is_deleted=1, updated_at=? WHERE id=?";
const std::string kInsertTombstone =
    "INSERT INTO tombstones(id,original_id,reason,deleted_at) VALUES(?,?,?,?)";
const std::string kVersionHistory =
    "SELECT version,content,source,reason,timestamp FROM version_history WHERE memory_id=? "
    "ORDER BY version DESC, id DESC";
// Every candidate, longest idle first (idle since the later of the last recall and creation).
// Forgetting candidates are read in rowid order, a page at a time, and put in order afterwards
// (the last column is the ordering key), so that reading every row of a large store never holds
// the connection for long.
const std::string kForgettingPage =
    "SELECT id, content, namespace, last_recalled_at, recall_count, tier, importance, created_at, "
    "rowid, max(last_recalled_at, created_at) FROM memories "
    "WHERE is_deleted=0 AND tier!='core' AND rowid > ? ORDER BY rowid LIMIT ?";
// The same memories for the consolidation passes.
const std::string kConsolidationPage =
    "SELECT id, namespace, content, category, created_at, "
    "rowid, max(last_recalled_at, created_at) FROM memories "
    "WHERE is_deleted=0 AND tier!='core' AND rowid > ? ORDER BY rowid LIMIT ?";
// Rows per page of those listings. Reading a row walks its vector's overflow pages (the tier and
// last recall time sit after the vector); small pages keep a Close, a restore, or (without the
// listing connection) a write from waiting long behind one.
constexpr int64_t kListingPageRows = 256;
const std::string kSkillCandidates =
    "SELECT id, agent_id, namespace, content, category, recall_count, quality_score, importance, "
    "tier, last_recalled_at, created_at, updated_at FROM memories "
    "WHERE is_deleted = 0 AND tier != 'core' AND recall_count >= ? AND quality_score >= 0.7 "
    "ORDER BY recall_count DESC, quality_score DESC LIMIT ?";
// Live memories by id (GetMemories).
const std::string kRowsByID =
    "SELECT id,agent_id,namespace,content,category,tier,importance,quality_score,"
    "recall_count,useful_count,not_useful_count,version,source,freshness,last_recalled_at,"
    "created_at,updated_at FROM memories "
    "WHERE is_deleted=0 AND id IN (SELECT value FROM json_each(?))";
const std::string kAuditLog =
    "SELECT id,original_id,reason,deleted_at FROM tombstones "
    "ORDER BY deleted_at DESC, id DESC LIMIT ?";
const std::string kIncUseful =
    "UPDATE memories SET useful_count=useful_count+1, recall_count=recall_count+1, "
    "updated_at=? WHERE id=?";
const std::string kIncNotUseful =
    "UPDATE memories SET not_useful_count=not_useful_count+1, updated_at=? WHERE id=?";
const std::string kIncUsefulOnly =
    "UPDATE memories SET useful_count=useful_count+1, updated_at=? WHERE id=?";
const std::string kIncRecall =
    "UPDATE memories SET recall_count=recall_count+1, updated_at=? WHERE id=?";
const std::string kIncRecallWithTime =
    "UPDATE memories SET recall_count=recall_count+1, last_recalled_at=?, updated_at=? "
    "WHERE id=?";
const std::string kIncRecallWithFreshness =
    "UPDATE memories SET recall_count=recall_count+1, freshness=?, updated_at=? WHERE id=?";
const std::string kIncRecallWithBoth =
    "UPDATE memories SET recall_count=recall_count+1, last_recalled_at=?, freshness=?, "
    "updated_at=? WHERE id=?";
const std::string kCurrentVersion = "SELECT version FROM memories WHERE id=?";
const std::string kInsertVersion =
    "INSERT INTO version_history(memory_id,version,content,source,reason,timestamp) "
    "VALUES(?,?,?,?,?,?)";
const std::string kUpdateContent =
    "UPDATE memories SET content=?, source=?, version=?, updated_at=? WHERE id=?";
const std::string kUpdateContentAndVector =
    "UPDATE memories SET content=?, source=?, version=?, updated_at=?, vector=? WHERE id=?";
const std::string kSetVector = "UPDATE memories SET vector=? WHERE id=?";
// An importance of 0 or less counts as 1 in search, so a merge leaves it at the cap.
const std::string kMergeDuplicate =
    "UPDATE memories SET content=?, vector=COALESCE(?, vector), version=COALESCE(version,0)+1, "
    "importance=CASE WHEN importance IS NULL OR importance<=0 THEN 1.0 "
    "ELSE MIN(1.0, importance+?) END, updated_at=? WHERE id=? AND is_deleted=0 "
    "RETURNING version, importance";
// Episode distillation states: 'pending' (the default: never handed to distillation), 'queued'
// (accepted, not yet distilled), 'distilled'.
const std::string kMarkQueued =
    "UPDATE episodes SET distill_status='queued' WHERE id=? AND distill_status='pending'";
const std::string kMarkDistilled = "UPDATE episodes SET distill_status='distilled' WHERE id=?";
const std::string kMarkDistilledTo =
    "UPDATE episodes SET distill_status='distilled', distilled_to=? WHERE id=?";
const std::string kQueuedEpisodes =
    "SELECT id,agent_id,namespace,content,category,created_at FROM episodes "
    "WHERE distill_status='queued' ORDER BY created_at, id";

bool IsPlainName(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A stored time text; the zero time when it does not parse.
TimePoint ParseStoredTime(const std::string& s) {
  auto t = ParseRFC3339(s);
  return t ? *t : kZeroTime;
}

// One row of a bulk load, as read from the database.
struct LoadedRow {
  std::string id, ns;
  std::vector<float> vec;
  double weight = 0;
};

// Hands rows from one reading thread to one placing thread in batches, with a few batches in
// flight and their buffers reused, so neither side allocates per row once the first batches
// exist. A side that would wait for the other does `idle` meanwhile, one short piece of work per
// call, until it returns false.
class RowBatches {
 public:
  explicit RowBatches(std::function<bool()> idle) : idle_(std::move(idle)) {}
  // On the reading thread: `next` fills a row and returns true, returns false at the end, or an
  // error, which ends the load.
  Status Fill(const std::function<Result<bool>(LoadedRow&)>& next) {
    Status status;
    for (bool more = true; more;) {
      std::vector<LoadedRow> batch = TakeFree();
      batch.resize(kRows);
      size_t n = 0;
      while (n < kRows) {
        auto r = next(batch[n]);
        if (!r.ok()) status = r.status();
        if (!r.ok() || !*r) {
          more = false;
          break;
        }
        ++n;
      }
      batch.resize(n);
      Put(std::move(batch), !more);
    }
    return status;
  }
  // On the placing thread: `place` sees every row in order until the reader ends.
  void Drain(const std::function<void(const LoadedRow&)>& place) {
    for (;;) {
      std::unique_lock lock(mu_);
      WaitUntil(lock, [&] { return !full_.empty() || ended_; });
      if (full_.empty()) return;
      std::vector<LoadedRow> batch = std::move(full_.front());
      full_.pop_front();
      lock.unlock();
      for (const LoadedRow& row : batch) place(row);
      lock.lock();
      free_.push_back(std::move(batch));
      cv_.notify_all();
    }
  }

 private:
  static constexpr size_t kRows = 256, kInFlight = 4;
  std::vector<LoadedRow> TakeFree() {
    std::unique_lock lock(mu_);
    WaitUntil(lock, [&] { return full_.size() < kInFlight; });
    if (free_.empty()) return {};
    std::vector<LoadedRow> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::vector<LoadedRow> batch, bool last) {
    std::lock_guard lock(mu_);
    if (!batch.empty()) full_.push_back(std::move(batch));
    ended_ = last;
    cv_.notify_all();
  }
  template <class Ready>
  void WaitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready() && idle_left_) {
      lock.unlock();
      const bool more = idle_();
      lock.lock();
      idle_left_ = idle_left_ && more;
    }
    cv_.wait(lock, ready);
  }
  std::function<bool()> idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<LoadedRow>> full_, free_;
  bool ended_ = false;
  bool idle_left_ = true;  // guarded by mu_
};

// The search weight of a stored importance: 0 or less, NULL or not a number counts as 1.
double WeightOf(const Stmt& s, int col) {
  const int t = s.Type(col);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return 1.0;
  const double v = s.Double(col);
  return v <= 0 ? 1.0 : v;
}

// "SELECT COUNT(*)"-style integer limit, with 10 for 0 or less.
int64_t LimitOr10(int64_t limit) { return limit <= 0 ? 10 : limit; }

int32_t ClampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

const Status kClosed = Status::Error("sqlite: database is closed");

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adds the columns of kAddedColumns that an older database lacks.
Status AddMissingColumns(sqlite3* db) {
  for (const auto& c : kAddedColumns) {
    sqlite3_stmt* st = nullptr;
    const std::string info = std::string("PRAGMA table_info(") + c.table + ")";
    if (sqlite3_prepare_v2(db, info.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return Status::Error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
    bool present = false;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(st, 1);
      if (name && std::string_view(reinterpret_cast<const char*>(name)) == c.column) {
        present = true;
      }
    }
    sqlite3_finalize(st);
    if (present) continue;
    const std::string alter =
        std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.declaration;
    if (Status s = sqlite::Exec(db, alter.c_str()); !s.ok()) return s;
  }
  return sqlite::Exec(db, kQueuedIndex);
}

// The tables, indexes and triggers, and the columns an older database lacks.
Status ApplySchema(sqlite3* db) {
  for (const char* stmt : kSchema) {
    if (Status s = sqlite::Exec(db, stmt); !s.ok()) return s;
  }
  return AddMissingColumns(db);
}

}  // namespace

SQLiteClient::SQLiteClient(sqlite3* db, std::string path, const Clock& clock, EmbedFunc embed)
    : clock_(clock),
      embed_(std::move(embed)),
      path_(std::move(path)),
      db_(db),
      stmts_(std::make_unique<sqlite::StatementCache>(db)),
      index_(kVectorDim) {}

SQLiteClient::~SQLiteClient() { Close(); }

Result<std::unique_ptr<SQLiteClient>> SQLiteClient::Open(const std::string& path,
                                                         const Clock& clock, EmbedFunc embed,
                                                         SQLiteOpenOptions options) {
  const std::string p = path.empty() ? kDefaultPath : path;
  sqlite3* db = nullptr;
  // Serialized mode: readers share the one connection from several threads.
  int rc = sqlite3_open_v2(
      p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Status::Error("sqlite open: " + msg);
  }
  if (sqlite3_db_readonly(db, "main") == 1) {
    // A write-protected file opens read-only; every write would then fail.
    sqlite3_close(db);
    return Status::Error("sqlite open: attempt to write a readonly database");
  }
  for (const char* pragma : kPragmas) (void)sqlite::Exec(db, pragma);
  if (Status s = ApplySchema(db); !s.ok()) {
    sqlite3_close(db);
    return s.Wrap("migrate");
  }
  std::unique_ptr<SQLiteClient> client(new SQLiteClient(db, p, clock, std::move(embed)));
  // A database with a file (not one in memory) gets the listing connection and a snapshot.
  if (const char* file = sqlite3_db_filename(db, "main"); file != nullptr && *file != '\0') {
    client->file_ = file;
    client->snapshot_path_ = client->file_ + ".index";
    sqlite3* list = nullptr;
    if (sqlite3_open_v2(file, &list, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(list, 5000);
      client->list_db_ = list;
      client->list_stmts_ = std::make_unique<sqlite::StatementCache>(list);
    } else {
      sqlite3_close(list);  // the listings share the main connection
    }
  }
  if (options.search_threads) client->index_.SetScanThreads(*options.search_threads);
  if (!options.load_index_in_background) {
    if (Status s = client->OpenIndex(); !s.ok()) return s.Wrap("load vectors");
    return client;
  }
  client->index_loading_ = true;
  client->loader_ = std::jthread([c = client.get(), before = std::move(options.before_index_load)] {
    if (before) before();
    Status s = c->OpenIndex();
    if (!s.ok()) Logf("[store] 向量索引未能载入: {}", s.message());
    {
      std::lock_guard lock(c->load_mu_);
      c->index_loading_ = false;
      if (!s.ok()) c->index_status_ = s.Wrap("load vectors");
    }
    c->load_cv_.notify_all();
  });
  return client;
}

Status SQLiteClient::AwaitIndex() const {
  std::unique_lock lock(load_mu_);
  load_cv_.wait(lock, [&] { return !index_loading_; });
  return index_status_;
}

void SQLiteClient::StopIndexLoad() {
  load_cancelled_ = true;
  std::jthread loader;
  {
    std::lock_guard lock(load_mu_);
    loader = std::move(loader_);
  }
  if (loader.joinable()) loader.join();
  load_cancelled_ = false;  // a restore may read the rows again
}

Status SQLiteClient::OpenIndex() {
  if (snapshot_path_.empty()) {
    std::unique_lock lock(mu_);
    return LoadIndexLocked(*stmts_);
  }
  std::string stamp;
  {
    std::shared_lock lock(mu_);
    auto st = Prepare(kSnapshotStamp);
    if (!st.ok()) return st.status();
    if (st->Step() == SQLITE_ROW) stamp = st->Text(0);
  }
  // What a killed process may have left (a spent file not yet removed, a snapshot not finished
  // writing) is removed on a thread of its own: dropping gigabytes of pages blocks for seconds.
  const std::string spent = snapshot_path_ + ".spent", unfinished = snapshot_path_ + ".tmp";
  auto remove_leftovers = [&] {
    if (::access(spent.c_str(), F_OK) == 0 || ::access(unfinished.c_str(), F_OK) == 0) {
      spent_remover_ = std::jthread([spent, unfinished] {
        (void)::unlink(spent.c_str());
        (void)::unlink(unfinished.c_str());
      });
    }
  };
  if (!stamp.empty()) {
    const auto start = std::chrono::steady_clock::now();
    Status s;
    {
      std::unique_lock index_lock(index_mu_);
      s = index_.Load(snapshot_path_, stamp);
    }
    // A stop meanwhile leaves the file and its log as they are.
    if (load_cancelled_) return Status::Error("cancelled");
    size_t changed = 0;
    std::unique_lock lock(mu_);
    if (s.ok()) {
      auto replayed = ReplayChangesLocked();
      if (replayed.ok()) {
        changed = *replayed;
      } else {
        s = replayed.status();
      }
    }
    if (s.ok()) {
      // The file and its stamp stay: the rows changed from here on are logged against them.
      Logf("[store] 向量索引从快照载入: {} 条, 其后改动 {} 条, {:.2f} s", index_.size(), changed,
           SecondsSince(start));
      remove_leftovers();
      return Status::OK();
    }
    Logf("[store] 索引快照未采用，从数据库重新加载向量: {}", s.message());
  }
  {
    // No usable snapshot: it and its log are dropped, the file renamed aside and removed with
    // the leftovers.
    std::unique_lock lock(mu_);
    if (Status s = Run(kForgetSnapshot, {}); !s.ok()) return s;
    if (Status s = Run(kForgetChanges, {}); !s.ok()) return s;
    (void)::rename(snapshot_path_.c_str(), spent.c_str());
    remove_leftovers();
  }
  if (Status s = LoadIndexOnOwnConnection(); !s.ok()) return s;
  // A large store writes a snapshot at once, so that a crash from here on does not read every
  // row again at the next open.
  std::unique_lock lock(mu_);
  std::shared_lock index_lock(index_mu_);
  if (index_.size() >= kSnapshotAfterOpenRows) StartSnapshotLocked();
  return Status::OK();
}

Status SQLiteClient::LoadIndexOnOwnConnection() {
  // Used by one thread at a time: the counts and the end on this one, the rows on the reader.
  auto opened = sqlite::OpenReadOnly(file_, SQLITE_OPEN_NOMUTEX);
  if (!opened.ok()) return opened.status().Wrap("sqlite open");
  sqlite3* db = *opened;
  sqlite3_busy_timeout(db, 5000);
  Status s;
  {
    sqlite::StatementCache stmts(db);
    // One read transaction: the counts and the rows are of the same moment.
    s = sqlite::Exec(db, "BEGIN");
    if (s.ok()) s = LoadIndexLocked(stmts);
    (void)sqlite::Exec(db, "COMMIT");
  }
  sqlite3_close(db);
  return s;
}

Result<size_t> SQLiteClient::ReplayChangesLocked() {
  std::vector<std::string> ids;
  {
    auto st = Prepare(kChangedIds);
    if (!st.ok()) return st.status();
    for (;;) {
      int rc = st->Step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return st->StepError();
      ids.push_back(st->Text(0));
    }
  }
  // Past half the rows, reading every row is the quicker way.
  if (ids.size() > 1000 && ids.size() > index_.size() / 2) {
    return Status::Error("snapshot: " + std::to_string(ids.size()) + " rows changed since");
  }
  for (const auto& id : ids) ReloadRowLocked(id);
  return ids.size();
}

Status SQLiteClient::StampSnapshotLocked(const std::string& stamp, int64_t last_change) {
  if (Status s = sqlite::Exec(db_, "BEGIN IMMEDIATE"); !s.ok()) return s;
  Status s = Run(kForgetSnapshot, {});
  if (s.ok()) s = Run(kSetSnapshot, {stamp});
  if (s.ok()) s = Run(kDropChangesUpTo, {last_change});
  if (s.ok()) s = sqlite::Exec(db_, "COMMIT");
  if (!s.ok()) (void)sqlite::Exec(db_, "ROLLBACK");
  return s;
}

Result<int64_t> SQLiteClient::LastChangeLocked() {
  auto st = Prepare(kLastChange);
  if (!st.ok()) return st.status();
  if (st->Step() != SQLITE_ROW) return st->StepError();
  return st->Int64(0);
}

Status SQLiteClient::SaveIndexSnapshot() {
  {
    // A stop while the index is still being read: the file (and its log) or the rows it is
    // read from stay as they are for the next open.
    std::unique_lock load(load_mu_);
    if (index_loading_) {
      load.unlock();
      StopIndexLoad();
      return Status::Error("snapshot: the index was still being read");
    }
    if (!index_status_.ok()) return index_status_;
  }
  StopSnapshotInBackground();  // this one replaces it
  std::unique_lock lock(mu_);
  if (!db_) return kClosed;
  if (snapshot_path_.empty()) return Status::OK();
  // The removal of what the open found must not meet the file written now.
  if (spent_remover_.joinable()) spent_remover_.join();
  // Nothing of this service writes while the lock is held, so the index is the rows as of the
  // last logged change; what other programs change meanwhile is logged after it and kept.
  auto last_change = LastChangeLocked();
  if (!last_change.ok()) return last_change.status();
  const std::string stamp = RandomHex(16);
  const auto start = std::chrono::steady_clock::now();
  {
    std::shared_lock index_lock(index_mu_);
    if (Status s = index_.Save(snapshot_path_, stamp); !s.ok()) return s;
    Logf("[store] 向量索引快照已写入: {} 条, {:.2f} s", index_.size(), SecondsSince(start));
  }
  return StampSnapshotLocked(stamp, *last_change);
}

void SQLiteClient::StartSnapshotLocked() {
  std::lock_guard state(saver_state_mu_);
  if (saver_.joinable() || saver_cancelled_) return;
  saver_ = std::jthread([this] { SnapshotInChild(); });
}

void SQLiteClient::StartSnapshotInBackground() {
  std::unique_lock lock(mu_);
  if (db_ && !snapshot_path_.empty()) StartSnapshotLocked();
}

void SQLiteClient::WaitSnapshotInBackground() {
  std::jthread saver;
  {
    std::lock_guard state(saver_state_mu_);
    saver = std::move(saver_);
  }
  if (saver.joinable()) saver.join();
}

void SQLiteClient::StopSnapshotInBackground() {
  {
    std::lock_guard state(saver_state_mu_);
    saver_cancelled_ = true;
    if (saver_child_ > 0) ::kill(saver_child_, SIGKILL);
  }
  WaitSnapshotInBackground();
  std::lock_guard state(saver_state_mu_);
  saver_cancelled_ = false;
}

// Writes the snapshot from a child process, which sees the index as it was at the fork while
// this one goes on serving: the writes meanwhile are logged after the change noted here, so the
// stamp set once the child is done covers exactly the rows it wrote.
void SQLiteClient::SnapshotInChild() {
  if (!AwaitIndex().ok()) return;
  const std::string stamp = RandomHex(16);
  const auto start = std::chrono::steady_clock::now();
  int64_t last_change = 0;
  pid_t child = -1;
  double fork_seconds = 0;
  int fork_errno = 0;
  {
    std::unique_lock lock(mu_);
    if (!db_) return;
    if (spent_remover_.joinable()) spent_remover_.join();  // it removes "<path>.tmp"
    Status s = Run(kLogChanges, {});
    auto last = s.ok() ? LastChangeLocked() : Result<int64_t>(s);
    if (!last.ok()) {
      Logf("[store] 向量索引快照未写成: {}", last.status().message());
      return;
    }
    last_change = *last;
    std::lock_guard state(saver_state_mu_);
    if (saver_cancelled_) return;
    std::shared_lock index_lock(index_mu_);
    const auto fork_start = std::chrono::steady_clock::now();
    child = ::fork();
    fork_errno = errno;
    if (child == 0) {
      // Only this thread lives on in the child: it writes the file and leaves without running
      // anything of the parent's (no exit handlers, no destructors), and dies with the parent's
      // thread that waits for it. It gives way to the service: the lowest CPU priority, and disk
      // time only when idle.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      (void)!::nice(19);
      constexpr int kIdleIoClass = 3 << 13;  // IOPRIO_CLASS_IDLE, shifted as ioprio_set wants
      (void)::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, kIdleIoClass);
      _exit(index_.Save(snapshot_path_, stamp).ok() ? 0 : 1);
    }
    saver_child_ = child;
    fork_seconds = SecondsSince(fork_start);
  }
  if (child < 0) {
    Logf("[store] 向量索引快照未写成: fork: {}", strerror(fork_errno));
    return;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard state(saver_state_mu_);
    saver_child_ = -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Logf("[store] 向量索引快照未写成: 子进程状态 {}", status);
    return;
  }
  std::unique_lock lock(mu_);
  if (!db_) return;
  if (Status s = StampSnapshotLocked(stamp, last_change); !s.ok()) {
    Logf("[store] 向量索引快照未写成: {}", s.message());
    return;
  }
  Logf("[store] 向量索引快照已在后台写入: {:.2f} s (fork {:.3f} s)", SecondsSince(start),
       fork_seconds);
}

void SQLiteClient::Close() {
  StopIndexLoad();
  StopSnapshotInBackground();
  std::unique_lock list_lock(list_mu_);
  std::unique_lock lock(mu_);
  if (spent_remover_.joinable()) spent_remover_.join();
  if (list_db_) {
    list_stmts_.reset();
    sqlite3_close(list_db_);
    list_db_ = nullptr;
  }
  if (!db_) return;
  stmts_->Clear();
  sqlite3_close(db_);
  db_ = nullptr;
}

size_t SQLiteClient::IndexMemoryBytes() const {
  (void)AwaitIndex();
  std::shared_lock lock(index_mu_);
  return index_.MemoryBytes();
}

void SQLiteClient::SetSearchThreads(size_t threads) {
  (void)AwaitIndex();
  std::unique_lock lock(index_mu_);
  index_.SetScanThreads(threads);
}

Result<Stmt> SQLiteClient::Prepare(const std::string& sql) {
  if (!db_) return kClosed;
  return stmts_->Get(sql);
}

Status SQLiteClient::Run(const std::string& sql, std::initializer_list<Json> args) {
  auto st = Prepare(sql);
  if (!st.ok()) return st.status();
  int i = 1;
  for (const Json& a : args) {
    if (Status s = st->Bind(i++, a); !s.ok()) return s;
  }
  return st->Run();
}

std::vector<float> SQLiteClient::Embed(const std::string& text) const {
  if (!embed_) return {};
  auto v = embed_(text);
  if (!v.ok()) return {};
  return std::move(v).value();
}

std::string SQLiteClient::NowText() const { return FormatRFC3339(clock_.Now()); }

Status SQLiteClient::LoadIndexLocked(sqlite::StatementCache& stmts) {
  std::unique_lock index_lock(index_mu_);
  index_.Clear();
  {
    // Room for every namespace's rows up front, so loading copies each vector once.
    std::map<std::string, int64_t> live;
    const std::pair<const std::string*, int64_t> counted[] = {{&kCountByNamespace, 1},
                                                              {&kCountDeletedByNamespace, -1}};
    for (const auto& [sql, sign] : counted) {
      auto counts = stmts.Get(*sql);
      if (!counts.ok()) return counts.status();
      while (counts->Step() == SQLITE_ROW) live[counts->Text(0)] += sign * counts->Int64(1);
    }
    for (const auto& [ns, rows] : live) {
      if (rows > 0) index_.Reserve(ns, static_cast<size_t>(rows));
    }
  }
  auto st = stmts.Get(kLoadLive);
  if (!st.ok()) return st.status();
  // Reading the rows (SQLite, copies out of the page cache) and placing them in the index
  // (norms, codes, first touches of the buffers) cost about the same, so a second thread reads
  // batches of rows while this one places the batches read before. The connection is used by
  // the reader alone meanwhile: this thread does not touch it. The first touches of the index's
  // fresh pages are much of the placing, and how long the kernel takes to zero them varies
  // tenfold on a virtual machine, so whichever thread would wait for the other faults the next
  // pages in instead. A third thread doing that (as a snapshot load
  // does) only took turns with these two, with both cores busy.
  PageFaulter faulter(index_.LargeBuffers());
  RowBatches batches([&faulter] { return faulter.FaultNext(); });
  Status read_status;
  std::jthread reader([&] {
    read_status = batches.Fill([&](LoadedRow& row) -> Result<bool> {
      if (load_cancelled_.load(std::memory_order_relaxed)) return Status::Error("cancelled");
      int rc = st->Step();
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) return st->StepError();
      row.id = st->Text(0);
      row.ns = st->Text(1);
      st->VectorInto(2, row.vec);
      row.weight = WeightOf(*st, 3);
      return true;
    });
  });
  batches.Drain([&](const LoadedRow& row) { index_.Upsert(row.id, row.ns, row.vec, row.weight); });
  reader.join();
  return read_status;
}

void SQLiteClient::ReloadRowLocked(const std::string& id) {
  auto st = Prepare(kReloadRow);
  if (!st.ok()) return;
  st->BindText(1, id);
  std::unique_lock index_lock(index_mu_);
  if (st->Step() == SQLITE_ROW && st->Int64(3) == 1) {
    index_.Upsert(id, st->Text(0), st->Vector(1), WeightOf(*st, 2));
  } else {
    index_.Remove(id);
  }
}

Status SQLiteClient::Backup(const std::string& path) {
  {
    std::shared_lock lock(mu_);
    if (!db_) return kClosed;
  }
  // A connection of its own reads one snapshot; commits on the live connection go on meanwhile.
  if (Status s = sqlite::CopyDatabase(path_, path); !s.ok()) return s.Wrap("backup");
  return Status::OK();
}

Status SQLiteClient::VerifyBackup(const std::string& path) {
  return sqlite::VerifyDatabase(path, {"memories", "episodes", "tombstones", "version_history"});
}

Status SQLiteClient::RestoreFrom(const std::string& path) {
  if (Status s = VerifyBackup(path); !s.ok()) return s.Wrap("restore");
  (void)AwaitIndex();          // a failed load is replaced by the restored rows
  StopSnapshotInBackground();  // it would stamp the rows this replaces
  std::unique_lock list_lock(list_mu_);
  std::unique_lock lock(mu_);
  if (!db_) return kClosed;
  stmts_->Clear();
  if (list_stmts_) list_stmts_->Clear();
  if (Status s = sqlite::RestoreInto(db_, path); !s.ok()) return s.Wrap("restore");
  // The copy was written in rollback-journal mode; the live file keeps its own settings. A copy
  // made by an older version lacks what the schema gained since (the snapshot stamp's table and
  // triggers, added columns): the schema is applied again, as at open.
  for (const char* pragma : kPragmas) (void)sqlite::Exec(db_, pragma);
  if (Status s = ApplySchema(db_); !s.ok()) return s.Wrap("restore");
  // A stamp copied along with the backup names no snapshot of these rows.
  if (Status s = Run(kForgetSnapshot, {}); !s.ok()) return s.Wrap("restore");
  if (Status s = Run(kForgetChanges, {}); !s.ok()) return s.Wrap("restore");
  if (Status s = LoadIndexLocked(*stmts_); !s.ok()) return s.Wrap("restore: load vectors");
  std::lock_guard load(load_mu_);
  index_status_ = Status::OK();
  return Status::OK();
}

std::vector<std::optional<double>> SQLiteClient::Scores(std::span<const float> query,
                                                        const std::vector<std::string>& ids) {
  if (!AwaitIndex().ok()) return std::vector<std::optional<double>>(ids.size());
  std::shared_lock lock(index_mu_);
  std::vector<std::optional<double>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    out.push_back(index_.Contains(id) ? std::optional(index_.Score(query, id)) : std::nullopt);
  }
  return out;
}

Result<std::vector<std::vector<float>>> SQLiteClient::StoredVectors(
    const std::vector<std::string>& ids) {
  if (Status s = AwaitIndex(); !s.ok()) return s;
  std::shared_lock lock(mu_);
  if (!db_) return kClosed;
  std::shared_lock index_lock(index_mu_);
  std::vector<std::vector<float>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(index_.Vector(id));
  return out;
}

Result<std::vector<Json>> SQLiteClient::GetAuditLog(int64_t limit) {
  std::shared_lock lock(mu_);
  auto st = Prepare(kAuditLog);
  if (!st.ok()) return st.status();
  st->BindInt64(1, LimitOr10(limit));
  std::vector<Json> out;
  for (;;) {
    int rc = st->Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return st->StepError();
    out.push_back(Json{{"id", st->Value(0)},
                       {"original_id", st->Value(1)},
                       {"reason", st->Value(2)},
                       {"deleted_at", st->Value(3)}});
  }
  return out;
}

namespace {

// SQLite's order of two values under the BINARY collation: NULL, then numbers, then text, then
// blobs; numbers by value, text and blobs byte by byte.
bool SQLiteLess(const Json& a, const Json& b) {
  auto rank = [](const Json& v) {
    if (v.is_null()) return 0;
    if (v.is_number()) return 1;
    if (v.is_string()) return 2;
    return 3;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  if (ra == 1) return a.get<double>() < b.get<double>();
  if (ra == 2) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  if (ra == 3) return a.get_binary() < b.get_binary();
  return false;
}

}  // namespace

template <class Row, class Read>
Result<std::vector<Row>> SQLiteClient::ReadOldestFirst(const std::string& page_sql, int cols,
                                                       Read read) {
  // The keys are sorted with the rows' positions rather than with the rows, so a sort of a
  // million rows moves 24-byte entries instead of whole records.
  struct Keyed {
    Json key;  // max(last_recalled_at, created_at)
    size_t at;
  };
  std::vector<Row> rows;
  std::vector<Keyed> keys;
  for (int64_t after = std::numeric_limits<int64_t>::min();;) {
    std::shared_lock list_lock(list_mu_);
    std::shared_lock lock(mu_, std::defer_lock);
    if (!list_db_) lock.lock();
    auto st = list_db_ ? list_stmts_->Get(page_sql) : Prepare(page_sql);
    if (!st.ok()) return st.status();
    st->BindInt64(1, after);
    st->BindInt64(2, kListingPageRows);
    int64_t page = 0;
    for (int rc; (rc = st->Step()) != SQLITE_DONE; ++page) {
      if (rc != SQLITE_ROW) return st->StepError();
      after = st->Int64(cols);
      keys.push_back(Keyed{st->Value(cols + 1), rows.size()});
      rows.push_back(read(*st));
    }
    if (page < kListingPageRows) break;
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Keyed& a, const Keyed& b) { return SQLiteLess(a.key, b.key); });
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const Keyed& k : keys) out.push_back(std::move(rows[k.at]));
  return out;
}

Result<std::vector<Json>> SQLiteClient::GetCandidatesForForgetting() {
  static constexpr const char* kKeys[] = {
      "id",           "content", "namespace",  "last_recalled_at",
      "recall_count", "tier",    "importance", "created_at"};
  return ReadOldestFirst<Json>(kForgettingPage, 8, [](const sqlite::Stmt& st) {
    Json row = Json::object();
    for (int i = 0; i < 8; ++i) row[kKeys[i]] = st.Value(i);
    return row;
  });
}

Result<std::vector<ForgetRecord>> SQLiteClient::GetForgettingRecords() {
  return ReadOldestFirst<ForgetRecord>(kForgettingPage, 8, [](const sqlite::Stmt& st) {
    ForgetRecord r;
    r.id = st.Text(0);
    r.content = st.Text(1);
    r.ns = st.Text(2);
    if (!st.IsNull(3)) r.last_recalled_at = ParseStoredTime(st.Text(3));
    r.recall_count = st.Int64(4);
    r.tier = st.Text(5);
    if (!st.IsNull(7)) r.created_at = ParseStoredTime(st.Text(7));
    return r;
  });
}

Result<std::vector<CandidateRecord>> SQLiteClient::GetConsolidationCandidates() {
  auto rows = ReadOldestFirst<CandidateRecord>(kConsolidationPage, 5, [](const sqlite::Stmt& st) {
    CandidateRecord c;
    c.id = st.Text(0);
    c.ns = st.Text(1);
    c.content = st.Text(2);
    c.category = st.Text(3);
    if (!st.IsNull(4)) c.created_at = ParseStoredTime(st.Text(4));
    return c;
  });
  if (rows.ok()) {
    std::erase_if(*rows,
                  [](const CandidateRecord& c) { return c.id.empty() || c.content.empty(); });
  }
  return rows;
}

Result<std::vector<MemoryRecord>> SQLiteClient::GetSkillCandidates(int64_t min_recall,
                                                                   int64_t limit) {
  std::shared_lock lock(mu_);
  if (!db_) return kClosed;
  auto st = stmts_->Get(kSkillCandidates);
  if (!st.ok()) {
    return Status::Error("prepare skill candidates: " +
                         st.message().substr(std::string("sqlite prepare: ").size()));
  }
  sqlite3_bind_int(st->get(), 1, ClampInt32(min_recall));
  sqlite3_bind_int(st->get(), 2, ClampInt32(limit));
  std::vector<MemoryRecord> out;
  while (st->Step() == SQLITE_ROW) {
    MemoryRecord m;
    m.id = st->Text(0);
    m.agent_id = st->Text(1);
    m.ns = st->Text(2);
    m.content = st->Text(3);
    m.category = st->Text(4);
    m.recall_count = st->Int64(5);
    m.quality_score = st->Double(6);
    m.importance = st->Double(7);
    m.tier = st->Text(8);
    if (!st->IsNull(9)) m.last_recalled_at = ParseStoredTime(st->Text(9));
    if (!st->IsNull(10)) m.created_at = ParseStoredTime(st->Text(10));
    if (!st->IsNull(11)) m.updated_at = ParseStoredTime(st->Text(11));
    out.push_back(std::move(m));
  }
  return out;
}

Status SQLiteClient::ReadRowsOfIds(const std::string& sql, const std::vector<std::string>& ids,
                                   const std::function<void(size_t, const Stmt&)>& row) {
  std::shared_lock lock(mu_);
  if (!db_) return kClosed;
  auto st = Prepare(sql);
  if (!st.ok()) return st.status();
  return sqlite::StepRowsOfIds(*st, ids, row);
}

Result<std::vector<MemoryRecord>> SQLiteClient::GetMemories(const std::vector<std::string>& ids) {
  std::shared_lock lock(mu_);
  if (!db_) return kClosed;
  std::vector<MemoryRecord> out;
  if (ids.empty()) return out;
  auto st = Prepare(kRowsByID);
  if (!st.ok()) return st.status();
  std::vector<std::optional<MemoryRecord>> rows(ids.size());
  Status read = sqlite::StepRowsOfIds(*st, ids, [&](size_t i, const Stmt& r) {
    MemoryRecord m;
    m.id = ids[i];
    m.agent_id = r.Text(1);
    m.ns = r.Text(2);
    m.content = r.Text(3);
    m.category = r.Text(4);
    m.tier = r.Text(5);
    m.importance = r.Double(6);
    m.quality_score = r.Double(7);
    m.recall_count = r.Int64(8);
    m.useful_count = r.Int64(9);
    m.not_useful_count = r.Int64(10);
    m.version = r.Int64(11);
    m.source = r.Text(12);
    m.freshness = r.Text(13);
    if (!r.IsNull(14)) m.last_recalled_at = ParseStoredTime(r.Text(14));
    if (!r.IsNull(15)) m.created_at = ParseStoredTime(r.Text(15));
    if (!r.IsNull(16)) m.updated_at = ParseStoredTime(r.Text(16));
    rows[i] = std::move(m);
  });
  if (!read.ok()) return read;
  for (auto& r : rows) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<MemoryRecord>> SQLiteClient::GetTopByQuality(const std::string&, int64_t limit) {
  std::shared_lock lock(mu_);
  auto st = Prepare(kTopByQuality);
  if (!st.ok()) return st.status();
  st->BindInt64(1, LimitOr10(limit));
  std::vector<MemoryRecord> out;
  auto text = [&](int col) { return st->Type(col) == SQLITE_TEXT ? st->Text(col) : ""; };
  for (;;) {
    int rc = st->Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return st->StepError();
    MemoryRecord m;
    m.id = text(0);
    m.content = text(1);
    m.category = text(2);
    m.ns = text(3);
    m.created_at = ParseStoredTime(text(4));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Json>> SQLiteClient::GetVersionHistory(const std::string& id) {
  std::shared_lock lock(mu_);
  auto st = Prepare(kVersionHistory);
  if (!st.ok()) return st.status();
  st->BindText(1, id);
  std::vector<Json> out;
  for (;;) {
    int rc = st->Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return st->StepError();
    out.push_back(Json{{"version", st->Int64(0)},
                       {"content", st->Text(1)},
                       {"source", st->Text(2)},
                       {"reason", st->Text(3)},
                       {"timestamp", st->Text(4)}});
  }
  return out;
}

void SQLiteClient::IncrementNotUseful(const std::string& id) {
  std::unique_lock lock(mu_);
  (void)Run(kIncNotUseful, {NowText(), id});
}

void SQLiteClient::IncrementUseful(const std::string& id) {
  std::unique_lock lock(mu_);
  (void)Run(kIncUseful, {NowText(), id});
}

Status SQLiteClient::Insert(const std::string& table, const Json& record) {
  if (table == "memories") {
    auto m = MemoryFromJSON(record);
    if (!m.ok()) return m.status().Wrap("insert");
    return InsertMemory(*m);
  }
  if (table == "episodes") {
    std::string id, agent, ns, content, category, created;
    JsonDecoder d(record);
    d.Get("id", id).Get("agent_id", agent).Get("namespace", ns).Get("content", content);
    d.Get("category", category).Get("created_at", created);
    if (!d.ok()) return d.status().Wrap("insert");
    if (id.empty()) id = NewClockID("ep", clock_);
    if (created.empty()) created = NowText();
    std::unique_lock lock(mu_);
    return Run(kInsertEpisode, {id, agent, ns, content, category, created});
  }
  return Status::Error("insert: unknown table " + table);
}

Result<std::string> SQLiteClient::InsertEpisode(const std::string& agent_id, const std::string& ns,
                                                const std::string& content,
                                                const std::string& category) {
  return InsertEpisodeAs(kInsertEpisode, agent_id, ns, content, category);
}

Result<std::string> SQLiteClient::InsertQueuedEpisode(const std::string& agent_id,
                                                      const std::string& ns,
                                                      const std::string& content,
                                                      const std::string& category) {
  return InsertEpisodeAs(kInsertQueuedEpisode, agent_id, ns, content, category);
}

Result<std::string> SQLiteClient::InsertEpisodeAs(const std::string& sql,
                                                  const std::string& agent_id,
                                                  const std::string& ns, const std::string& content,
                                                  const std::string& category) {
  std::string id = NewClockID("ep", clock_);
  std::unique_lock lock(mu_);
  Status s = Run(sql, {id, agent_id, ns, content, category, NowText()});
  if (!s.ok()) return s;
  return id;
}

Status SQLiteClient::InsertMemory(const MemoryRecord& m) {
  if (Status s = AwaitIndex(); !s.ok()) return s;
  std::vector<float> vec = m.vector;
  if (vec.empty()) vec = Embed(m.content);
  std::unique_lock lock(mu_);
  return InsertLocked(m, vec, NowText());
}

Status SQLiteClient::InsertLocked(const MemoryRecord& m, const std::vector<float>& vec,
                                  const std::string& now) {
  const std::string blob = sqlite::VectorToBlob(vec);
  auto st = Prepare(kInsertMemory);
  if (!st.ok()) return st.status();
  st->BindText(1, m.id);
  st->BindText(2, m.agent_id);
  st->BindText(3, m.ns);
  st->BindText(4, m.content);
  st->BindText(5, m.category);
  st->BindBlob(6, blob);
  st->BindText(7, m.tier);
  st->BindDouble(8, 1.0);
  st->BindDouble(9, m.quality_score);
  st->BindText(10, "");
  st->BindText(11, "[]");
  st->BindText(12, m.derived_from);
  st->BindText(13, now);
  st->BindText(14, now);
  if (Status s = st->Run(); !s.ok()) return s;
  std::unique_lock index_lock(index_mu_);
  index_.Upsert(m.id, m.ns, vec, 1.0);
  return Status::OK();
}

Result<std::vector<std::string>> SQLiteClient::SearchIds(std::span<const float> query,
                                                         int64_t top_k,
                                                         const std::string& ns) const {
  if (!IsPlainName(ns)) return Status::Error("invalid namespace filter " + Quote(ns));
  std::vector<std::string> ids;
  if (top_k <= 0) return ids;
  if (Status s = AwaitIndex(); !s.ok()) return s;
  std::shared_lock index_lock(index_mu_);
  for (auto& h : index_.Search(query, static_cast<size_t>(top_k), ns)) {
    ids.push_back(std::move(h.id));
  }
  return ids;
}

Result<std::vector<MemoryRecord>> SQLiteClient::Search(const std::string&,
                                                       const std::vector<float>& query,
                                                       int64_t top_k, const std::string& ns) {
  {
    std::shared_lock lock(mu_);
    if (!db_) return kClosed;
  }
  auto found = SearchIds(query, top_k, ns);
  if (!found.ok()) return found.status();
  const std::vector<std::string>& ids = *found;
  std::vector<MemoryRecord> out;
  if (ids.empty()) return out;
  // The rows are read a slice at a time, each slice under its own hold of the connection lock,
  // so a long listing does not keep writes (and the searches queued behind them) waiting. A row
  // deleted since the scan is left out.
  std::vector<std::optional<MemoryRecord>> rows(ids.size());
  for (size_t from = 0; from < ids.size(); from += kRowsPerRead) {
    const std::vector<std::string> slice(
        ids.begin() + static_cast<std::ptrdiff_t>(from),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kRowsPerRead)));
    std::shared_lock lock(mu_);
    if (!db_) return kClosed;
    auto st = Prepare(kSearchRows);
    if (!st.ok()) return st.status();
    Status read = sqlite::StepRowsOfIds(*st, slice, [&](size_t i, const Stmt& row) {
      MemoryRecord m;
      m.id = slice[i];
      m.ns = row.Text(1);
      m.content = row.Text(2);
      m.category = row.Text(3);
      m.created_at = ParseStoredTime(row.Text(4));
      m.importance = row.Double(5);
      m.quality_score = row.Double(6);
      rows[from + i] = std::move(m);
    });
    if (!read.ok()) return read;
  }
  out.reserve(ids.size());
  for (auto& r : rows) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

Status SQLiteClient::SoftDelete(const std::string& id, const std::string& reason) {
  if (Status s = AwaitIndex(); !s.ok()) return s;
  std::unique_lock lock(mu_);
  const std::string now = NowText();
  if (Status s = Run(kSoftDelete, {now, id}); !s.ok()) return s;
  {
    std::unique_lock index_lock(index_mu_);
    index_.Remove(id);
  }
  return Run(kInsertTombstone, {NewClockID("tomb", clock_), id, reason, now});
}

int64_t SQLiteClient::CountLocked(const char* sql) {
  auto st = Prepare(sql);
  if (!st.ok() || st->Step() != SQLITE_ROW) return 0;
  return st->Int64(0);
}

Result<Json> SQLiteClient::Stats() {
  std::shared_lock lock(mu_);
  if (!db_) return kClosed;
  return Json{
      {"memory_count", CountLocked("SELECT COUNT(*) as cnt FROM memories WHERE is_deleted=0")},
      {"episode_count", CountLocked("SELECT COUNT(*) as cnt FROM episodes")},
      {"tombstone_count", CountLocked("SELECT COUNT(*) as cnt FROM tombstones")},
      {"db_path", path_},
      {"backend", kBackendLabel}};
}

Status SQLiteClient::Update(const std::string& table, const std::string& id, const Json& fields) {
  if (table != "memories" || !fields.is_object()) return Status::OK();
  if (fields.contains("recall_count")) {
    // Recall also hands over the time and the freshness; they are kept so that the forgetting
    // policy sees which memories are in use.
    auto lr = fields.find("last_recalled_at");
    auto fr = fields.find("freshness");
    const bool has_lr = lr != fields.end() && lr->is_string();
    const bool has_fr = fr != fields.end() && fr->is_string();
    std::unique_lock lock(mu_);
    const std::string now = NowText();
    if (has_lr && has_fr) return Run(kIncRecallWithBoth, {*lr, *fr, now, id});
    if (has_lr) return Run(kIncRecallWithTime, {*lr, now, id});
    if (has_fr) return Run(kIncRecallWithFreshness, {*fr, now, id});
    return Run(kIncRecall, {now, id});
  }
  if (fields.contains("useful_count")) {
    std::unique_lock lock(mu_);
    return Run(kIncUsefulOnly, {NowText(), id});
  }
  if (fields.contains("not_useful_count")) {
    std::unique_lock lock(mu_);
    return Run(kIncNotUseful, {NowText(), id});
  }

  return SetColumns(id, fields);
}

Status SQLiteClient::SetColumns(const std::string& id, const Json& fields) {
  if (!fields.is_object()) return Status::OK();
  if (Status s = AwaitIndex(); !s.ok()) return s;
  // A new content (a merged duplicate) gets a new vector, computed before taking the lock.
  std::vector<float> vec;
  if (auto c = fields.find("content");
      c != fields.end() && c->is_string() && !fields.contains("vector")) {
    vec = Embed(c->get<std::string>());
  }

  std::unique_lock lock(mu_);
  if (!db_) return kClosed;
  const std::string now = NowText();
  const bool in_tx = sqlite::Exec(db_, "BEGIN").ok();
  Status result;
  bool content_written = false;
  for (const auto& [key, value] : fields.items()) {
    if (!IsPlainName(key)) {
      result = Status::Error("sqlite prepare: invalid column name " + Quote(key));
      break;
    }
    auto col =
        std::find_if(kColumns.begin(), kColumns.end(), [&](const char* c) { return key == c; });
    if (col == kColumns.end()) {
      result = Status::Error("sqlite prepare: no such column: " + key);
      break;
    }
    // The identifier comes from the fixed column list, never from the caller's text.
    auto st = Prepare(std::string("UPDATE memories SET ") + *col + "=?, updated_at=? WHERE id=?");
    if (!st.ok()) {
      result = st.status();
      break;
    }
    if (Status s = st->Bind(1, value); !s.ok()) {
      result = s;
      break;
    }
    st->BindText(2, now);
    st->BindText(3, id);
    if (Status s = st->Run(); !s.ok()) {
      result = s;
      break;
    }
    if (key == "content") content_written = true;
  }
  if (content_written && !vec.empty()) {
    auto st = Prepare(kSetVector);
    if (st.ok()) {
      st->BindBlob(1, sqlite::VectorToBlob(vec));
      st->BindText(2, id);
      (void)st->Run();
    }
  }
  if (in_tx) (void)sqlite::Exec(db_, "COMMIT");
  ReloadRowLocked(id);
  if (auto nid = fields.find("id"); nid != fields.end() && nid->is_string()) {
    ReloadRowLocked(nid->get<std::string>());
  }
  return result;
}

Status SQLiteClient::RecordRecalls(const std::vector<std::string>& ids,
                                   const std::string& recalled_at, const std::string& freshness) {
  if (ids.empty()) return Status::OK();
  std::unique_lock lock(mu_);
  if (!db_) return kClosed;
  const std::string now = NowText();
  const bool in_tx = sqlite::Exec(db_, "BEGIN").ok();
  Status first = Status::OK();
  for (const auto& id : ids) {
    Status s = Run(kIncRecallWithBoth, {recalled_at, freshness, now, id});
    if (first.ok() && !s.ok()) first = s;
  }
  if (in_tx) (void)sqlite::Exec(db_, "COMMIT");
  return first;
}

Status SQLiteClient::UpdateMemoryContent(const std::string& id, const std::string& content,
                                         const std::string& source) {
  return UpdateMemoryContent(id, content, source, Embed(content));
}

Status SQLiteClient::UpdateMemoryContent(const std::string& id, const std::string& content,
                                         const std::string& source, const std::vector<float>& vec) {
  if (Status s = AwaitIndex(); !s.ok()) return s;
  std::unique_lock lock(mu_);
  if (!db_) return kClosed;
  int64_t current = 0;
  {
    auto st = Prepare(kCurrentVersion);
    if (st.ok()) {
      st->BindText(1, id);
      if (st->Step() == SQLITE_ROW && st->Type(0) == SQLITE_INTEGER) current = st->Int64(0);
    }
  }
  const int64_t version = current + 1;
  const std::string now = NowText();
  (void)Run(kInsertVersion, {id, version, content, source, kReasonCorrected, now});
  auto st = Prepare(vec.empty() ? kUpdateContent : kUpdateContentAndVector);
  if (!st.ok()) return st.status();
  st->BindText(1, content);
  st->BindText(2, source);
  st->BindInt64(3, version);
  st->BindText(4, now);
  if (vec.empty()) {
    st->BindText(5, id);
  } else {
    st->BindBlob(5, sqlite::VectorToBlob(vec));
    st->BindText(6, id);
  }
  if (Status s = st->Run(); !s.ok()) return s;
  if (!vec.empty()) {
    std::unique_lock index_lock(index_mu_);
    index_.SetVector(id, vec);
  }
  return Status::OK();
}

Result<MergedMemory> SQLiteClient::MergeDuplicate(const std::string& id,
                                                  const std::string& content) {
  return MergeDuplicate(id, content, Embed(content));
}

Result<MergedMemory> SQLiteClient::MergeDuplicate(const std::string& id, const std::string& content,
                                                  const std::vector<float>& vec) {
  if (Status s = AwaitIndex(); !s.ok()) return s;
  std::unique_lock lock(mu_);
  auto st = Prepare(kMergeDuplicate);
  if (!st.ok()) return st.status();
  st->BindText(1, content);
  st->BindBlob(2, sqlite::VectorToBlob(vec));  // none (NULL) keeps the stored vector
  st->BindDouble(3, kMergeImportanceStep);
  st->BindText(4, NowText());
  st->BindText(5, id);
  const int rc = st->Step();
  if (rc == SQLITE_DONE) return Status::Error("merge: no memory " + Quote(id));
  if (rc != SQLITE_ROW) return st->StepError();
  MergedMemory out{st->Int64(0), st->Double(1)};
  sqlite3_reset(st->get());
  ReloadRowLocked(id);
  return out;
}

Status SQLiteClient::MarkEpisodeQueued(const std::string& episode_id) {
  std::unique_lock lock(mu_);
  return Run(kMarkQueued, {episode_id});
}

Status SQLiteClient::MarkEpisodeDistilled(const std::string& episode_id) {
  std::unique_lock lock(mu_);
  return Run(kMarkDistilled, {episode_id});
}

Result<std::vector<EpisodeRecord>> SQLiteClient::QueuedEpisodes() {
  std::shared_lock lock(mu_);
  auto st = Prepare(kQueuedEpisodes);
  if (!st.ok()) return st.status();
  std::vector<EpisodeRecord> out;
  for (;;) {
    int rc = st->Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return st->StepError();
    out.push_back(EpisodeRecord{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4),
                                ParseStoredTime(st->Text(5))});
  }
  return out;
}

std::vector<Status> SQLiteClient::InsertDerived(const std::string& episode_id,
                                                const std::vector<MemoryRecord>& memories) {
  if (Status s = AwaitIndex(); !s.ok()) return std::vector<Status>(memories.size(), s);
  std::vector<std::vector<float>> vecs;
  vecs.reserve(memories.size());
  for (const auto& m : memories) vecs.push_back(m.vector.empty() ? Embed(m.content) : m.vector);
  std::unique_lock lock(mu_);
  if (!db_) return std::vector<Status>(memories.size(), kClosed);
  const std::string now = NowText();
  const bool in_tx = sqlite::Exec(db_, "BEGIN").ok();
  std::vector<Status> out;
  out.reserve(memories.size());
  Json ids = Json::array();
  for (size_t i = 0; i < memories.size(); ++i) {
    out.push_back(InsertLocked(memories[i], vecs[i], now));
    if (out.back().ok()) ids.push_back(memories[i].id);
  }
  Status done = Run(kMarkDistilledTo, {ids.dump(), episode_id});
  if (in_tx) {
    if (done.ok()) done = sqlite::Exec(db_, "COMMIT");
    if (!done.ok()) {
      // Memories without the mark would be distilled again after a restart: keep neither.
      (void)sqlite::Exec(db_, "ROLLBACK");
      for (auto& st : out) {
        if (st.ok()) st = done;
      }
      for (const auto& m : memories) ReloadRowLocked(m.id);  // the index follows the rollback
    }
  }
  return out;
}

}  // namespace tamri::store
