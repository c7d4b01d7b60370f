/*
 * Keeps memories, episodes, an audit log and a vector index in process memory and answers store
 * calls from them. Text is turned into a vector before the lock is taken; the memory map and the
 * index then change together under one exclusive lock, while readers share it. A soft-deleted
 * memory stays in the map with its flag set but leaves the index, so vector search needs no check
 * of the flag. The whole state can be written to a JSON file and read back, and the file is parsed
 * in full before any live state is replaced.
 */
#include "store/mem_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "common/ids.h"
#include "common/private_file.h"
#include "common/text.h"
#include "common/time.h"
#include "store/sqlite_util.h"

namespace tamri::store {

namespace {

// The recall increment this store honours: a map of text values whose "$inc" is the text "1".
bool IsTextIncrement(const Json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("$inc");
  if (it == v.end() || !it->is_string() || it->get<std::string>() != "1") return false;
  // Other keys may stand beside "$inc", but a single non-text value rejects the whole map:
  // {"$inc": "1", "by": 2} is no increment.
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) return false;
  }
  return true;
}

// The audit log's limit for 0 or less, as the SQLite store's.
int64_t LimitOr10(int64_t limit) { return limit <= 0 ? 10 : limit; }

// Writes two lower-case digits per byte, high half first, so the byte 0x3f becomes "3f".
std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned because a negative char would shift to a negative index into
  // kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// Reverses HexEncode and accepts only its lower-case digits, so "3F" gives nullopt. Empty input
// gives an empty string, not nullopt, which lets a memory without a vector pass.
std::optional<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // The even length checked here keeps the index 2 * i + 1 below within the text.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "3f", hi is 3 and lo is 15, and 3 << 4 | 15 is 63, which is 0x3f.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

// The index is built for kVectorDim values, the same width as the zero vectors used when there is
// no embedding.
MemLanceClient::MemLanceClient(EmbedFunc embed, const Clock& clock)
    : embed_(std::move(embed)), clock_(clock), index_(kVectorDim) {}

MemLanceClient::~MemLanceClient() = default;

// The exclusive lock keeps the setting from changing while a Search under the shared lock is
// scanning.
void MemLanceClient::SetSearchThreads(size_t threads) {
  std::unique_lock lock(mu_);
  index_.SetScanThreads(threads);
}

// An empty result stands for both a missing embedding function and a failed call; the error itself
// is dropped. Callers decide what that means: inserts fall back to a zero vector, while content
// changes keep the vector already stored.
std::vector<float> MemLanceClient::Embed(const std::string& text) const {
  if (!embed_) return {};
  auto v = embed_(text);
  if (!v.ok()) return {};
  return std::move(v).value();
}

Status MemLanceClient::Backup(const std::string& path) {
  OJson doc;
  {
    // The shared lock covers the building of the document, so memories, vectors, episodes and
    // queue all come from one moment. It is released before encoding and writing, so writers don't
    // wait for the disk.
    std::shared_lock lock(mu_);
    doc["format"] = kBackupFormat;
    OJson mems = OJson::array();
    for (const auto& [id, e] : memories_) {
      OJson m;
      m["id"] = e.id;
      m["agent_id"] = e.agent_id;
      m["namespace"] = e.ns;
      m["content"] = e.content;
      m["category"] = e.category;
      m["tier"] = e.tier;
      m["quality_score"] = e.quality_score;
      m["useful_count"] = e.useful_count;
      m["not_useful_count"] = e.not_useful_count;
      m["recall_count"] = e.recall_count;
      m["version"] = e.version;
      m["importance"] = e.importance;
      m["version_history"] = OJson::array();
      // The history entries are Json and the document is OJson, so each entry is converted by way
      // of its text.
      for (const auto& h : e.version_history)
        m["version_history"].push_back(OJson::parse(h.dump()));
      m["source"] = e.source;
      m["is_deleted"] = e.is_deleted;
      m["last_recalled_at"] = e.last_recalled_at;
      m["created_at"] = FormatRFC3339Nano(e.created_at);
      // Little-endian float32 bytes in hexadecimal; deleted memories keep no vector.
      m["vector"] = HexEncode(sqlite::VectorToBlob(index_.Vector(e.id)));
      mems.push_back(std::move(m));
    }
    doc["memories"] = std::move(mems);
    doc["episodes"] = ToJSONList(episodes_);
    doc["queued_episodes"] = queued_episodes_;
    OJson audit = OJson::array();
    for (const auto& a : audit_log_) audit.push_back(OJson::parse(a.dump()));
    doc["audit_log"] = std::move(audit);
  }
  return WritePrivateFile(path, EncodeJSON(doc) + "\n", false).Wrap("backup");
}

// Builds a separate Snapshot without touching the members or the lock, which lets verifying and
// restoring share it. One bad record fails the whole read; nothing is returned in part.
Result<MemLanceClient::Snapshot> MemLanceClient::ReadBackup(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": " + std::strerror(errno));
  // With exceptions off, text that isn't JSON yields a discarded value. That is not an object, so
  // the check below rejects it.
  Json doc = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.value("format", "") != kBackupFormat) {
    return Status::Error("not a memory store backup");
  }
  Snapshot snap;
  // Within this block at() throws for a missing key and get() for a wrong type, and both end as a
  // "malformed" status. Keys that aren't asked for are ignored.
  try {
    for (const auto& m : doc.at("memories")) {
      Entry e;
      e.id = m.at("id").get<std::string>();
      e.agent_id = m.at("agent_id").get<std::string>();
      e.ns = m.at("namespace").get<std::string>();
      e.content = m.at("content").get<std::string>();
      e.category = m.at("category").get<std::string>();
      e.tier = m.at("tier").get<std::string>();
      e.quality_score = m.at("quality_score").get<double>();
      e.useful_count = m.at("useful_count").get<int64_t>();
      e.not_useful_count = m.at("not_useful_count").get<int64_t>();
      e.recall_count = m.at("recall_count").get<int64_t>();
      e.version = m.at("version").get<int64_t>();
      e.importance = m.at("importance").get<double>();
      for (const auto& h : m.at("version_history")) e.version_history.push_back(h);
      e.source = m.at("source").get<std::string>();
      e.is_deleted = m.at("is_deleted").get<bool>();
      e.last_recalled_at = m.at("last_recalled_at").get<std::string>();
      auto created = ParseRFC3339(m.at("created_at").get<std::string>());
      if (!created) return Status::Error("memory " + Quote(e.id) + ": bad created_at");
      e.created_at = *created;
      auto bytes = HexDecode(m.at("vector").get<std::string>());
      if (!bytes) return Status::Error("memory " + Quote(e.id) + ": bad vector");
      std::vector<float> vec = sqlite::BlobToVector(bytes->data(), bytes->size());
      // RestoreFrom puts every live memory into the index, so one saved without a vector gets
      // zeros. A deleted memory may keep an empty vector because it is never indexed.
      if (!e.is_deleted && vec.empty()) vec.assign(kVectorDim, 0.0f);
      // emplace keeps the first of two records with the same id, here and in the next statement,
      // so a memory and its vector stay paired. The vector goes first because the next statement
      // moves e.
      snap.vectors.emplace(e.id, std::move(vec));
      snap.memories.emplace(e.id, std::move(e));
    }
    for (const auto& j : doc.at("episodes")) {
      EpisodeRecord ep;
      ep.id = j.at("id").get<std::string>();
      ep.agent_id = j.at("agent_id").get<std::string>();
      ep.ns = j.at("namespace").get<std::string>();
      ep.content = j.at("content").get<std::string>();
      ep.category = j.at("category").get<std::string>();
      auto created = ParseRFC3339(j.at("created_at").get<std::string>());
      if (!created) return Status::Error("episode " + Quote(ep.id) + ": bad created_at");
      ep.created_at = *created;
      snap.episodes.push_back(std::move(ep));
    }
    // The ids aren't matched against the episodes; QueuedEpisodes ignores an id that has no
    // episode.
    for (const auto& id : doc.at("queued_episodes")) snap.queued.insert(id.get<std::string>());
    for (const auto& a : doc.at("audit_log")) snap.audit.push_back(a);
  } catch (const Json::exception& e) {
    return Status::Error(std::string("malformed: ") + e.what());
  }
  return snap;
}

// Runs the same parse as a restore and discards the snapshot, so the live state is untouched.
Status MemLanceClient::VerifyBackup(const std::string& path) {
  auto snap = ReadBackup(path);
  return snap.ok() ? Status::OK() : snap.status().Wrap("verify");
}

Status MemLanceClient::RestoreFrom(const std::string& path) {
  // Reading comes before the lock and before any change, so a file that can't be read leaves the
  // store as it was.
  auto snap = ReadBackup(path);
  if (!snap.ok()) return snap.status().Wrap("restore");
  std::unique_lock lock(mu_);
  // Without this, vectors of memories that the backup doesn't hold would stay in the index.
  index_.Clear();
  for (const auto& [id, e] : snap->memories) {
    // The index is filled while the snapshot still owns its memories; they are moved into place
    // only afterwards. Deleted ones are skipped, matching the state SoftDelete leaves.
    if (!e.is_deleted) index_.Upsert(id, e.ns, snap->vectors[id], 1.0);
  }
  memories_ = std::move(snap->memories);
  episodes_ = std::move(snap->episodes);
  queued_episodes_ = std::move(snap->queued);
  audit_log_ = std::move(snap->audit);
  return Status::OK();
}

// Gives one vector per requested id, repeats included, so result i belongs to ids[i].
Result<std::vector<std::vector<float>>> MemLanceClient::StoredVectors(
    const std::vector<std::string>& ids) {
  std::shared_lock lock(mu_);
  std::vector<std::vector<float>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(index_.Vector(id));
  return out;
}

// Entries are appended at the back, so walking backwards gives the newest first. With 25 entries
// and a limit of 0, the last 10 are returned.
Result<std::vector<Json>> MemLanceClient::GetAuditLog(int64_t limit) {
  std::shared_lock lock(mu_);
  std::vector<Json> out;
  for (auto it = audit_log_.rbegin(); it != audit_log_.rend(); ++it) {
    if (static_cast<int64_t>(out.size()) >= LimitOr10(limit)) break;
    out.push_back(*it);
  }
  return out;
}

Result<std::vector<Json>> MemLanceClient::GetCandidatesForForgetting() {
  std::shared_lock lock(mu_);
  std::vector<Json> out;
  for (const auto& [id, e] : memories_) {
    // Core memories are never offered for forgetting; GetForgettingRecords applies the same
    // filter.
    if (e.is_deleted || e.tier == kTierCore) continue;
    out.push_back(Json{{"id", e.id},
                       {"content", e.content},
                       {"namespace", e.ns},
                       {"last_recalled_at", e.last_recalled_at},
                       {"created_at", FormatRFC3339(e.created_at)},
                       {"recall_count", e.recall_count},
                       {"tier", e.tier}});
  }
  return out;
}

Result<std::vector<ForgetRecord>> MemLanceClient::GetForgettingRecords() {
  std::shared_lock lock(mu_);
  std::vector<ForgetRecord> out;
  out.reserve(memories_.size());
  for (const auto& [id, e] : memories_) {
    if (e.is_deleted || e.tier == kTierCore) continue;
    ForgetRecord r;
    r.id = e.id;
    r.ns = e.ns;
    r.content = e.content;
    r.tier = e.tier;
    r.recall_count = e.recall_count;
    // A recall time that doesn't parse becomes kZeroTime, so one such memory doesn't fail the
    // whole call.
    r.last_recalled_at = ParseRFC3339(e.last_recalled_at).value_or(kZeroTime);
    r.created_at = e.created_at;
    out.push_back(std::move(r));
  }
  return out;
}

// Both arguments are ignored and the answer is an empty success, not an error.
Result<std::vector<MemoryRecord>> MemLanceClient::GetSkillCandidates(int64_t, int64_t) {
  return std::vector<MemoryRecord>{};
}

// Results follow the order of ids, but unknown and deleted ones are left out without a gap.
// Callers must therefore match on the id, not on the position.
Result<std::vector<MemoryRecord>> MemLanceClient::GetMemories(
    const std::vector<std::string>& ids) {
  std::shared_lock lock(mu_);
  std::vector<MemoryRecord> out;
  for (const auto& id : ids) {
    auto it = memories_.find(id);
    if (it == memories_.end() || it->second.is_deleted) continue;
    const Entry& e = it->second;
    MemoryRecord m;
    m.id = e.id;
    m.agent_id = e.agent_id;
    m.ns = e.ns;
    m.content = e.content;
    m.category = e.category;
    m.tier = e.tier;
    m.importance = e.importance;
    m.quality_score = e.quality_score;
    m.useful_count = e.useful_count;
    m.not_useful_count = e.not_useful_count;
    m.version = e.version;
    m.source = e.source;
    m.recall_count = e.recall_count;
    m.last_recalled_at = ParseRFC3339(e.last_recalled_at).value_or(kZeroTime);
    m.created_at = e.created_at;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<MemoryRecord>> MemLanceClient::GetTopByQuality(const std::string&,
                                                                  int64_t limit) {
  std::shared_lock lock(mu_);
  std::vector<MemoryRecord> out;
  for (const auto& [id, e] : memories_) {
    if (e.is_deleted) continue;
    MemoryRecord m;
    m.id = e.id;
    m.content = e.content;
    m.category = e.category;
    m.ns = e.ns;
    out.push_back(std::move(m));
    if (static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// An unknown id gives an empty list, not an error, and a soft-deleted memory still shows its
// history. The list is a copy, oldest change first, so it can be used without the lock.
Result<std::vector<Json>> MemLanceClient::GetVersionHistory(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = memories_.find(id);
  if (it == memories_.end()) return std::vector<Json>{};
  return it->second.version_history;
}

void MemLanceClient::IncrementNotUseful(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = memories_.find(id); it != memories_.end()) it->second.not_useful_count++;
}

// A useful vote also counts as a recall, and both counters move under one lock. An unknown id is
// ignored.
void MemLanceClient::IncrementUseful(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = memories_.find(id); it != memories_.end()) {
    it->second.useful_count++;
    it->second.recall_count++;
  }
}

Status MemLanceClient::Insert(const std::string& table, const Json& record) {
  if (table == "memories") {
    auto m = MemoryFromJSON(record);
    if (!m.ok()) return m.status().Wrap("insert");
    // InsertMemory takes the lock itself, so it must not be held here.
    return InsertMemory(*m);
  }
  if (table == "episodes") {
    EpisodeRecord e;
    JsonDecoder d(record);
    d.Get("id", e.id).Get("agent_id", e.agent_id).Get("namespace", e.ns);
    d.Get("content", e.content).Get("category", e.category);
    if (!d.ok()) return d.status().Wrap("insert");
    if (e.id.empty()) e.id = NewClockID("ep", clock_);
    // The creation time comes from the clock; one given in the record isn't read.
    e.created_at = clock_.Now();
    std::unique_lock lock(mu_);
    episodes_.push_back(std::move(e));
    return Status::OK();
  }
  return Status::Error("insert: unknown table " + table);
}

// The id is always generated here and returned, so the caller can later pass it to
// MarkEpisodeQueued.
Result<std::string> MemLanceClient::InsertEpisode(const std::string& agent_id,
                                                  const std::string& ns, const std::string& content,
                                                  const std::string& category) {
  std::string id = NewClockID("ep", clock_);
  EpisodeRecord e{id, agent_id, ns, content, category, clock_.Now()};
  std::unique_lock lock(mu_);
  episodes_.push_back(std::move(e));
  return id;
}

Status MemLanceClient::InsertMemory(const MemoryRecord& m) {
  std::vector<float> vec = Embed(m.content);
  // When embedding fails the memory is still stored and indexed, with zeros as its vector.
  if (vec.empty()) vec.assign(kVectorDim, 0.0f);
  std::unique_lock lock(mu_);
  InsertLocked(m, vec);
  return Status::OK();
}

// The caller must hold mu_ exclusively and pass a vector that isn't empty. A fresh entry starts at
// version 1 with the clock's time, whatever m carries. An id already present is replaced in both
// the index and the map, its history and counters included.
void MemLanceClient::InsertLocked(const MemoryRecord& m, const std::vector<float>& vec) {
  Entry e;
  e.id = m.id;
  e.content = m.content;
  e.category = m.category;
  e.ns = m.ns;
  e.agent_id = m.agent_id;
  e.tier = m.tier;
  e.version = 1;
  e.created_at = clock_.Now();
  index_.Upsert(m.id, m.ns, vec, 1.0);
  memories_.insert_or_assign(m.id, std::move(e));
}

Result<std::vector<MemoryRecord>> MemLanceClient::Search(const std::string&,
                                                         const std::vector<float>& query,
                                                         int64_t top_k, const std::string& ns) {
  std::vector<MemoryRecord> out;
  // This has to come before the cast to size_t, which would turn -1 into a huge count.
  if (top_k <= 0) return out;
  std::shared_lock lock(mu_);
  auto hits = index_.Search(query, static_cast<size_t>(top_k), ns);
  out.reserve(hits.size());
  // Results keep the order of the index's hits. A hit with no entry in the map is skipped.
  for (const auto& h : hits) {
    auto it = memories_.find(h.id);
    if (it == memories_.end()) continue;
    MemoryRecord m;
    m.id = it->second.id;
    m.ns = it->second.ns;
    m.content = it->second.content;
    m.category = it->second.category;
    m.importance = it->second.importance;
    m.created_at = it->second.created_at;
    out.push_back(std::move(m));
  }
  return out;
}

// The audit entry is written and OK returned even when no memory has this id.
Status MemLanceClient::SoftDelete(const std::string& id, const std::string& reason) {
  const std::string tomb = NewClockID("tomb", clock_);
  const std::string now = FormatRFC3339(clock_.Now());
  std::unique_lock lock(mu_);
  if (auto it = memories_.find(id); it != memories_.end()) {
    // The flag and the index change under the same lock, so no search can find a memory already
    // marked as deleted. The entry itself stays, which keeps its history readable and lets backups
    // include it.
    it->second.is_deleted = true;
    index_.Remove(id);
  }
  // Once the log is full its oldest entry makes room first, so the append below doesn't lengthen
  // it.
  if (audit_log_.size() >= kMaxAuditEntries) audit_log_.pop_front();
  audit_log_.push_back(
      Json{{"id", tomb}, {"original_id", id}, {"reason", reason}, {"deleted_at", now}});
  return Status::OK();
}

Result<Json> MemLanceClient::Stats() {
  std::shared_lock lock(mu_);
  // The memory count is the size of the map, which includes soft-deleted memories.
  return Json{{"memory_count", memories_.size()},
              {"episode_count", episodes_.size()},
              {"backend", kBackendLabel}};
}

// Only a recall increment on "memories" has an effect; other tables and fields are accepted with
// OK and change nothing. A new last_recalled_at is applied only together with that increment.
Status MemLanceClient::Update(const std::string& table, const std::string& id, const Json& fields) {
  if (table != "memories") return Status::OK();
  auto rc = fields.find("recall_count");
  if (rc == fields.end() || !IsTextIncrement(*rc)) return Status::OK();
  auto lr = fields.find("last_recalled_at");
  std::unique_lock lock(mu_);
  if (auto it = memories_.find(id); it != memories_.end()) {
    it->second.recall_count++;
    // The forgetting policy measures idleness from the last recall.
    if (lr != fields.end() && lr->is_string()) it->second.last_recalled_at = lr->get<std::string>();
  }
  return Status::OK();
}

Status MemLanceClient::UpdateMemoryContent(const std::string& id, const std::string& content,
                                           const std::string& source) {
  // Embed before taking the lock so that no reader or writer waits for the model.
  std::vector<float> vec = Embed(content);
  std::unique_lock lock(mu_);
  auto it = memories_.find(id);
  if (it == memories_.end()) return Status::OK();
  Entry& e = it->second;
  // The version rises before the history entry is made, so the entry carries the new number and
  // the new content: the first correction of a version 1 memory is recorded as version 2.
  e.version++;
  e.version_history.push_back(
      VersionMap(e.version, content, source, kReasonCorrected, clock_.Now()));
  e.content = content;
  e.source = source;
  // If embedding failed the previous vector stays, so the memory can still be found. A deleted
  // memory gets the new content but no vector, which keeps it out of searches.
  if (!vec.empty() && !e.is_deleted) index_.SetVector(id, vec);
  return Status::OK();
}

// Unlike UpdateMemoryContent, this reports a missing or deleted memory as an error, so the caller
// learns that the content wasn't merged. It adds no version history entry.
Result<MergedMemory> MemLanceClient::MergeDuplicate(const std::string& id,
                                                    const std::string& content) {
  std::vector<float> vec = Embed(content);
  std::unique_lock lock(mu_);
  auto it = memories_.find(id);
  if (it == memories_.end() || it->second.is_deleted) {
    return Status::Error("merge: no memory " + Quote(id));
  }
  Entry& e = it->second;
  e.version++;
  // The cap holds importance at 1.0 however often duplicates are merged.
  e.importance = std::min(1.0, e.importance + kMergeImportanceStep);
  e.content = content;
  if (!vec.empty()) index_.SetVector(id, vec);
  return MergedMemory{e.version, e.importance};
}

// The id isn't checked against the episodes, and marking it twice has the same effect as once.
Status MemLanceClient::MarkEpisodeQueued(const std::string& episode_id) {
  std::unique_lock lock(mu_);
  queued_episodes_.insert(episode_id);
  return Status::OK();
}

Status MemLanceClient::MarkEpisodeDistilled(const std::string& episode_id) {
  std::unique_lock lock(mu_);
  queued_episodes_.erase(episode_id);
  return Status::OK();
}

Result<std::vector<EpisodeRecord>> MemLanceClient::QueuedEpisodes() {
  std::shared_lock lock(mu_);
  std::vector<EpisodeRecord> out;
  // Walking the episodes and not the queue returns them in the order they were stored.
  for (const auto& e : episodes_) {
    if (queued_episodes_.count(e.id)) out.push_back(e);
  }
  return out;
}

// All embedding is done first; one lock then covers every insert and the removal from the queue. A
// backup therefore can't show the memories stored while the episode is still queued, or the
// reverse. An empty list still takes the episode off the queue.
std::vector<Status> MemLanceClient::InsertDerived(const std::string& episode_id,
                                                  const std::vector<MemoryRecord>& memories) {
  std::vector<std::vector<float>> vecs;
  vecs.reserve(memories.size());
  for (const auto& m : memories) {
    vecs.push_back(Embed(m.content));
    if (vecs.back().empty()) vecs.back().assign(kVectorDim, 0.0f);
  }
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < memories.size(); ++i) InsertLocked(memories[i], vecs[i]);
  queued_episodes_.erase(episode_id);
  // The result holds one status per memory, in the order given.
  return std::vector<Status>(memories.size(), Status::OK());
}

}  // namespace tamri::store
