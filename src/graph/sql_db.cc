/*
 * Runs SQL over one SQLite connection and hands prepared statements between callers through a pool
 * keyed by the exact SQL text. Prepare takes a statement out of the pool or compiles one, the
 * caller binds and steps it, and the destructor of Stmt passes it back through Return. A failure
 * is stored in the statement's status, which turns later Bind, Next and Run calls into no-ops, so
 * calls can be chained and checked once at the end. A Stmt keeps a plain pointer to its Database
 * and must be destroyed before it.
 */
#include "graph/sql_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace tamri::graph::sql {

double SixDecimals(double v) {
  char buf[64];
  // Rounding happens in the text: 0.12345678 prints as "0.123457" and is read back as 0.123457.
  std::snprintf(buf, sizeof buf, "%.6f", v);
  char* end = nullptr;
  double out = std::strtod(buf, &end);
  if (end == buf) return 1.0;
  return out;
}

Stmt::Stmt(Database* db, std::string sql, sqlite3_stmt* stmt, Status error)
    : db_(db), sql_(std::move(sql)), stmt_(stmt), status_(std::move(error)) {}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), sql_(std::move(other.sql_)), stmt_(other.stmt_),
      status_(std::move(other.status_)) {
  // Ownership moves with the pointer; if both objects kept it, both destructors would put the same
  // statement in the pool.
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) db_->Return(std::move(sql_), stmt_);
}

Stmt& Stmt::Bind(const std::vector<Value>& values) {
  if (!ok()) return *this;
  // SQLite numbers parameters from 1, while the column getters below count from 0.
  int i = 1;
  for (const auto& v : values) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, i);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, i, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, i, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the values may be destroyed before the
      // statement is stepped.
      rc = sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      status_ = Status::Error(db_->ErrorMessage());
      return *this;
    }
    ++i;
  }
  return *this;
}

bool Stmt::Next() {
  if (!ok()) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) status_ = Status::Error(db_->ErrorMessage());
  return false;
}

Status Stmt::Run() {
  // A null statement can carry an OK status, as when the SQL text holds only whitespace, so that
  // case needs its own error.
  if (!ok()) return status_.ok() ? Status::Error("statement not prepared") : status_;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
  if (rc != SQLITE_DONE) status_ = Status::Error(db_->ErrorMessage());
  return status_;
}

int Stmt::Columns() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Stmt::ColumnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

bool Stmt::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Stmt::Int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Stmt::Real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Stmt::Text(int i) const {
  // The text call comes before the byte count because it may convert the value, and the count then
  // refers to the converted text. Using the count keeps embedded NUL bytes.
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Json Stmt::Cell(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return Json(Int(i));
    case SQLITE_FLOAT: return Json(Real(i));
    case SQLITE_TEXT: return Json(Text(i));
    default: return Json(nullptr);
  }
}

Json Stmt::Row() const {
  Json row = Json::object();
  for (int i = 0; i < Columns(); ++i) row[ColumnName(i)] = Cell(i);
  return row;
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can return a handle even when opening fails. Its message belongs to that handle, so
    // it is copied before the close.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Status::Error(msg);
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
  {
    std::lock_guard lock(pool_mu_);
    // Pooled statements are finalized before the connection they belong to is closed.
    for (auto& [sql, stmt] : pool_) sqlite3_finalize(stmt);
    pool_.clear();
  }
  sqlite3_close_v2(db_);
}

std::string Database::ErrorMessage() const { return sqlite3_errmsg(db_); }

Stmt Database::Prepare(std::string_view sql) {
  std::string key(sql);
  {
    std::lock_guard lock(pool_mu_);
    auto it = pool_.find(key);
    if (it != pool_.end()) {
      sqlite3_stmt* s = it->second;
      // Erasing the entry gives this caller sole use of the statement; a second caller with the
      // same text compiles another copy.
      pool_.erase(it);
      return Stmt(this, std::move(key), s, Status::OK());
    }
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    Status err = Status::Error(ErrorMessage());
    sqlite3_finalize(s);
    return Stmt(this, std::move(key), nullptr, err);
  }
  return Stmt(this, std::move(key), s, Status::OK());
}

void Database::Return(std::string sql, sqlite3_stmt* stmt) {
  // Reset ends the run, even one abandoned midway through its rows, so an idle statement holds no
  // read open. It leaves bindings in place, hence the separate clear, without which the next user
  // could inherit old values.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  std::lock_guard lock(pool_mu_);
  // Keep a handful of copies of each statement (more are only needed under heavy concurrency)
  // and a bounded number overall (statements with variable-length lists vary in text).
  if (pool_.size() >= 256 || pool_.count(sql) >= 4) {
    sqlite3_finalize(stmt);
    return;
  }
  pool_.emplace(std::move(sql), stmt);
}

Status Database::Exec(std::string_view sql, const std::vector<Value>& values) {
  Stmt st = Prepare(sql);
  if (!st.ok()) return st.status();
  st.Bind(values);
  return st.Run();
}

std::vector<Json> Database::Rows(std::string_view sql, const std::vector<Value>& values) {
  std::vector<Json> out;
  Stmt st = Prepare(sql);
  // After a failed prepare or bind, Next returns false at once and the result is empty.
  st.Bind(values);
  while (st.Next()) out.push_back(st.Row());
  return out;
}

int64_t Database::Count(std::string_view sql, const std::vector<Value>& values) {
  Stmt st = Prepare(sql);
  st.Bind(values);
  if (st.Next()) return st.Int(0);
  return 0;
}

Status Database::ExecRaw(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Status::Error(msg);
  }
  return Status::OK();
}

}  // namespace tamri::graph::sql
