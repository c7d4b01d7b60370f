#pragma once

// A small SQLite wrapper for the graph store: one serialized connection, statements prepared
// once and reused through a pool (a statement is used by one caller at a time), every value bound
// as a parameter.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tamri::graph::sql {

using Value = std::variant<std::monostate, int64_t, double, std::string>;

class Database;

// Stmt is one prepared statement checked out of the pool; it returns there when destroyed.
class Stmt {
 public:
  Stmt(Database* db, std::string sql, sqlite3_stmt* stmt, Status error);
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  bool ok() const { return stmt_ != nullptr && status_.ok(); }
  const Status& status() const { return status_; }

  // Binds values to ?1, ?2, ... in order.
  Stmt& Bind(const std::vector<Value>& values);
  // Advances to the next row; false at the end or on an error (see status()).
  bool Next();
  // Steps to completion (for statements without rows).
  Status Run();

  int Columns() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  std::string Text(int i) const;
  // The column as a JSON value: integer, real, text, or null for NULL and BLOB.
  Json Cell(int i) const;
  // The row as a map from column name (or alias) to value.
  Json Row() const;

 private:
  Database* db_;
  std::string sql_;
  sqlite3_stmt* stmt_;
  Status status_;
};

class Database {
 public:
  // Opens (creating when missing) the file. Errors carry SQLite's message.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Stmt Prepare(std::string_view sql);
  // Prepare + bind + run; errors carry SQLite's message.
  Status Exec(std::string_view sql, const std::vector<Value>& values = {});
  // Prepare + bind + every row as a map; a failure yields the rows read so far.
  std::vector<Json> Rows(std::string_view sql, const std::vector<Value>& values = {});
  // First column of the first row as an integer; 0 when there is none.
  int64_t Count(std::string_view sql, const std::vector<Value>& values = {});
  // Runs one statement text without parameters, not through the pool.
  Status ExecRaw(const std::string& sql);

  std::string ErrorMessage() const;
  sqlite3* handle() const { return db_; }

 private:
  friend class Stmt;
  explicit Database(sqlite3* db) : db_(db) {}
  void Return(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_;
  std::mutex pool_mu_;
  std::unordered_multimap<std::string, sqlite3_stmt*> pool_;  // guarded by pool_mu_
};

// Text of a weight as written with six decimal places, read back as a real.
double SixDecimals(double v);

}  // namespace tamri::graph::sql
