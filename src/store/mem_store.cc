#include "store/mem_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/ids.h"
#include "common/text.h"
#include "common/time.h"

namespace tamri::store {

namespace {

// The recall increment this store honours: a map of text values whose "$inc" is the text "1".
bool IsTextIncrement(const Json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("$inc");
  if (it == v.end() || !it->is_string() || it->get<std::string>() != "1") return false;
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) return false;
  }
  return true;
}

}  // namespace

MemLanceClient::MemLanceClient(EmbedFunc embed, const Clock& clock)
    : embed_(std::move(embed)), clock_(clock), index_(kVectorDim) {}

MemLanceClient::~MemLanceClient() = default;

std::vector<float> MemLanceClient::Embed(const std::string& text) const {
  if (!embed_) return {};
  auto v = embed_(text);
  if (!v.ok()) return {};
  return std::move(v).value();
}

Status MemLanceClient::Backup(const std::string& path) {
  OJson doc;
  {
    std::shared_lock lock(mu_);
    OJson mems = OJson::array();
    for (const auto& [id, e] : memories_) {
      OJson m;
      m["id"] = e.id;
      m["agent_id"] = e.agent_id;
      m["namespace"] = e.ns;
      m["content"] = e.content;
      m["category"] = e.category;
      m["tier"] = e.tier;
      m["useful_count"] = e.useful_count;
      m["not_useful_count"] = e.not_useful_count;
      m["recall_count"] = e.recall_count;
      m["version"] = e.version;
      m["importance"] = e.importance;
      m["version_history"] = OJson::array();
      for (const auto& h : e.version_history)
        m["version_history"].push_back(OJson::parse(h.dump()));
      m["source"] = e.source;
      m["is_deleted"] = e.is_deleted;
      m["created_at"] = FormatRFC3339Nano(e.created_at);
      mems.push_back(std::move(m));
    }
    doc["memories"] = std::move(mems);
    doc["episodes"] = ToJSONList(episodes_);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Status::Error("backup: open " + path + ": " + std::strerror(errno));
  out << EncodeJSON(doc) << "\n";
  out.close();
  if (!out) return Status::Error("backup: write " + path + " failed");
  return Status::OK();
}

Result<std::vector<Json>> MemLanceClient::GetAuditLog(int64_t limit) {
  std::shared_lock lock(mu_);
  std::vector<Json> out;
  for (const auto& e : audit_log_) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(e);
  }
  return out;
}

Result<std::vector<Json>> MemLanceClient::GetCandidatesForForgetting() {
  std::shared_lock lock(mu_);
  std::vector<Json> out;
  for (const auto& [id, e] : memories_) {
    if (e.is_deleted || e.tier == kTierCore) continue;
    out.push_back(Json{{"id", e.id}});
  }
  return out;
}

Result<std::vector<MemoryRecord>> MemLanceClient::GetSkillCandidates(int64_t, int64_t) {
  return std::vector<MemoryRecord>{};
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
    return InsertMemory(*m);
  }
  if (table == "episodes") {
    EpisodeRecord e;
    JsonDecoder d(record);
    d.Get("id", e.id).Get("agent_id", e.agent_id).Get("namespace", e.ns);
    d.Get("content", e.content).Get("category", e.category);
    if (!d.ok()) return d.status().Wrap("insert");
    if (e.id.empty()) e.id = NewClockID("ep", clock_);
    e.created_at = clock_.Now();
    std::unique_lock lock(mu_);
    episodes_.push_back(std::move(e));
    return Status::OK();
  }
  return Status::Error("insert: unknown table " + table);
}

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
  if (vec.empty()) vec.assign(kVectorDim, 0.0f);
  std::unique_lock lock(mu_);
  InsertLocked(m, vec);
  return Status::OK();
}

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
  if (top_k <= 0) return out;
  std::shared_lock lock(mu_);
  auto hits = index_.Search(query, static_cast<size_t>(top_k), ns);
  out.reserve(hits.size());
  for (const auto& h : hits) {
    auto it = memories_.find(h.id);
    if (it == memories_.end()) continue;
    MemoryRecord m;
    m.id = it->second.id;
    m.content = it->second.content;
    m.category = it->second.category;
    out.push_back(std::move(m));
  }
  return out;
}

Status MemLanceClient::SoftDelete(const std::string& id, const std::string&) {
  std::unique_lock lock(mu_);
  if (auto it = memories_.find(id); it != memories_.end()) {
    it->second.is_deleted = true;
    index_.Remove(id);
  }
  return Status::OK();
}

Result<Json> MemLanceClient::Stats() {
  std::shared_lock lock(mu_);
  return Json{{"memory_count", memories_.size()},
              {"episode_count", episodes_.size()},
              {"backend", kBackendLabel}};
}

Status MemLanceClient::Update(const std::string& table, const std::string& id, const Json& fields) {
  if (table != "memories") return Status::OK();
  auto rc = fields.find("recall_count");
  if (rc == fields.end() || !IsTextIncrement(*rc)) return Status::OK();
  std::unique_lock lock(mu_);
  if (auto it = memories_.find(id); it != memories_.end()) it->second.recall_count++;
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
  e.version++;
  e.version_history.push_back(
      VersionMap(e.version, content, source, kReasonCorrected, clock_.Now()));
  e.content = content;
  e.source = source;
  if (!vec.empty() && !e.is_deleted) index_.SetVector(id, vec);
  return Status::OK();
}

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
  e.importance = std::min(1.0, e.importance + kMergeImportanceStep);
  e.content = content;
  if (!vec.empty()) index_.SetVector(id, vec);
  return MergedMemory{e.version, e.importance};
}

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
  for (const auto& e : episodes_) {
    if (queued_episodes_.count(e.id)) out.push_back(e);
  }
  return out;
}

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
  return std::vector<Status>(memories.size(), Status::OK());
}

}  // namespace tamri::store
