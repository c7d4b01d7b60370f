#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace tamri::store::sqlite {

// Vector encoding of the memories table: the float32 values in little-endian byte order, no
// header; an empty vector is stored as NULL.
std::string VectorToBlob(std::span<const float> v);
// A blob of n bytes gives n/4 floats (rounded down); an empty blob gives none.
std::vector<float> BlobToVector(const void* data, size_t bytes);

// Exec runs SQL text without parameters; failure gives "sqlite: <message>".
Status Exec(sqlite3* db, const char* sql);
// Opens `path` read-only, with further open flags (e.g. SQLITE_OPEN_NOMUTEX); SQLite's message
// of the failure otherwise.
Result<sqlite3*> OpenReadOnly(const std::string& path, int flags = 0);

// CopyDatabase copies the database file at `src_path` into a new file `dest_path` (created 0600;
// an existing file is an error) with SQLite's online backup. It reads through a read-only
// connection of its own, so the live connection's writers keep committing while it copies (the
// WAL journal gives the copy one consistent snapshot). The copy is left in rollback-journal mode,
// so it opens read-only without side files.
Status CopyDatabase(const std::string& src_path, const std::string& dest_path);
// VerifyDatabase opens `path` read-only and checks it: SQLite's quick_check says "ok" and every
// table of `tables` exists. Errors: "open: ...", "quick_check: ...", "missing table <name>".
Status VerifyDatabase(const std::string& path, const std::vector<std::string>& tables);
// RestoreInto replaces the whole contents of the open connection `live` with the database at
// `src_path`, in one step of the backup API: on failure `live` keeps what it had.
Status RestoreInto(sqlite3* live, const std::string& src_path);

// The value type name used in "unsupported arg type <type>" errors.
std::string ArgTypeName(const Json& v);

class StatementCache;

// Stmt is a prepared statement checked out of a StatementCache; it goes back (reset, bindings
// cleared) when destroyed. Not shared between threads.
class Stmt {
 public:
  Stmt(StatementCache* cache, sqlite3_stmt* s) : cache_(cache), s_(s) {}
  Stmt(Stmt&& o) noexcept : cache_(o.cache_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  sqlite3_stmt* get() const { return s_; }

  // Binds parameter `i` (1-based) by the value's type: null → NULL, bool → 1/0, integer → int64,
  // real → double, text → text, binary → blob (empty as NULL); anything else is
  // "unsupported arg type <type>".
  Status Bind(int i, const Json& v);
  void BindText(int i, std::string_view v);
  void BindInt64(int i, int64_t v);
  void BindDouble(int i, double v);
  // An empty blob binds NULL.
  void BindBlob(int i, std::string_view bytes);

  // Step takes one step: SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Run takes one step; "done" and "row" are success, anything else "sqlite step: <message>".
  Status Run();
  Status StepError() const;

  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int Type(int col) const { return sqlite3_column_type(s_, col); }
  std::string Text(int col) const;
  // The column's text without a copy, valid until the next step or reset.
  std::string_view TextView(int col) const;
  int64_t Int64(int col) const { return sqlite3_column_int64(s_, col); }
  double Double(int col) const { return sqlite3_column_double(s_, col); }
  std::vector<float> Vector(int col) const;
  // The same into `out`, reusing its storage.
  void VectorInto(int col, std::vector<float>& out) const;
  // The column as a JSON value chosen by its storage type (NULL → null, BLOB → binary).
  Json Value(int col) const;

 private:
  StatementCache* cache_;
  sqlite3_stmt* s_;
};

// StatementCache prepares each SQL text once and hands out the prepared statements for reuse.
// Several threads may check out statements at once (each gets its own prepared copy when the
// first is in use). Prepare failures give "sqlite prepare: <message>".
// StepRowsOfIds reads many rows by id in one statement (one read transaction). `st` takes one
// parameter, bound here to the JSON array of `ids` for "... WHERE id IN (SELECT value FROM
// json_each(?))", and its first column is the row's id. `row(i, st)` is called for each row with
// the position of its id in `ids`; rows of other ids are skipped. The array escapes only what JSON
// requires and passes other bytes through (SQLite's JSON reader does not check UTF-8), so every
// stored id, even one that is not valid UTF-8, finds its row.
Status StepRowsOfIds(Stmt& st, const std::vector<std::string>& ids,
                     const std::function<void(size_t i, const Stmt& st)>& row);

class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  Result<Stmt> Get(const std::string& sql);
  // Finalises every idle statement (call with none checked out).
  void Clear();
  sqlite3* db() const { return db_; }

 private:
  friend class Stmt;
  void Return(sqlite3_stmt* s);

  sqlite3* db_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;  // guarded by mu_
};

}  // namespace tamri::store::sqlite
