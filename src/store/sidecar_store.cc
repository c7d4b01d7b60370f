/*
 * Stores memories and episodes through a sidecar process reached over a socket, and keeps an
 * in-memory mirror of the memory rows that pass through this object. Changes go through Write,
 * which first replays the field updates still waiting for the sidecar, so they reach it in the
 * order they were made; reads call Rpc directly. Search asks the sidecar and falls back to scoring
 * the mirror, while lookups by id and the forgetting candidates come from the mirror alone. mu_
 * guards the mirror, its namespace set and the episode count; pending_mu_ guards the queue of
 * waiting updates; provider_mu_ guards the value callback.
 */
#include "store/sidecar_store.h"

#include <algorithm>
#include <cmath>

#include "common/ids.h"
#include "common/log.h"
#include "common/time.h"
#include "store/sidecar_protocol.h"

namespace tamri::store {

namespace proto = sidecar_protocol;

namespace {

// The report of an ok reply, decoded; an empty report is null.
Json Report(const Json& reply) {
  auto it = reply.find("report_json");
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return Json();
  }
  // Parsing with exceptions turned off yields a discarded value for malformed text. It is turned
  // into null here, so callers see a missing, empty or broken report the same way and need only
  // test the type they expect.
  Json r = Json::parse(it->get<std::string>(), nullptr, false);
  return r.is_discarded() ? Json() : r;
}

std::string ResultText(const Json& reply) { return reply.value("result", ""); }

bool IsIncrement(const Json& v) { return IsIncMarker(v); }

Json Request(const char* type) { return Json{{"type", type}}; }

}  // namespace

SidecarStore::SidecarStore(Options options, EmbedFunc embed, const Clock& clock)
    : options_(std::move(options)), embed_(std::move(embed)), clock_(clock) {}

SidecarStore::~SidecarStore() = default;

// FromHit calls the provider while holding the same mutex, so a replacement waits until a running
// call has returned. An empty function turns the value term of the quality estimate off.
void SidecarStore::SetValueProvider(std::function<double(const std::string&)> provider) {
  std::lock_guard lock(provider_mu_);
  value_provider_ = std::move(provider);
}

Result<Json> SidecarStore::Rpc(const Json& request) const {
  return RpcEncoded(EncodeJSON(request));
}

// Separates two kinds of failure that Write and RecordRecalls treat differently. A failed exchange
// carries the code kUnreachable, meaning the request may be kept and sent again; a reply whose
// status is not "ok" gives an error without that code, meaning the sidecar answered and refused,
// so a retry is pointless.
Result<Json> SidecarStore::RpcEncoded(std::string_view request) const {
  auto reply = ipc::CallEncoded(options_.socket_path, request, options_.call);
  if (!reply.ok()) return Status::Error(reply.message(), kUnreachable);
  if (reply->value("status", "") != "ok") {
    return Status::Error("ipc: " + reply->value("error_detail", std::string("no status")));
  }
  return reply;
}

// Sends waiting updates oldest first and stops at the first one that cannot be delivered, leaving
// it and those behind it in place. OK means the queue is empty, which Write relies on before it
// sends anything newer.
Status SidecarStore::ReplayPending() {
  // Called with pending_mu_ held.
  while (!pending_.empty()) {
    auto r = Rpc(pending_.front());
    if (!r.ok() && r.status().code() == kUnreachable) return r.status();
    // A refused update is dropped rather than kept; left at the front, it would be refused on each
    // replay and block every later write.
    if (!r.ok()) {
      Logf("[ipc] replayed update refused, dropped (id={}): {}", pending_.front().value("id", ""),
           r.message());
    }
    // Removed only after the sidecar has answered, so an update that could not be delivered stays
    // at the front for the next attempt.
    pending_.pop_front();
  }
  return Status::OK();
}

// Sends one change behind all waiting updates. With keep_if_unreachable, a request that cannot be
// delivered joins the queue, yet the caller still gets the kUnreachable error and must read it as
// "queued". Without it, the request is not retained and the caller has to handle the failure.
Result<Json> SidecarStore::Write(const Json& request, bool keep_if_unreachable) {
  std::unique_lock lock(pending_mu_);
  Status replayed = ReplayPending();
  // Bounds the queue by giving up the oldest entry. With max_pending 2 and A, B waiting, keeping C
  // leaves B, C. Needs pending_mu_, which is still held on both paths that call it.
  auto keep = [&] {
    if (pending_.size() >= options_.max_pending) {
      Logf("[ipc] too many updates waiting for the sidecar; the oldest (id={}) is dropped",
           pending_.front().value("id", ""));
      pending_.pop_front();
    }
    pending_.push_back(request);
  };
  // The new request is not even tried when the replay fails: if the sidecar came back in between,
  // the request would overtake older updates to the same row.
  if (!replayed.ok()) {
    if (keep_if_unreachable) keep();
    return replayed;
  }
  // A request that may be queued keeps the lock through its call, so a concurrent update can
  // neither overtake it nor enter the queue ahead of it. Others release it so that a slow exchange
  // does not hold up other writers.
  if (!keep_if_unreachable) lock.unlock();  // nothing to order behind this call
  auto r = Rpc(request);
  if (!r.ok() && keep_if_unreachable && r.status().code() == kUnreachable) keep();
  return r;
}

size_t SidecarStore::pending_updates() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

// Yields an empty vector both when no embedding function is set and when it fails. Callers take
// empty as "no vector": the text is still stored or changed, and an existing vector is left alone.
std::vector<float> SidecarStore::Embed(const std::string& text) const {
  if (!embed_) return {};
  auto v = embed_(text);
  return v.ok() ? std::move(v).value() : std::vector<float>{};
}

// Fills the gaps of a record before it is mirrored and sent, so both sides hold the same values.
// Fields already set are kept; a version or importance of zero or below counts as unset and
// becomes 1.
MemoryRecord SidecarStore::Prepared(const MemoryRecord& m) const {
  MemoryRecord r = m;
  if (r.vector.empty()) r.vector = Embed(r.content);
  const TimePoint now = clock_.Now();
  if (IsZeroTime(r.created_at)) r.created_at = now;
  // Comes after created_at is filled, so a record with neither time gets the same instant for
  // both.
  if (IsZeroTime(r.updated_at)) r.updated_at = r.created_at;
  if (r.tier.empty()) r.tier = kTierNormal;
  if (r.freshness.empty()) r.freshness = kFreshnessFresh;
  if (r.version <= 0) r.version = 1;
  if (r.importance <= 0) r.importance = 1.0;
  return r;
}

// Replaces any record with the same id. The namespace set only grows, so it may name a namespace
// whose memories are all deleted, but it covers the namespace of each record put in here;
// LocalSearch depends on that for its early exit.
void SidecarStore::PutMirror(const MemoryRecord& m) {
  std::unique_lock lock(mu_);
  mirror_[m.id] = m;
  mirror_namespaces_.insert(m.ns);
}

// ---- inserts ---------------------------------------------------------------------------------

Status SidecarStore::InsertMemory(const MemoryRecord& m) {
  MemoryRecord r = Prepared(m);
  // Mirrored before the sidecar is asked and not taken back on failure, so a memory whose write
  // failed can still be found by LocalSearch and GetMemories for the life of this object, although
  // the caller gets an error.
  PutMirror(r);
  Json req = Request(proto::kInsert);
  req["table"] = "memories";
  // The rows travel as JSON text inside the JSON request, hence the separate dump; the outer
  // encoding then escapes it as a string.
  req["records"] = Json::array({proto::MemoryRow(r)}).dump();
  auto reply = Write(req, false);
  if (!reply.ok()) return reply.status().Wrap("insert memory " + m.id);
  return Status::OK();
}

// Sends all memories derived from one episode in a single request and returns one status per
// memory, in input order. A failed exchange or a refusal of the whole request gives every memory
// the same error.
std::vector<Status> SidecarStore::InsertDerived(const std::string& episode_id,
                                                const std::vector<MemoryRecord>& memories) {
  Json rows = Json::array();
  for (const auto& m : memories) {
    MemoryRecord r = Prepared(m);
    rows.push_back(proto::MemoryRow(r));
    PutMirror(r);
  }
  Json req = Request(proto::kInsert);
  req["table"] = "memories";
  req["episode_id"] = episode_id;
  req["records"] = rows.dump();
  auto reply = Write(req, false);
  std::vector<Status> out(memories.size(), Status::OK());
  if (!reply.ok()) {
    for (auto& s : out) s = reply.status().Wrap("insert derived");
    return out;
  }
  Json report = Report(*reply);
  // The report is matched to the memories by position: a string is that memory's error, any other
  // value means success. For three memories, the report [null, "too long"] gives OK, an error, OK,
  // since entries beyond the end of the report keep their OK.
  for (size_t i = 0; i < out.size() && report.is_array() && i < report.size(); ++i) {
    if (report[i].is_string()) out[i] = Status::Error(report[i].get<std::string>());
  }
  return out;
}

// The id is made here rather than by the sidecar, so it can be logged on failure and returned on
// success. Episodes are not mirrored; only their number is kept, and it rises after the sidecar
// has accepted the row.
Result<std::string> SidecarStore::InsertEpisode(const std::string& agent_id, const std::string& ns,
                                                const std::string& content,
                                                const std::string& category) {
  const std::string id = NewClockID("ep", clock_);
  const std::string now = FormatRFC3339(clock_.Now());
  Json row{{"id", id},
           {"agent_id", agent_id},
           {"namespace", ns},
           {"content", content},
           {"category", category},
           {"tier", kTierEpisode},
           {"importance", 1.0},
           {"quality_score", 0.0},
           {"recall_count", 0},
           {"freshness", kFreshnessFresh},
           {"version", 1},
           {"source", "episode"},
           {"created_at", now},
           {"updated_at", now}};
  Json req = Request(proto::kInsert);
  req["table"] = "episodes";
  req["records"] = Json::array({row}).dump();
  auto reply = Write(req, false);
  if (!reply.ok()) {
    Logf("[ipc] InsertEpisode persist to LanceDB failed (id={}): {}", id, reply.message());
    return reply.status();
  }
  std::unique_lock lock(mu_);
  ++episode_count_;
  return id;
}

// Memories are decoded and take the InsertMemory path, so they get defaults, a vector and a mirror
// entry. Episode objects are forwarded as given, without filling in missing fields.
Status SidecarStore::Insert(const std::string& table, const Json& record) {
  if (table == "memories") {
    auto m = MemoryFromJSON(record);
    if (!m.ok()) return m.status();
    return InsertMemory(*m);
  }
  if (table == "episodes") {
    if (!record.is_object()) return Status::Error("insert episodes: record is not an object");
    Json req = Request(proto::kInsert);
    req["table"] = "episodes";
    req["records"] = Json::array({record}).dump();
    auto reply = Write(req, false);
    return reply.ok() ? Status::OK() : reply.status().Wrap("insert episode");
  }
  return Status::Error("insert: unknown table " + Json(table).dump());
}

// ---- search ------------------------------------------------------------------------------------

double SidecarStore::QualityEstimate(TimePoint last_recalled_at, int64_t recall_count,
                                     bool volatile_flag, double q, double value, TimePoint now) {
  // Stands in when there is no recall time. Exactly 30 is not above the 30-day limit, so such a
  // memory falls in the middle step, 0.5, and ranks above one last recalled 31 days ago.
  double days = 30;
  if (!IsZeroTime(last_recalled_at)) {
    days = std::chrono::duration<double, std::ratio<3600>>(now - last_recalled_at).count() / 24.0;
  }
  const double recency = days > 30 ? 0.2 : days > 7 ? 0.5 : 1.0;
  double importance = recency * (std::log(static_cast<double>(recall_count) + 1) + 1);
  if (volatile_flag) importance /= 2;
  // importance itself stays uncapped and enters the blends below at full size: four recent recalls
  // give ln 5 + 1, about 2.6, which adds about 1.04 to the q blend. Only the results are limited
  // to 1.
  double estimate = std::min(importance, 1.0);
  if (q > 0) estimate = std::min(0.6 * q + 0.4 * importance, 1.0);
  // Replaces the q blend instead of adding to it, so a positive value decides the formula even
  // when q is 0.
  if (value > 0) estimate = std::min(0.3 * importance + 0.3 * value + 0.4 * q, 1.0);
  return estimate;
}

// Builds the record a search returns from chosen fields of a row, with the quality recomputed for
// the present moment. Fields not copied, such as the vector, source and version, stay at their
// defaults, so the result is not fit for writing back as a full record.
MemoryRecord SidecarStore::FromHit(MemoryRecord h) const {
  MemoryRecord m;
  m.id = std::move(h.id);
  m.content = std::move(h.content);
  m.category = std::move(h.category);
  m.ns = std::move(h.ns);
  m.tier = std::move(h.tier);
  m.importance = h.importance;
  m.recall_count = h.recall_count;
  m.volatile_flag = h.volatile_flag;
  double value = 0;
  {
    std::lock_guard lock(provider_mu_);
    if (value_provider_) value = value_provider_(m.id);
  }
  const TimePoint now = clock_.Now();
  m.quality_score = QualityEstimate(h.last_recalled_at, h.recall_count, h.volatile_flag,
                                    h.quality_score, value, now);
  m.created_at = IsZeroTime(h.created_at) ? now : h.created_at;
  m.updated_at = IsZeroTime(h.updated_at) ? now : h.updated_at;
  return m;
}

// Asks the sidecar for the nearest memories and turns to the mirror when the call fails, the
// report is no array, or it holds no rows. The first parameter is ignored, and a top_k of zero or
// less returns an empty list without any call.
Result<std::vector<MemoryRecord>> SidecarStore::Search(const std::string&,
                                                       const std::vector<float>& query,
                                                       int64_t top_k, const std::string& ns) {
  std::vector<MemoryRecord> out;
  if (top_k <= 0) return out;
  Json req = Request(proto::kSearch);
  req["top_k"] = top_k;
  if (!ns.empty()) req["namespace"] = ns;
  // The query goes in as floats, each in its shortest form, rather than through a tree of
  // 1024 doubles each written with 17 digits.
  std::string text = EncodeJSON(req);
  // Takes off the closing brace of the encoded object so the vector can be appended as its last
  // member. The comma that follows is valid because the object already holds "type" and "top_k".
  text.pop_back();
  text += ",\"vector\":";
  AppendJSONFloats(text, query);
  text.push_back('}');
  auto reply = RpcEncoded(text);
  if (!reply.ok()) return LocalSearch(query, top_k, ns);
  auto report = reply->find("report_json");
  std::optional<std::vector<MemoryRecord>> hits;
  if (report != reply->end() && report->is_string()) {
    hits = proto::MemoryRowsFromText(report->get_ref<const std::string&>());
  }
  if (!hits || hits->empty()) {
    Logf(
        "[ipc] Search: resp.ReportJSON unmarshal gave 0 results, falling back to localSearch "
        "(Result={})",
        Json(ResultText(*reply)).dump());
    return LocalSearch(query, top_k, ns);
  }
  Logf("[ipc] Search: got {} results from Rust IPC (Result={})", hits->size(),
       Json(ResultText(*reply)).dump());
  for (auto& hit : *hits) {
    // Hits are checked again on this side, so a deleted, empty or foreign row is not passed on.
    // Rejected hits are not made up for: the result may be shorter than top_k, even empty, without
    // going to the mirror.
    if (hit.is_deleted || hit.content.empty() || (!ns.empty() && hit.ns != ns)) continue;
    out.push_back(FromHit(std::move(hit)));
    if (static_cast<int64_t>(out.size()) >= top_k) break;
  }
  return out;
}

// Scores each live mirrored memory by cosine similarity and returns the best n in descending
// order. The stored quality_score is returned as it is, without the estimate FromHit makes. Search
// has already ruled out a top_k below 1.
Result<std::vector<MemoryRecord>> SidecarStore::LocalSearch(const std::vector<float>& query,
                                                            int64_t top_k,
                                                            const std::string& ns) const {
  std::shared_lock lock(mu_);
  if (!ns.empty() && !mirror_namespaces_.count(ns)) return std::vector<MemoryRecord>{};
  // Holds pointers into the mirror to avoid copying each vector. They stay valid only because the
  // shared lock is held until the chosen records have been copied.
  std::vector<std::pair<double, const MemoryRecord*>> scored;
  for (const auto& [id, m] : mirror_) {
    if (m.is_deleted || m.content.empty() || (!ns.empty() && m.ns != ns)) continue;
    scored.emplace_back(CosineSim(query, m.vector), &m);
  }
  const size_t n = std::min(scored.size(), static_cast<size_t>(top_k));
  // Only the first n places need to be in order, which is cheaper than sorting the whole mirror
  // for a small top_k.
  std::partial_sort(scored.begin(), scored.begin() + n, scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<MemoryRecord> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(*scored[i].second);
    out.back().vector.clear();
  }
  return out;
}

// ---- changes -----------------------------------------------------------------------------------

Status SidecarStore::SoftDelete(const std::string& id, const std::string& reason) {
  {
    std::unique_lock lock(mu_);
    // The mirror entry is marked, not erased, and before the sidecar is asked. Local reads skip
    // the memory from here on, even if the request then fails and the caller gets an error.
    if (auto it = mirror_.find(id); it != mirror_.end()) it->second.is_deleted = true;
  }
  Json req = Request(proto::kDelete);
  req["id"] = id;
  req["reason"] = reason;
  auto reply = Write(req, false);
  return reply.ok() ? Status::OK() : reply.status().Wrap("delete " + id);
}

Status SidecarStore::UpdateMemoryContent(const std::string& id, const std::string& content,
                                         const std::string& source) {
  // Computed before the lock is taken, so readers of the mirror do not wait for the embedding. The
  // same vector then serves the mirror and the request.
  std::vector<float> vec = Embed(content);
  {
    std::unique_lock lock(mu_);
    if (auto it = mirror_.find(id); it != mirror_.end()) {
      it->second.content = content;
      it->second.source = source;
      it->second.version++;
      it->second.updated_at = clock_.Now();
      // If embedding failed, the old vector stays in the mirror and the request carries none, so
      // the mirrored memory is still ranked by its former text.
      if (!vec.empty()) it->second.vector = vec;
    }
  }
  Json req = Request(proto::kCorrect);
  req["id"] = id;
  req["content"] = content;
  req["source"] = source;
  if (!vec.empty()) req["vector"] = vec;
  auto reply = Write(req, false);
  return reply.ok() ? Status::OK() : reply.status().Wrap("correct " + id);
}

// Unlike a correction, the mirror changes only after the sidecar has replied, because the new
// version and importance are worked out there and come back in the report.
Result<MergedMemory> SidecarStore::MergeDuplicate(const std::string& id,
                                                  const std::string& content) {
  std::vector<float> vec = Embed(content);
  Json req = Request(proto::kMerge);
  req["id"] = id;
  req["content"] = content;
  if (!vec.empty()) req["vector"] = vec;
  auto reply = Write(req, false);
  if (!reply.ok()) return reply.status().Wrap("merge");
  Json report = Report(*reply);
  MergedMemory out{report.value("version", int64_t{0}), report.value("importance", 0.0)};
  std::unique_lock lock(mu_);
  if (auto it = mirror_.find(id); it != mirror_.end()) {
    it->second.content = content;
    if (!vec.empty()) it->second.vector = vec;
    it->second.version = out.version;
    it->second.importance = out.importance;
  }
  return out;
}

// The mirror follows a field update: counters (an increment or a new value) and the recall time.
void SidecarStore::MirrorFields(const std::string& id, const Json& fields) {
  std::unique_lock lock(mu_);
  auto it = mirror_.find(id);
  if (it == mirror_.end()) return;
  MemoryRecord& m = it->second;
  for (auto [key, counter] :
       {std::pair{"recall_count", &m.recall_count}, std::pair{"useful_count", &m.useful_count},
        std::pair{"not_useful_count", &m.not_useful_count}}) {
    auto f = fields.find(key);
    if (f == fields.end()) continue;
    if (IsIncrement(*f)) {
      // Adds to whatever the mirror holds, while the sidecar adds to its own stored count. An
      // integer value sets the counter outright, and a value of any other type leaves it alone.
      ++*counter;
    } else if (f->is_number_integer()) {
      *counter = f->get<int64_t>();
    }
  }
  if (auto lr = fields.find("last_recalled_at"); lr != fields.end() && lr->is_string()) {
    // A time that does not parse leaves the previous recall time in place.
    if (auto t = ParseRFC3339(lr->get<std::string>())) m.last_recalled_at = *t;
  }
}

// The "fields" of an update: [{"column", "value" literal}, ...].
Json SidecarStore::FieldList(const Json& fields) {
  Json list = Json::array();
  for (const auto& [key, value] : fields.items()) {
    std::optional<std::string> literal = IsIncrement(value)
                                             ? std::optional<std::string>(proto::kIncrementLiteral)
                                             : proto::FieldLiteral(value);
    // A value with no literal form, such as an array, is left out, so the list can be shorter than
    // the fields given or even empty.
    if (literal) list.push_back(Json{{"column", key}, {"value", *literal}});
  }
  return list;
}

// Best effort: an update that is refused or cannot be delivered is logged and still returns OK. An
// undelivered one waits in the queue for a later Write. Tables other than "memories" and fields
// that are not an object are ignored without a message.
Status SidecarStore::Update(const std::string& table, const std::string& id, const Json& fields) {
  if (table != "memories" || !fields.is_object()) return Status::OK();
  MirrorFields(id, fields);
  const Json list = FieldList(fields);
  if (list.empty()) return Status::OK();
  const std::string fields_json = list.dump();
  Logf("[ipc] Update: id={} fields_count={}", id, list.size());
  Logf("[ipc] Update fields_json: {}", fields_json);
  Json req = Request(proto::kUpdate);
  req["table"] = table;
  req["id"] = id;
  req["fields"] = fields_json;
  auto reply = Write(req, true);
  if (reply.ok()) {
    Logf("[ipc] Update OK: id={} fields={}", id, fields_json);
  } else {
    Logf("[ipc] Update FAILED: id={} fields={} error={}", id, fields_json, reply.message());
  }
  return Status::OK();
}

// A recall counts each memory it returned: one exchange for all of them. A sidecar that does not
// know the batched request (its error says the request is unknown or unsupported) gets one update
// per id from then on; any other refusal is logged and counts nothing, as with one update.
Status SidecarStore::RecordRecalls(const std::vector<std::string>& ids,
                                   const std::string& recalled_at, const std::string& freshness) {
  // A single id gains nothing from a batch, and update_many_ is cleared once the sidecar has
  // turned the batched request down.
  if (ids.size() < 2 || !update_many_) {
    return LanceDB::RecordRecalls(ids, recalled_at, freshness);
  }
  const Json fields{{"recall_count", IncTextMarker()},
                    {"last_recalled_at", recalled_at},
                    {"freshness", freshness}};
  const std::string fields_json = FieldList(fields).dump();
  Json req = Request(proto::kUpdateMany);
  req["table"] = "memories";
  req["ids"] = ids;
  req["fields"] = fields_json;
  auto reply = Write(req, true);
  // kUnreachable is no refusal: Write has queued the whole batch as one request, so control moves
  // on to the mirror as it does after success.
  if (!reply.ok() && reply.status().code() != kUnreachable) {
    const std::string& why = reply.message();
    if (why.find("unknown") != std::string::npos || why.find("unsupported") != std::string::npos ||
        why.find(proto::kUpdateMany) != std::string::npos) {
      Logf("[ipc] Update of {} ids refused ({}); updating them one at a time", ids.size(), why);
      update_many_ = false;
      return LanceDB::RecordRecalls(ids, recalled_at, freshness);
    }
    // The sidecar knows the request and failed it: as with one update, the failure is logged.
    Logf("[ipc] Update FAILED: ids={} fields={} error={}", Json(ids).dump(), fields_json, why);
    return Status::OK();
  }
  // Done only once the batch is accepted or queued. Mirroring it earlier would count recalls twice
  // when the fallback above goes on to update the ids one at a time. An id listed twice is counted
  // twice.
  for (const auto& id : ids) MirrorFields(id, fields);
  Logf("[ipc] Update {}: ids={} fields={}", reply.ok() ? "OK" : "queued", Json(ids).dump(),
       fields_json);
  return Status::OK();
}

// A useful vote also counts as a recall, so it raises the recall part of the quality estimate; a
// vote against touches only its own counter. Callers learn nothing of a failure, which Update
// logs.
void SidecarStore::IncrementUseful(const std::string& id) {
  (void)Update("memories", id,
               Json{{"useful_count", IncNumberMarker()}, {"recall_count", IncNumberMarker()}});
}

void SidecarStore::IncrementNotUseful(const std::string& id) {
  (void)Update("memories", id, Json{{"not_useful_count", IncNumberMarker()}});
}

// ---- reads -------------------------------------------------------------------------------------

Result<Json> SidecarStore::Stats() {
  auto reply = Rpc(Request(proto::kStats));
  // An offline sidecar is reported as a normal result with an "error" field, so a caller has to
  // look at "backend" or "error" rather than at the status.
  if (!reply.ok()) return Json{{"backend", kOfflineLabel}, {"error", reply.message()}};
  Json report = Report(*reply);
  if (!report.is_object()) report = Json::object();
  report["backend"] = kBackendLabel;
  // The local figure is used only when the sidecar gives none. It counts the episodes this object
  // has inserted through InsertEpisode, not those already stored.
  if (!report.contains("total_episodes")) {
    std::shared_lock lock(mu_);
    report["total_episodes"] = episode_count_;
  }
  return report;
}

// Fetches rows from the sidecar and refreshes the mirror with them, which also brings in memories
// this object did not insert. One entry that is not an object fails the whole call, and since all
// rows are decoded before the lock is taken, the mirror is then unchanged.
Result<std::vector<MemoryRecord>> SidecarStore::GetSkillCandidates(int64_t min_recall,
                                                                   int64_t limit) {
  Json req = Request(proto::kQuery);
  req["min_recall"] = min_recall;
  req["limit"] = limit;
  auto reply = Rpc(req);
  if (!reply.ok()) return reply.status().Wrap("lancedb_query");
  const std::string& text = reply->value("report_json", std::string());
  std::vector<MemoryRecord> out;
  if (text.empty()) return out;
  Json rows = Json::parse(text, nullptr, false);
  if (rows.is_discarded() || !rows.is_array()) {
    return Status::Error("parse lancedb_query result: want a JSON array of objects");
  }
  for (const auto& r : rows) {
    if (!r.is_object()) {
      return Status::Error("parse lancedb_query result: want a JSON array of objects");
    }
    out.push_back(proto::MemoryFromRow(r));
  }
  std::unique_lock lock(mu_);
  for (const auto& m : out) {
    // Creates an empty record for an id not seen before. Such a memory has no vector in the mirror
    // until its content is corrected or merged with a working embedding.
    MemoryRecord& slot = mirror_[m.id];
    std::vector<float> vec = std::move(slot.vector);  // the sidecar does not hand vectors out
    slot = m;
    slot.vector = std::move(vec);
    mirror_namespaces_.insert(m.ns);
  }
  return out;
}

// Answers from the mirror in the order of the ids asked for. Unknown and deleted ids are skipped,
// so results cannot be matched to ids by position.
Result<std::vector<MemoryRecord>> SidecarStore::GetMemories(const std::vector<std::string>& ids) {
  std::shared_lock lock(mu_);
  std::vector<MemoryRecord> out;
  for (const auto& id : ids) {
    auto it = mirror_.find(id);
    if (it == mirror_.end() || it->second.is_deleted) continue;
    MemoryRecord m = it->second;
    m.vector.clear();
    m.version_history.clear();
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<MemoryRecord>> SidecarStore::GetTopByQuality(const std::string&, int64_t limit) {
  std::shared_lock lock(mu_);
  std::vector<MemoryRecord> out;
  for (const auto& [id, m] : mirror_) {
    if (m.is_deleted || m.content.empty()) continue;
    out.push_back(m);
    if (static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// Lists the live mirrored memories outside the core tier, which is never offered for forgetting. A
// zero time is written as "", which sorts before any formatted time.
Result<std::vector<Json>> SidecarStore::GetCandidatesForForgetting() {
  std::shared_lock lock(mu_);
  std::vector<Json> out;
  for (const auto& [id, m] : mirror_) {
    if (m.is_deleted || m.tier == kTierCore || m.content.empty()) continue;
    out.push_back(
        Json{{"id", m.id},
             {"content", m.content},
             {"namespace", m.ns},
             {"last_recalled_at",
              IsZeroTime(m.last_recalled_at) ? "" : FormatRFC3339(m.last_recalled_at)},
             {"recall_count", m.recall_count},
             {"tier", m.tier},
             {"importance", m.importance},
             {"created_at", IsZeroTime(m.created_at) ? "" : FormatRFC3339(m.created_at)}});
  }
  // Least recently recalled first; never recalled ("") before all.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["last_recalled_at"].get_ref<const std::string&>() <
           b["last_recalled_at"].get_ref<const std::string&>();
  });
  return out;
}

// No audit log is available through this store; callers get an empty list and a success, as they
// do for the version history below.
Result<std::vector<Json>> SidecarStore::GetAuditLog(int64_t) { return std::vector<Json>{}; }

Result<std::vector<Json>> SidecarStore::GetVersionHistory(const std::string&) {
  return std::vector<Json>{};
}

Status SidecarStore::Backup(const std::string&) {
  return Status::Error("backup: the sidecar store keeps its rows in the sidecar's data directory");
}

// ---- the distillation queue --------------------------------------------------------------------

Status SidecarStore::MarkEpisodeQueued(const std::string& episode_id) {
  Json req = Request(proto::kEpisodeState);
  req["id"] = episode_id;
  req["state"] = "queued";
  auto reply = Write(req, false);
  return reply.ok() ? Status::OK() : reply.status().Wrap("mark episode queued");
}

Status SidecarStore::MarkEpisodeDistilled(const std::string& episode_id) {
  Json req = Request(proto::kEpisodeState);
  req["id"] = episode_id;
  req["state"] = "distilled";
  auto reply = Write(req, false);
  return reply.ok() ? Status::OK() : reply.status().Wrap("mark episode distilled");
}

// A report that is not an array, including a missing one, reads as an empty queue instead of an
// error. Entries that are not objects are skipped, absent text fields become "", and a creation
// time that does not parse keeps its default.
Result<std::vector<EpisodeRecord>> SidecarStore::QueuedEpisodes() {
  auto reply = Rpc(Request(proto::kQueued));
  if (!reply.ok()) return reply.status().Wrap("queued episodes");
  Json rows = Report(*reply);
  std::vector<EpisodeRecord> out;
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    EpisodeRecord e;
    e.id = r.value("id", "");
    e.agent_id = r.value("agent_id", "");
    e.ns = r.value("namespace", "");
    e.content = r.value("content", "");
    e.category = r.value("category", "");
    if (auto t = ParseRFC3339(r.value("created_at", ""))) e.created_at = *t;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tamri::store
