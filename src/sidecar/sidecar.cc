#include "sidecar/sidecar.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "common/flat_json.h"
#include "common/log.h"
#include "common/time.h"
#include "consolidation/client.h"
#include "ipc/socket.h"
#include "sidecar/consolidation_task.h"
#include "store/sidecar_protocol.h"

namespace tamri::sidecar {

namespace proto = store::sidecar_protocol;
using store::kVectorDim;
using store::MemoryRecord;

namespace {

constexpr const char* kDatabaseFile = "sidecar.db";
const std::string kReadRows =
    "SELECT id,agent_id,namespace,content,category,tier,importance,quality_score,recall_count,"
    "useful_count,not_useful_count,freshness,version,source,volatile_flag,is_deleted,"
    "derived_from,last_recalled_at,created_at,updated_at FROM memories "
    "WHERE id IN (SELECT value FROM json_each(?))";
// Whether approximate candidates may be hits (live, with content), read from the index of the
// shown columns rather than the rows (whose vectors would be read along).
const std::string kRankColumns =
    "SELECT id,is_deleted,content='' FROM memories INDEXED BY idx_memories_shown "
    "WHERE id IN (SELECT value FROM json_each(?))";
const std::string kReadVector =
    "SELECT id,vector FROM memories WHERE is_deleted=0 AND id IN (SELECT value FROM json_each(?))";
const std::string kLoadVectors =
    "SELECT id,vector FROM memories WHERE is_deleted=0 AND vector IS NOT NULL";
const std::string kConsolidationRows =
    "SELECT id,category,content,useful_count,not_useful_count,created_at,last_recalled_at "
    "FROM memories WHERE is_deleted=0";
// Neighbours taken from the approximate index per row.
constexpr size_t kMaxNeighbours = 64;
// How far the approximate index's similarity may be from the cosine, with room to spare (0.016
// at worst in its tests at 1024 values).
constexpr double kGraphError = 0.02;

// Columns an update may not write: the row's identity and the vector (which has no literal).
bool WritableColumn(const std::string& c) { return c != "id" && c != "vector"; }

// A vector from the request, refused unless empty or of the index dimension.
Result<std::vector<float>> VectorOf(const Json& req, const char* key) {
  // An empty vector passes, and what it means is left to the caller: Search treats it as a listing
  // without a query.
  std::vector<float> v;
  JsonDecoder d(req);
  d.Get(key, v);
  if (!d.ok()) return d.status();
  if (!v.empty() && v.size() != static_cast<size_t>(kVectorDim)) {
    return Status::Error("vector of " + std::to_string(v.size()) + " values, want " +
                         std::to_string(kVectorDim));
  }
  return v;
}

// Wraps the error with the row's id, quoted as JSON, so that a refused batch tells the sender
// which row to look at.
Status CheckRowVector(const Json& row) {
  auto v = VectorOf(row, "vector");
  if (!v.ok()) return v.status().Wrap("row " + Json(row.value("id", "")).dump());
  return Status::OK();
}

// Uses the JSON library's binary type, so a vector blob can travel in the same object as the text
// and number columns given to SetColumns.
Json Binary(const std::string& bytes) {
  return Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// A search weight as the store scores it: importance, 1 when 0 or less.
Result<Json> ParseRecords(const Json& req) {
  // The records come as a JSON array encoded inside a string, so the text is parsed a second time
  // here. The parse is told not to throw, and bad text shows up as a discarded value. An empty
  // array is accepted and leads to zero inserts.
  std::string text;
  JsonDecoder d(req);
  d.Get("records", text);
  if (!d.ok()) return d.status();
  Json rows = Json::parse(text, nullptr, false);
  if (rows.is_discarded() || !rows.is_array()) {
    return Status::Error("records: want a JSON array of row objects");
  }
  for (const auto& r : rows) {
    if (!r.is_object()) return Status::Error("records: want a JSON array of row objects");
  }
  return rows;
}

}  // namespace

Result<std::unique_ptr<Sidecar>> Sidecar::Open(const Options& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec) return Status::Error("sidecar data dir " + options.data_dir + ": " + ec.message());
  ::chmod(options.data_dir.c_str(), 0700);
  const std::string path = (std::filesystem::path(options.data_dir) / kDatabaseFile).string();
  // The store opens first because the reader is read-only and cannot create the database file.
  auto store = store::SQLiteClient::Open(path);
  if (!store.ok()) return store.status();
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. It holds the message, so the text is
    // copied out before the handle is closed; closing a null handle does nothing.
    std::string msg = reader ? sqlite3_errmsg(reader) : "out of memory";
    sqlite3_close(reader);
    return Status::Error("sqlite open: " + msg);
  }
  sqlite3_busy_timeout(reader, 5000);
  std::unique_ptr<Sidecar> s(new Sidecar(options, std::move(store).value(), reader));
  // From here the Sidecar owns the reader, so an early return closes it through the destructor.
  // The pipe must exist before Serve runs, since each worker adds its read end to an epoll set.
  if (::pipe2(s->stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Status::Error(std::string("sidecar pipe: ") + strerror(errno));
  }
  // The thread keeps a plain pointer to the heap object, which stays valid when the unique_ptr
  // moves to the caller. It is started last, so a failed Open leaves no thread behind.
  s->ann_builder_ = std::thread([p = s.get()] { p->BuildAnn(); });
  return s;
}

Sidecar::Sidecar(const Options& options, std::unique_ptr<store::SQLiteClient> store,
                 sqlite3* reader)
    : options_(options),
      store_(std::move(store)),
      reader_(reader),
      reads_(std::make_unique<store::sqlite::StatementCache>(reader)),
      ann_(kVectorDim) {}

// The order matters: the loader uses the cached statements, so it is stopped and joined first, and
// the statements go before the connection, because sqlite3_close refuses a connection with
// unfinalized statements. Serve must have returned before this runs, since its workers use the
// same members.
Sidecar::~Sidecar() {
  Stop();
  if (ann_builder_.joinable()) ann_builder_.join();
  reads_.reset();
  sqlite3_close(reader_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void Sidecar::Stop() {
  stopping_ = true;
  // Nobody reads this byte, so the pipe stays readable and wakes every worker, also one that
  // starts waiting later. A failed write on a full pipe does no harm, as the pipe is then readable
  // already. The flag is set first so that a woken worker sees it.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
}

// Joining makes the thread no longer joinable, so a later call returns at once and the destructor
// skips its own join. Two threads must not call this at the same time, since joining one thread
// object from both is undefined.
void Sidecar::WaitAnnReady() {
  if (ann_builder_.joinable()) ann_builder_.join();
}

// Scans on the read-only connection while requests are already being served, and looks at the stop
// flag before each row so that shutdown need not wait for the whole table.
void Sidecar::BuildAnn() {
  // Rows written meanwhile are indexed by their writers; the load never overwrites them.
  auto st = reads_->Get(kLoadVectors);
  if (st.ok()) {
    std::vector<float> vec;
    size_t n = 0;
    while (!stopping_ && st->Step() == SQLITE_ROW) {
      st->VectorInto(1, vec);
      ann_.Upsert(st->Text(0), vec, /*if_absent=*/true);
      ++n;
    }
    // Rows whose vector is missing, zero or of another length are read but not indexed.
    Logf("[sidecar] approximate index ready: {} rows ({} read)", ann_.size(), n);
  } else {
    Logf("[sidecar] approximate index not built: {}", st.message());
  }
  // Set last: until then Search and Neighbours take their exact paths rather than trust a
  // half-filled index.
  ann_ready_ = true;
}

// Copies the stored state of one row into the approximate index, and is called after a write to
// it. The query leaves out deleted rows, so a missing or deleted row leaves the optional unset and
// its entry is removed. If the read fails, the index entry stays as it was.
void Sidecar::ReindexRow(const std::string& id) {
  std::optional<std::vector<float>> vec;
  Status read = store_->ReadRowsOfIds(
      kReadVector, {id}, [&](size_t, const store::sqlite::Stmt& r) { vec = r.Vector(1); });
  if (!read.ok()) return;
  if (vec) {
    ann_.Upsert(id, *vec);
  } else {
    ann_.Remove(id);
  }
}

Result<std::vector<Sidecar::RowText>> Sidecar::ReadRows(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<RowText>{};
  // One statement for all the rows (one read transaction) on the store's own connection, whose
  // page cache survives the writes between searches (the recall counts after each recall); the
  // rows come back in the ids' order, written as JSON text straight from the columns.
  static constexpr const char* kKeys[] = {"id",           "agent_id",         "namespace",
                                          "content",      "category",         "tier",
                                          "importance",   "quality_score",    "recall_count",
                                          "useful_count", "not_useful_count", "freshness",
                                          "version",      "source",           "volatile_flag",
                                          "is_deleted",   "derived_from",     "last_recalled_at",
                                          "created_at",   "updated_at"};
  // One slot per id, filled by position. An id with no row keeps its default slot, which is how
  // PutRow tells a taken id from another insert failure.
  std::vector<RowText> rows(ids.size());
  Status read = store_->ReadRowsOfIds(kReadRows, ids, [&](size_t i, const store::sqlite::Stmt& r) {
    RowText& row = rows[i];
    std::string& out = row.json;
    out.reserve(512);
    for (int c = 0; c < 20; ++c) {
      out.push_back(c == 0 ? '{' : ',');
      AppendJSONString(out, kKeys[c]);
      out.push_back(':');
      // The case numbers are column positions in kReadRows: 6 and 7 are reals, 8 to 10 and 12
      // integers, 14 and 15 flags written as true or false. Other columns are written as JSON
      // strings, so a new numeric column needs its own case.
      switch (c) {
        case 0:
          AppendJSONString(out, ids[i]);
          break;
        case 6:
        case 7:
          AppendJSONNumber(out, r.Double(c));
          break;
        case 8:
        case 9:
        case 10:
        case 12:
          out += std::to_string(r.Int64(c));
          break;
        case 14:
        case 15:
          out += r.Int64(c) != 0 ? "true" : "false";
          break;
        default:
          AppendJSONString(out, r.TextView(c));
      }
    }
    out.push_back('}');
    // Deleted rows and content-less stubs are never hits.
    row.present = true;
    // Columns 15 and 3 are is_deleted and content. The JSON is built even for rows that are not
    // hits, and the caller decides whether to use it.
    row.hit = r.Int64(15) == 0 && !r.TextView(3).empty();
  });
  if (!read.ok()) return read;
  return rows;
}

// Turns approximate hits into at most top_k ids in exact order. Candidates without an exact score,
// deleted or without content are dropped before the cut, so they take no place from a usable one.
Result<std::vector<std::string>> Sidecar::RankCandidates(std::span<const float> query,
                                                         std::vector<AnnIndex::Hit> hits,
                                                         size_t top_k) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (auto& h : hits) ids.push_back(std::move(h.id));
  // The graph's similarities are approximate: the exact index scores the candidates as an exact
  // search would (cosine × importance), and has no row for a deleted memory.
  const std::vector<std::optional<double>> score = store_->Scores(query, ids);
  std::vector<std::pair<double, size_t>> scored;
  Status read =
      store_->ReadRowsOfIds(kRankColumns, ids, [&](size_t i, const store::sqlite::Stmt& r) {
        // The rows may arrive in any order, so the pair keeps the candidate's position i, which
        // later serves as the tie-break and as the index back into ids.
        if (score[i] && r.Int64(1) == 0 && r.Int64(2) == 0) scored.emplace_back(*score[i], i);
      });
  if (!read.ok()) return read;
  // Equal scores keep the graph's order.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (scored.size() > top_k) scored.resize(top_k);
  std::vector<std::string> out;
  out.reserve(scored.size());
  for (const auto& [s, i] : scored) out.push_back(std::move(ids[i]));
  return out;
}

Json Sidecar::Handle(const Json& request) {
  // Declared outside the try block so that the catch can name the request type in its reply. It is
  // still empty when the failure came before the type was read, and "dispatch" stands in for it.
  std::string type;
  try {
    if (!request.is_object()) return proto::ErrorReply("decode", "request is not an object");
    auto t = request.find("type");
    // A request with a "task" and no "type" is a consolidation run and bypasses Dispatch; one that
    // has both goes by its type.
    if (t == request.end() && request.contains("task")) return Consolidate(request);
    if (t == request.end() || !t->is_string()) {
      return proto::ErrorReply("decode", "request has no \"type\"");
    }
    type = t->get<std::string>();
    auto report = Dispatch(type, request);
    if (!report.ok()) return proto::ErrorReply(type, report.message());
    return *report;
  } catch (const std::exception& e) {
    return proto::ErrorReply(type.empty() ? "dispatch" : type, e.what());
  }
}

// Errors come back as a Status, which Handle turns into an error reply under the request type. A
// new type needs a line here, or it is answered as unknown.
Result<Json> Sidecar::Dispatch(const std::string& type, const Json& req) {
  if (type == proto::kInsert) return Insert(req);
  if (type == proto::kSearch) return Search(req);
  if (type == proto::kStats) return Stats();
  if (type == proto::kUpdate) return Update(req);
  if (type == proto::kUpdateMany) return UpdateMany(req);
  if (type == proto::kQuery) return Query(req);
  if (type == proto::kDelete) return Delete(req);
  if (type == proto::kCorrect) return Correct(req);
  if (type == proto::kMerge) return Merge(req);
  if (type == proto::kEpisodeState) return EpisodeState(req);
  if (type == proto::kQueued) return Queued();
  return Status::Error("unknown request type " + Json(type).dump());
}

// Stores one full row, new or replacing, then sets the columns in extra and reindexes. On both
// paths the counts, flags and version come from the request, with defaults for an empty tier or
// freshness and for a version below 1.
Status Sidecar::PutRow(const Json& row) {
  MemoryRecord m = proto::MemoryFromRow(row);
  if (m.id.empty()) return Status::Error("row without an id");
  if (m.tier.empty()) m.tier = store::kTierNormal;
  Json extra{{"recall_count", m.recall_count},
             {"useful_count", m.useful_count},
             {"not_useful_count", m.not_useful_count},
             {"freshness", m.freshness.empty() ? store::kFreshnessFresh : m.freshness},
             {"version", m.version > 0 ? m.version : 1},
             {"source", m.source},
             {"volatile_flag", m.volatile_flag},
             {"is_deleted", m.is_deleted},
             {"last_recalled_at", row.value("last_recalled_at", "")}};
  // An importance of 0 or less is left out, so on a replace the stored importance survives.
  if (m.importance > 0) extra["importance"] = m.importance;
  for (const char* t : {"created_at", "updated_at"}) {
    if (auto it = row.find(t); it != row.end() && it->is_string() && !it->empty()) extra[t] = *it;
  }
  if (!store_->InsertMemory(m).ok()) {
    // The id is taken: the row replaces the stored one (a replayed or repeated insert).
    auto existing = ReadRows({m.id});
    if (!existing.ok()) return existing.status();
    // If no row has this id, the insert failed for another reason. It is tried once more and that
    // status is the answer.
    if (!existing->front().present) return store_->InsertMemory(m);
    extra.update(Json{{"agent_id", m.agent_id},
                      {"namespace", m.ns},
                      {"content", m.content},
                      {"category", m.category},
                      {"tier", m.tier},
                      {"quality_score", m.quality_score},
                      {"derived_from", m.derived_from},
                      {"vector", Binary(store::sqlite::VectorToBlob(m.vector))}});
  }
  Status s = store_->SetColumns(m.id, extra);
  // Runs even when SetColumns failed, because the insert before it may already have stored a row
  // that the index must know.
  ReindexRow(m.id);
  return s;
}

Result<Json> Sidecar::Insert(const Json& req) {
  const std::string table = req.value("table", "");
  auto rows = ParseRecords(req);
  if (!rows.ok()) return rows.status();
  // Episodes are inserted one by one as given. They have no vector to check and no entry in the
  // approximate index.
  if (table == "episodes") {
    for (const auto& r : *rows) {
      if (Status s = store_->Insert("episodes", r); !s.ok()) return s;
    }
    return proto::OkReply(Json{{"inserted", rows->size()}});
  }
  if (table != "memories") return Status::Error("unknown table " + Json(table).dump());
  // All vectors are checked before the first write, so one of the wrong length refuses the batch
  // with nothing stored.
  for (const auto& r : *rows) {
    if (Status s = CheckRowVector(r); !s.ok()) return s;
  }
  if (auto ep = req.find("episode_id"); ep != req.end() && ep->is_string()) {
    // Memories distilled from one episode, stored together with the episode's mark.
    std::vector<MemoryRecord> ms;
    for (const auto& r : *rows) ms.push_back(proto::MemoryFromRow(r));
    auto statuses = store_->InsertDerived(ep->get<std::string>(), ms);
    // The report has one entry per memory in request order: null for a stored one, the error
    // message for a failed one. The reply is OK even when some entries failed, so the sender must
    // look at each.
    Json report = Json::array();
    for (size_t i = 0; i < statuses.size(); ++i) {
      report.push_back(statuses[i].ok() ? Json() : Json(statuses[i].message()));
      if (statuses[i].ok()) ReindexRow(ms[i].id);
    }
    return proto::OkReply(report);
  }
  // The loop stops at the first failure and the rows before it stay stored. Sending the batch
  // again is possible, since PutRow replaces ids that exist.
  for (const auto& r : *rows) {
    if (Status s = PutRow(r); !s.ok()) return s;
  }
  return proto::OkReply(Json{{"inserted", rows->size()}});
}

// Picks ids by the approximate or the exact route, then reads the rows in that order and joins
// their ready-made JSON text, without building a Json value for each.
Result<Json> Sidecar::Search(const Json& req) {
  auto q = VectorOf(req, "vector");
  if (!q.ok()) return q.status();
  int64_t top_k = 0;
  std::string ns;
  JsonDecoder d(req);
  d.Get("top_k", top_k).Get("namespace", ns);
  if (!d.ok()) return d.status();
  if (top_k <= 0) return proto::OkReply(Json::array(), "0 hits");
  if (q->empty()) q->assign(kVectorDim, 0.0f);  // no vector: a listing
  const bool zero = std::all_of(q->begin(), q->end(), [](float x) { return x == 0.0f; });

  std::vector<std::string> ids;
  // The approximate route passes no namespace to the index, so a namespace needs the exact one, as
  // does a zero query, which has no direction to compare. The index must also be loaded and hold
  // at least ann_min_rows rows.
  const bool approximate =
      ns.empty() && !zero && ann_ready_ && ann_.size() >= options_.ann_min_rows;
  if (approximate) {
    auto ranked =
        RankCandidates(*q, ann_.Search(*q, std::max<size_t>(static_cast<size_t>(top_k) * 4, 64)),
                       static_cast<size_t>(top_k));
    if (!ranked.ok()) return ranked.status();
    ids = std::move(ranked).value();
  } else {
    // Only the ids: the store's search would also read its own columns of the rows, which the
    // reply does not use.
    auto found = store_->SearchIds(*q, top_k, ns);
    if (!found.ok()) return found.status();
    ids = std::move(found).value();
  }
  auto rows = ReadRows(ids);
  if (!rows.ok()) return rows.status();
  std::string report = "[";
  size_t n = 0;
  for (const RowText& row : *rows) {
    // The ids were chosen by an earlier read, so a row may have been deleted or emptied since.
    // Such a row is skipped here, and the reply may hold fewer than top_k hits.
    if (!row.hit) continue;
    if (n == static_cast<size_t>(top_k)) break;
    if (n++ > 0) report.push_back(',');
    report += row.json;
  }
  report.push_back(']');
  return proto::OkReplyText(std::move(report),
                            std::to_string(n) + (approximate ? " hits (approximate)" : " hits"));
}

Result<Json> Sidecar::Stats() {
  auto s = store_->Stats();
  if (!s.ok()) return s.status();
  // The two counts go out under two names each, and the index size and readiness come from memory
  // rather than from the database.
  return proto::OkReply(Json{{"total_memories", (*s)["memory_count"]},
                             {"total_episodes", (*s)["episode_count"]},
                             {"memory_count", (*s)["memory_count"]},
                             {"episode_count", (*s)["episode_count"]},
                             {"tombstone_count", (*s)["tombstone_count"]},
                             {"ann_rows", ann_.size()},
                             {"ann_ready", ann_ready_.load()},
                             {"db_path", (*s)["db_path"]}});
}

// Splits the field list into plain values and columns to increment, checking all of it before the
// caller writes anything. One bad field refuses the whole update.
Result<Sidecar::FieldUpdate> Sidecar::ParseFields(const std::string& text) {
  const char* kShape = "fields: want a JSON array of {\"column\",\"value\"} objects";
  Json fields = Json::parse(text, nullptr, false);
  if (fields.is_discarded() || !fields.is_array()) return Status::Error(kShape);
  FieldUpdate out;
  // Counts the fields as sent, increments included; Update reports this number, not the number of
  // rows changed.
  out.count = fields.size();
  for (const auto& f : fields) {
    if (!f.is_object() || !f.value("column", Json()).is_string() ||
        !f.value("value", Json()).is_string()) {
      return Status::Error(kShape);
    }
    const std::string col = f["column"].get<std::string>();
    if (!WritableColumn(col)) return Status::Error("column " + Json(col).dump() + " is read-only");
    bool inc = false;
    auto v = proto::ParseFieldLiteral(f["value"].get<std::string>(), inc);
    if (!v.ok()) return v.status().Wrap("column " + col);
    if (inc) {
      // The three counters are the columns that may be incremented; they can also be set to a
      // plain value.
      if (col != "recall_count" && col != "useful_count" && col != "not_useful_count") {
        return Status::Error("column " + Json(col).dump() + " cannot be incremented");
      }
      out.increments.push_back(col);
    } else {
      // A column given twice as a plain value keeps the last one, while a counter listed twice is
      // incremented twice.
      out.plain[col] = *v;
    }
  }
  return out;
}

Result<Json> Sidecar::Update(const Json& req) {
  // Another table is answered with OK and an empty object, and nothing is written.
  if (req.value("table", "memories") != "memories") return proto::OkReply(Json::object());
  std::string id, fields_text;
  JsonDecoder d(req);
  d.Get("id", id).Get("fields", fields_text);
  if (!d.ok()) return d.status();
  auto update = ParseFields(fields_text);
  if (!update.ok()) return update.status();
  if (Status s = ApplyFields(id, *update); !s.ok()) return s;
  return proto::OkReply(Json{{"updated", update->count}});
}

Result<Json> Sidecar::UpdateMany(const Json& req) {
  if (req.value("table", "memories") != "memories") return proto::OkReply(Json::object());
  std::vector<std::string> ids;
  std::string fields_text;
  JsonDecoder d(req);
  d.Get("ids", ids).Get("fields", fields_text);
  if (!d.ok()) return d.status();
  auto update = ParseFields(fields_text);
  if (!update.ok()) return update.status();
  const Json& plain = update->plain;
  // The shape must match exactly: one increment of recall_count plus the recall time and freshness
  // as text, nothing more. RecordRecalls takes just these values, so any further field sends the
  // request to the loop below.
  if (update->increments == std::vector<std::string>{"recall_count"} && plain.size() == 2 &&
      plain.contains("last_recalled_at") && plain["last_recalled_at"].is_string() &&
      plain.contains("freshness") && plain["freshness"].is_string()) {
    // A recall's counts: one transaction for all of them.
    if (Status s = store_->RecordRecalls(ids, plain["last_recalled_at"].get<std::string>(),
                                         plain["freshness"].get<std::string>());
        !s.ok()) {
      return s;
    }
    return proto::OkReply(Json{{"updated", ids.size()}});
  }
  // Every id is tried; the first failure is the answer.
  Status first = Status::OK();
  for (const auto& id : ids) {
    if (Status s = ApplyFields(id, *update); first.ok() && !s.ok()) first = s;
  }
  if (!first.ok()) return first;
  return proto::OkReply(Json{{"updated", ids.size()}});
}

Status Sidecar::ApplyFields(const std::string& id, const FieldUpdate& update) {
  // A copy, because the loop erases columns from it while UpdateMany passes the same update for
  // the next id.
  Json plain = update.plain;
  for (const auto& col : update.increments) {
    Json one{{col, store::IncNumberMarker()}};
    if (col == "recall_count") {
      // The recall time and freshness go with the count, in one statement.
      for (const char* k : {"last_recalled_at", "freshness"}) {
        if (plain.contains(k) && plain[k].is_string()) {
          one[k] = plain[k];
          plain.erase(k);
        }
      }
    }
    if (Status s = store_->Update("memories", id, one); !s.ok()) return s;
  }
  // Whatever the increments did not take along is set here. For a recall with just its time and
  // freshness nothing is left, so both the write and the reindexing are skipped. Reindexing
  // matters because is_deleted is writable and decides whether the row belongs in the index.
  if (!plain.empty()) {
    if (Status s = store_->SetColumns(id, plain); !s.ok()) return s;
    ReindexRow(id);
  }
  return Status::OK();
}

Result<Json> Sidecar::Query(const Json& req) {
  int64_t min_recall = 0, limit = 0;
  JsonDecoder d(req);
  d.Get("min_recall", min_recall).Get("limit", limit);
  if (!d.ok()) return d.status();
  auto rows = store_->GetSkillCandidates(min_recall, limit);
  if (!rows.ok()) return rows.status();
  Json out = Json::array();
  for (const auto& m : *rows) out.push_back(proto::MemoryRow(m));
  return proto::OkReply(out);
}

Result<Json> Sidecar::Delete(const Json& req) {
  std::string id, reason;
  JsonDecoder d(req);
  d.Get("id", id).Get("reason", reason);
  if (!d.ok()) return d.status();
  if (Status s = store_->SoftDelete(id, reason); !s.ok()) return s;
  // The entry can be dropped without reading the row back, since a deleted row has no place in the
  // index. This comes after the store's success, so a failed delete leaves the memory searchable.
  ann_.Remove(id);
  return proto::OkReply(Json{{"deleted", id}});
}

Result<Json> Sidecar::Correct(const Json& req) {
  std::string id, content, source;
  JsonDecoder d(req);
  d.Get("id", id).Get("content", content).Get("source", source);
  if (!d.ok()) return d.status();
  auto vec = VectorOf(req, "vector");
  if (!vec.ok()) return vec.status();
  if (Status s = store_->UpdateMemoryContent(id, content, source, *vec); !s.ok()) return s;
  // The index is refreshed from the stored row rather than from the request's vector, so it
  // follows whatever the store kept.
  ReindexRow(id);
  return proto::OkReply(Json{{"corrected", id}});
}

Result<Json> Sidecar::Merge(const Json& req) {
  std::string id, content;
  JsonDecoder d(req);
  d.Get("id", id).Get("content", content);
  if (!d.ok()) return d.status();
  auto vec = VectorOf(req, "vector");
  if (!vec.ok()) return vec.status();
  // The store decides the merged version and importance, and the reply passes them back to the
  // sender.
  auto merged = store_->MergeDuplicate(id, content, *vec);
  if (!merged.ok()) return merged.status();
  ReindexRow(id);
  return proto::OkReply(Json{{"version", merged->version}, {"importance", merged->importance}});
}

Result<Json> Sidecar::EpisodeState(const Json& req) {
  std::string id, state;
  JsonDecoder d(req);
  d.Get("id", id).Get("state", state);
  if (!d.ok()) return d.status();
  Status s;
  if (state == "queued") {
    s = store_->MarkEpisodeQueued(id);
  } else if (state == "distilled") {
    s = store_->MarkEpisodeDistilled(id);
  } else {
    // An unknown state is refused before anything is written.
    return Status::Error("unknown episode state " + Json(state).dump());
  }
  if (!s.ok()) return s;
  return proto::OkReply(Json{{"id", id}, {"state", state}});
}

Result<Json> Sidecar::Queued() {
  auto eps = store_->QueuedEpisodes();
  if (!eps.ok()) return eps.status();
  Json out = Json::array();
  for (const auto& e : *eps) out.push_back(ToJson(ToJSON(e)));
  return proto::OkReply(out);
}

Result<std::vector<std::vector<uint32_t>>> Sidecar::Neighbours(
    const std::unordered_map<std::string, uint32_t>& index, double min_cosine) {
  const size_t n = index.size();
  const bool approximate = ann_ready_ && n >= options_.consolidation_exact_rows;
  std::vector<std::vector<uint32_t>> out(approximate ? n : 0);
  std::vector<float> matrix(approximate ? 0 : n * kVectorDim, 0.0f);
  auto st = reads_->Get(kLoadVectors);
  if (!st.ok()) return st.status();
  std::vector<float> vec;
  std::vector<std::string> close_ids;
  std::vector<uint32_t> close_rows;
  int rc;
  while ((rc = st->Step()) == SQLITE_ROW) {
    auto it = index.find(st->Text(0));
    if (it == index.end()) continue;  // written after the rows were read
    st->VectorInto(1, vec);
    if (vec.size() != static_cast<size_t>(kVectorDim)) continue;
    double norm = 0;
    for (float x : vec) norm += static_cast<double>(x) * x;
    if (norm == 0) continue;
    norm = std::sqrt(norm);
    for (float& x : vec) x = static_cast<float>(x / norm);
    if (!approximate) {
      std::copy(vec.begin(), vec.end(), matrix.begin() + it->second * kVectorDim);
      continue;
    }
    // The graph's similarities are within about 0.02 of the cosine: a candidate that close to
    // the bound is decided by its exact cosine, from its stored vector.
    close_ids.clear();
    close_rows.clear();
    for (const auto& h : ann_.Search(vec, kMaxNeighbours)) {
      auto hit = index.find(h.id);
      if (hit == index.end() || hit->second == it->second) continue;
      if (h.cosine >= min_cosine + kGraphError) {
        out[it->second].push_back(hit->second);
      } else if (h.cosine > min_cosine - kGraphError) {
        close_ids.push_back(h.id);
        close_rows.push_back(hit->second);
      }
    }
    if (close_ids.empty()) continue;
    auto stored = store_->StoredVectors(close_ids);
    if (!stored.ok()) return stored.status();
    for (size_t k = 0; k < close_ids.size(); ++k) {
      if (store::CosineSim(vec, (*stored)[k]) >= min_cosine) {
        out[it->second].push_back(close_rows[k]);
      }
    }
  }
  if (rc != SQLITE_DONE) return st->StepError();
  if (approximate) return out;
  return ExactNeighbours(matrix, kVectorDim, min_cosine);
}

// Checks the request, loads the live rows, finds neighbours, clusters them and builds the report.
// The label in each error reply names the stage that failed: "decode", "load" or "cluster".
Json Sidecar::Consolidate(const Json& req) {
  auto r = consolidation::RequestFromJSON(req);
  if (!r.ok()) return proto::ErrorReply("decode", r.message());
  // Written as a negated comparison so that NaN is refused too; infinity is caught by the second
  // test.
  if (!(r->epsilon > 0) || !std::isfinite(r->epsilon)) {
    return proto::ErrorReply("decode", "epsilon must be a positive number");
  }
  if (r->min_points < 1) return proto::ErrorReply("decode", "min_points must be at least 1");
  // A second run is refused at once rather than queued, so it does not tie up another worker while
  // the first one computes.
  std::unique_lock lock(consolidate_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return proto::ErrorReply("cluster", "a consolidation run is already under way");
  }
  // The rows this sidecar holds; the paths of the request name the service's files, which are
  // never opened here.
  std::vector<ConsolidationRow> rows;
  std::unordered_map<std::string, uint32_t> index;
  {
    auto st = reads_->Get(kConsolidationRows);
    if (!st.ok()) return proto::ErrorReply("load", st.message());
    int rc;
    while ((rc = st->Step()) == SQLITE_ROW) {
      ConsolidationRow row;
      row.id = st->Text(0);
      row.category = st->Text(1);
      row.content = st->Text(2);
      row.useful_count = st->Int64(3);
      row.not_useful_count = st->Int64(4);
      // A time that does not parse becomes the zero time, which DecayRates takes as absent.
      row.created_at = ParseRFC3339(st->Text(5)).value_or(kZeroTime);
      row.last_recalled_at = ParseRFC3339(st->Text(6)).value_or(kZeroTime);
      // The position stored here is the point's number in the neighbour lists and labels, so rows
      // must not be reordered or filtered after this.
      index.emplace(row.id, static_cast<uint32_t>(rows.size()));
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return proto::ErrorReply("load", st->StepError().message());
  }
  if (rows.empty()) return proto::ErrorReply("cluster", "no data");
  auto neighbours = Neighbours(index, CosineBound(r->epsilon));
  if (!neighbours.ok()) return proto::ErrorReply("load", neighbours.message());
  const auto labels = Dbscan(rows.size(), r->min_points, *neighbours);
  const auto report = BuildReport(r->task, rows, labels, std::chrono::system_clock::now());
  Logf("[sidecar] consolidation {}: {} memories, {} clusters, {} noise", Json(r->task).dump(),
       rows.size(), report.clusters, report.noise);
  return proto::OkReply(consolidation::ToJSON(report),
                        std::to_string(report.clusters) + " clusters");
}

// Blocks until Stop is called and the workers have left. Each worker handles one connection at a
// time, so a long consolidation run occupies one worker while the others go on answering.
void Sidecar::Serve(int listen_fd) {
  // Each worker waits on an epoll set of its own in which the listening socket is exclusive, so
  // a connection wakes one worker, not all of them; the stop pipe wakes every worker.
  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, options_.workers); ++i) {
    workers.emplace_back([this, listen_fd] {
      ipc::Fd ep(::epoll_create1(EPOLL_CLOEXEC));
      epoll_event listen_ev{};
      listen_ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      listen_ev.data.fd = listen_fd;
      epoll_event stop_ev{};
      stop_ev.events = EPOLLIN;
      stop_ev.data.fd = stop_pipe_[0];
      // A worker that cannot set up its epoll set logs the reason and leaves; the others are not
      // affected.
      if (!ep.valid() || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, listen_fd, &listen_ev) != 0 ||
          ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, stop_pipe_[0], &stop_ev) != 0) {
        Logf("[sidecar] worker not started: epoll: {}", strerror(errno));
        return;
      }
      while (!stopping_) {
        epoll_event ev[2];
        const int n = ::epoll_wait(ep.get(), ev, 2, -1);
        // A wait cut short by a signal returns here, and the loop checks the stop flag before
        // waiting again.
        if (n < 0) continue;
        if (stopping_ || std::any_of(ev, ev + n, [&](const epoll_event& e) {
              return e.data.fd == stop_pipe_[0];
            })) {
          break;
        }
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;  // another worker took it, or the peer left
        ipc::Fd conn(fd);
        // An exception leaving a thread function would end the whole process, so a failure is
        // confined to its connection.
        try {
          ServeOne(conn.get());
        } catch (const std::exception& e) {
          Logf("[sidecar] connection failed: {}", e.what());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
}

// Answers one request. A frame over the size limit gets an error reply, while other read failures,
// such as a timeout, end the connection without one.
void Sidecar::ServeOne(int fd) {
  const long uid = ipc::PeerUid(fd);
  // The peer must run under the same effective user as the sidecar; others are turned away before
  // any of their data is read.
  if (uid != static_cast<long>(::geteuid())) {
    Logf("[sidecar] refused a connection from uid {}", uid);
    return;
  }
  auto body = ipc::ReadFrame(fd, options_.max_frame, ipc::After(options_.io_timeout));
  Json reply;
  if (!body.ok()) {
    if (body.status().code() != ipc::kFrameTooLarge) return;  // the client left mid-frame
    reply = proto::ErrorReply("decode", body.message());
  } else {
    auto req = DecodeJSONObject(*body);
    reply = req.ok() ? Handle(*req) : proto::ErrorReply("decode", req.message());
  }
  // The reply's own bound starts now: a consolidation run may take minutes.
  const ipc::Deadline deadline = ipc::After(options_.io_timeout);
  Status s = ipc::WriteJSONFrame(fd, reply, options_.max_frame, deadline);
  // A reply too large to send is replaced by a short error, so the client learns why. The case is
  // recognised by the message text, so the wording in the ipc code and here must change together.
  // Both writes share one deadline.
  if (!s.ok() && s.message().find("exceeds the limit") != std::string::npos) {
    (void)ipc::WriteJSONFrame(fd, proto::ErrorReply("reply", s.message()), options_.max_frame,
                              deadline);
  }
}

}  // namespace tamri::sidecar
