/*
 * Bridges the store code and SQLite's C API, turning C++ values into bound parameters and result
 * codes into Status values. A statement starts in the cache's Get, is bound, stepped and read
 * through Stmt, and returns to the idle list when that Stmt is destroyed. The database helpers
 * each open their own read-only source connection and close it before returning. Copying and
 * restoring share one backup routine and differ in which side is the destination. SQLite's error
 * text lives in the connection, so it is copied into a string before the handle is closed or used
 * again.
 */
#include "store/sqlite_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace tamri::store::sqlite {

namespace {

std::string JsonIdArray(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    // The opening bracket alone has size 1, so a larger size means an id has already been written.
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : id) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

// Shifting the bit pattern fixes the byte order whatever the host's is: 1.0f is 0x3f800000 and is
// written as 00 00 80 3f.
std::string VectorToBlob(std::span<const float> v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    out[4 * i + 0] = static_cast<char>(bits & 0xff);
    out[4 * i + 1] = static_cast<char>((bits >> 8) & 0xff);
    out[4 * i + 2] = static_cast<char>((bits >> 16) & 0xff);
    out[4 * i + 3] = static_cast<char>((bits >> 24) & 0xff);
  }
  return out;
}

std::vector<float> BlobToVector(const void* data, size_t bytes) {
  const size_t n = bytes / 4;
  std::vector<float> out(n);
  // SQLite returns a null pointer for a zero-length blob, so data must not reach memcpy in that
  // case.
  if (n == 0) return out;
  const auto* p = static_cast<const unsigned char*>(data);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), p, n * 4);
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint32_t bits = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 |
                      uint32_t{p[4 * i + 2]} << 16 | uint32_t{p[4 * i + 3]} << 24;
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message buffer belongs to SQLite, so it is copied before sqlite3_free releases it.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return Status::Error("sqlite: " + msg);
  }
  return Status::OK();
}

Result<sqlite3*> OpenReadOnly(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed; db is
    // null only when SQLite could not allocate one.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Status::Error(msg);
  }
  return db;
}

namespace {

// Runs one backup from `src` into `dest` to completion; SQLite's message on failure.
Status RunBackup(sqlite3* dest, sqlite3* src) {
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src, "main");
  if (!b) return Status::Error(sqlite3_errmsg(dest));
  int rc = SQLITE_OK;
  for (int attempts = 0; attempts < 100; ++attempts) {
    // A page count of -1 copies all remaining pages in one call. Busy and locked results can be
    // retried on the same backup object, here up to 100 times with 50 ms pauses, about 5 seconds
    // of sleeping in all.
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(50);  // another connection holds a lock
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    // Giving up on a lock may leave no error on the destination connection, so the text then comes
    // from the last step's code.
    return Status::Error(sqlite3_errcode(dest) != SQLITE_OK ? sqlite3_errmsg(dest)
                                                            : sqlite3_errstr(rc));
  }
  return Status::OK();
}

}  // namespace

Status CopyDatabase(const std::string& src_path, const std::string& dest_path) {
  // O_EXCL makes creation fail if the path exists, and the 0600 mode is in place before any data
  // is written. SQLite then opens the empty file without needing its create flag.
  const int fd = ::open(dest_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("create " + dest_path + ": " + std::strerror(errno));
  ::close(fd);
  auto src = OpenReadOnly(src_path);
  if (!src.ok()) return src.status();
  sqlite3* dest = nullptr;
  Status s;
  if (int rc = sqlite3_open_v2(dest_path.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr);
      rc != SQLITE_OK) {
    s = Status::Error(dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc));
  } else {
    s = RunBackup(dest, *src);
    // The source's WAL mark is copied with its first page; a copy is a plain file.
    if (s.ok()) s = Exec(dest, "PRAGMA journal_mode=DELETE");
  }
  sqlite3_close(dest);
  sqlite3_close(*src);
  return s;
}

Status VerifyDatabase(const std::string& path, const std::vector<std::string>& tables) {
  auto db = OpenReadOnly(path);
  if (!db.ok()) return db.status().Wrap("open");
  Status out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(*db, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK) {
    out = Status::Error("quick_check: " + std::string(sqlite3_errmsg(*db)));
  } else {
    const int rc = sqlite3_step(st);
    // quick_check returns the single row "ok" for a sound database and rows describing problems
    // otherwise; the first row is enough to decide. Without a row, the connection's message
    // becomes the verdict.
    const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
    const std::string verdict = text ? reinterpret_cast<const char*>(text) : sqlite3_errmsg(*db);
    if (verdict != "ok") out = Status::Error("quick_check: " + verdict);
  }
  sqlite3_finalize(st);
  // Cleared so that the finalize at the end is a no-op when the second statement is not prepared.
  st = nullptr;
  if (out.ok() &&
      sqlite3_prepare_v2(*db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &st,
                         nullptr) != SQLITE_OK) {
    out = Status::Error("quick_check: " + std::string(sqlite3_errmsg(*db)));
  }
  // Testing out first stops at the first missing table and also keeps the loop from touching a
  // statement that failed to prepare. The reset is needed because SQLite refuses new bindings on a
  // statement that has been stepped.
  for (size_t i = 0; out.ok() && i < tables.size(); ++i) {
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, tables[i].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_ROW) out = Status::Error("missing table " + tables[i]);
  }
  sqlite3_finalize(st);
  sqlite3_close(*db);
  return out;
}

Status RestoreInto(sqlite3* live, const std::string& src_path) {
  auto src = OpenReadOnly(src_path);
  if (!src.ok()) return src.status();
  // Here the open connection is the destination; it stays open and still belongs to the caller.
  Status s = RunBackup(live, *src);
  sqlite3_close(*src);
  return s;
}

std::string ArgTypeName(const Json& v) {
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  return JSONTypeName(v);
}

Stmt::~Stmt() {
  // A moved-from Stmt holds a null statement, so only the final holder returns it.
  if (s_ && cache_) cache_->Return(s_);
}

Status Stmt::Bind(int i, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      sqlite3_bind_null(s_, i);
      return Status::OK();
    case Json::value_t::boolean:
      sqlite3_bind_int(s_, i, v.get<bool>() ? 1 : 0);
      return Status::OK();
    case Json::value_t::number_integer:
      sqlite3_bind_int64(s_, i, v.get<int64_t>());
      return Status::OK();
    case Json::value_t::number_unsigned:
      // SQLite integers are signed 64-bit, so values above INT64_MAX keep their bits and read back
      // negative: 2^64 - 1 is bound as -1.
      sqlite3_bind_int64(s_, i, static_cast<int64_t>(v.get<uint64_t>()));
      return Status::OK();
    case Json::value_t::number_float:
      sqlite3_bind_double(s_, i, v.get<double>());
      return Status::OK();
    case Json::value_t::string:
      BindText(i, v.get_ref<const std::string&>());
      return Status::OK();
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      BindBlob(i, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return Status::OK();
    }
    default:
      return Status::Error("unsupported arg type " + ArgTypeName(v));
  }
}

void Stmt::BindText(int i, std::string_view v) {
  // The explicit length means the view needs no terminator, and SQLITE_TRANSIENT makes SQLite copy
  // the bytes, so a temporary string may be passed.
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Stmt::BindInt64(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
void Stmt::BindDouble(int i, double v) { sqlite3_bind_double(s_, i, v); }
void Stmt::BindBlob(int i, std::string_view bytes) {
  if (bytes.empty()) {
    sqlite3_bind_null(s_, i);
    return;
  }
  sqlite3_bind_blob64(s_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

int Stmt::Step() { return sqlite3_step(s_); }

// Call this right after the failing step, since another call on the same connection can replace
// the message.
Status Stmt::StepError() const {
  return Status::Error(std::string("sqlite step: ") + sqlite3_errmsg(sqlite3_db_handle(s_)));
}

Status Stmt::Run() {
  int rc = Step();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return Status::OK();
  return StepError();
}

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

std::string_view Stmt::TextView(int col) const {
  // The text is fetched before its length because fetching may convert the value, and the byte
  // count must describe the converted form. NULL and empty text both give an empty view; IsNull
  // tells them apart.
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

std::vector<float> Stmt::Vector(int col) const {
  // The type is tested before the blob is fetched, since column_blob would also hand back the
  // bytes of text or numbers.
  if (Type(col) != SQLITE_BLOB) return {};
  const void* p = sqlite3_column_blob(s_, col);
  return BlobToVector(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

void Stmt::VectorInto(int col, std::vector<float>& out) const {
  out.clear();
  if (Type(col) != SQLITE_BLOB) return;
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s_, col));
  const size_t n = static_cast<size_t>(sqlite3_column_bytes(s_, col)) / 4;
  out.resize(n);
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out.data(), p, n * 4);
  } else {
    out = BlobToVector(p, n * 4);
  }
}

Json Stmt::Value(int col) const {
  switch (Type(col)) {
    case SQLITE_INTEGER:
      return Int64(col);
    case SQLITE_FLOAT:
      return Double(col);
    case SQLITE_TEXT:
      return Text(col);
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
      const int n = sqlite3_column_bytes(s_, col);
      return Json::binary(std::vector<uint8_t>(p, p + n));
    }
    default:
      return nullptr;
  }
}

Result<Stmt> StatementCache::Get(const std::string& sql) {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(sql);
    if (it != idle_.end() && !it->second.empty()) {
      // Popping gives the caller sole use of the statement, so a second request for the same SQL
      // takes another idle one or prepares its own. Preparing happens after the lock is released.
      sqlite3_stmt* s = it->second.back();
      it->second.pop_back();
      return Stmt(this, s);
    }
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &s, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    return Status::Error("sqlite prepare: " + msg);
  }
  // Blank or comment-only SQL prepares successfully but yields no statement.
  if (!s) return Status::Error("sqlite prepare: empty statement");
  return Stmt(this, s);
}

void StatementCache::Return(sqlite3_stmt* s) {
  // Resetting ends the statement's run and any read transaction it held open, and clearing stops
  // old values from reaching the next user. Both come before the push, after which another thread
  // may take the statement.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  std::lock_guard lock(mu_);
  idle_[sqlite3_sql(s)].push_back(s);
}

void StatementCache::Clear() {
  // This has to run while the connection is still open, because sqlite3_close refuses to close one
  // with unfinalized statements.
  std::lock_guard lock(mu_);
  for (auto& [sql, list] : idle_) {
    for (sqlite3_stmt* s : list) sqlite3_finalize(s);
  }
  idle_.clear();
}

Status StepRowsOfIds(Stmt& st, const std::vector<std::string>& ids,
                     const std::function<void(size_t i, const Stmt& st)>& row) {
  std::unordered_map<std::string_view, size_t> slot;
  slot.reserve(ids.size());
  // The keys are views into ids, which must stay unchanged during the call. emplace keeps the
  // first position of a duplicate: for a, b, a, the row of a is reported at 0 and not at 2.
  for (size_t i = 0; i < ids.size(); ++i) slot.emplace(ids[i], i);
  st.BindText(1, JsonIdArray(ids));
  // Rows arrive in the query's order, not that of ids, and ids without a row get no callback. An
  // error part way leaves the earlier callbacks already made.
  for (int rc; (rc = st.Step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return st.StepError();
    if (auto at = slot.find(st.TextView(0)); at != slot.end()) row(at->second, st);
  }
  return Status::OK();
}

}  // namespace tamri::store::sqlite
