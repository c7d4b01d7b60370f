/*
 * Keeps, per memory, a list of recorded versions and a dependency graph held in both directions:
 * `deps_` from a memory to what it depends on, `dependents_` back again. Updates change the maps
 * under `mu_`, then, once a Redis client is set, write the touched list to one Redis hash under
 * `persist_mu_`. Loading from that hash replaces the in-memory lists of the fields it can decode
 * and rebuilds the reverse edges to match.
 */
#include "selfopt/causal.h"

#include <algorithm>
#include <utility>

#include "common/json_time.h"
#include "common/time.h"
#include "redis/keys.h"

namespace tamri::selfopt {
namespace {

// Dependency lists share the hash with version lists, whose fields are bare memory ids. The loader
// relies on this prefix being 5 characters long.
constexpr const char* kDepPrefix = "dep_:";

OJson TraceListJSON(const std::vector<TraceEntry>& list) {
  OJson arr = OJson::array();
  for (const auto& e : list) arr.push_back(ToJSON(e));
  return arr;
}

}  // namespace

OJson ToJSON(const TraceEntry& e) {
  OJson j = OJson::object();
  j["memory_id"] = e.memory_id;
  j["version"] = e.version;
  j["content"] = e.content;
  j["source"] = e.source;
  j["trigger"] = e.trigger;
  j["updated_at"] = FormatRFC3339Nano(e.updated_at);
  return j;
}

Result<TraceEntry> TraceEntryFromJSON(const Json& j) {
  if (!j.is_object()) return Status::Error("trace entry: not an object");
  TraceEntry e;
  JsonDecoder d(j);
  d.Get("memory_id", e.memory_id)
      .Get("version", e.version)
      .Get("content", e.content)
      .Get("source", e.source)
      .Get("trigger", e.trigger);
  if (!d.ok()) return d.status().Wrap("trace entry");
  if (Status s = GetTimeField(j, "updated_at", e.updated_at); !s.ok()) {
    return s.Wrap("trace entry");
  }
  return e;
}

TraceEntry CausalTracker::RecordVersion(const std::string& memory_id, const std::string& content,
                                        const std::string& source, const std::string& trigger) {
  std::unique_lock lock(mu_);
  auto& list = entries_[memory_id];
  // The version is taken before the append, so an empty list yields 1 and a list of three yields
  // 4.
  TraceEntry e{memory_id,   static_cast<int64_t>(list.size()) + 1, content, source, trigger,
               clock_.Now()};
  list.push_back(e);
  if (client_ == nullptr) return e;
  redis::RedisClient* client = client_;
  // Encoded while `mu_` is held, because `list` refers into the shared map and another writer
  // could append to it.
  std::string value = EncodeJSON(TraceListJSON(list));
  // Taken before `mu_` is released: otherwise a writer holding versions 1-2 could reach Redis
  // after one holding 1-3 and overwrite the longer list.
  std::lock_guard plock(persist_mu_);  // keeps write order; readers need not wait
  lock.unlock();
  PersistField(client, memory_id, value);
  return e;
}

void CausalTracker::AddDependency(const std::string& a, const std::string& b) {
  std::unique_lock lock(mu_);
  auto& list = deps_[a];
  // Each correction of a memory re-adds its dependency; one entry per pair is enough.
  if (std::find(list.begin(), list.end(), b) != list.end()) return;
  list.push_back(b);
  // `a` depends on `b`, so `GetAffected(b)` finds `a` through this reverse edge.
  dependents_[b].insert(a);
  if (client_ == nullptr) return;
  redis::RedisClient* client = client_;
  std::string value = EncodeJSON(Json(list));
  std::lock_guard plock(persist_mu_);
  lock.unlock();
  PersistField(client, kDepPrefix + a, value);
}

// Only the changed field is written, so a write costs the same however much history there is.
void CausalTracker::PersistField(redis::RedisClient* client, const std::string& field,
                                 const std::string& value) {
  // The expiry covers the whole hash, so a successful write to one field renews them all. A failed
  // write leaves memory ahead of Redis until that field is next written.
  if (client->HSet(redis::kCausalKey, field, value).ok()) {
    client->Expire(redis::kCausalKey, redis::kStateTTL);
  }
}

// Depth-first, each dependent listed before the memories that depend on it in turn; the visited
// set ends the walk on cycles. Iterative, so long chains cannot exhaust the stack.
std::vector<std::string> CausalTracker::GetAffected(const std::string& memory_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  // Seeding with the starting id keeps it out of its own result when a cycle leads back to it.
  std::set<std::string> visited{memory_id};
  using Iter = std::set<std::string>::const_iterator;
  std::vector<std::pair<Iter, Iter>> stack;
  auto push = [&](const std::string& id) {
    auto it = dependents_.find(id);
    if (it != dependents_.end()) stack.emplace_back(it->second.begin(), it->second.end());
  };
  push(memory_id);
  while (!stack.empty()) {
    auto& [cur, end] = stack.back();
    if (cur == end) {
      stack.pop_back();
      continue;
    }
    const std::string& d = *cur;
    // Advance before `push`, which may reallocate the stack and leave `cur` and `end` dangling;
    // `d` refers to the set's element and stays valid.
    ++cur;
    if (!visited.insert(d).second) continue;
    out.push_back(d);
    // Descends before the next sibling: if b and c depend on a, and d on b, the result for a is b,
    // d, c.
    push(d);
  }
  return out;
}

std::map<std::string, std::vector<TraceEntry>> CausalTracker::Entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::vector<std::string> CausalTracker::Dependencies(const std::string& memory_id) const {
  std::shared_lock lock(mu_);
  auto it = deps_.find(memory_id);
  return it == deps_.end() ? std::vector<std::string>{} : it->second;
}

void CausalTracker::EnableRedisPersistence(redis::RedisClient* client) {
  if (client == nullptr) return;
  {
    std::unique_lock lock(mu_);
    client_ = client;
  }
  auto all = client->HGetAll(redis::kCausalKey);
  if (!all.ok() || all->empty()) return;
  std::unique_lock lock(mu_);
  for (const auto& [field, value] : *all) {
    Json j = Json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_array()) continue;
    if (field.size() > 5 && field.rfind(kDepPrefix, 0) == 0) {
      std::vector<std::string> ids;
      bool ok = true;
      for (const auto& v : j) {
        if (!v.is_string()) {
          ok = false;
          break;
        }
        std::string dep = v.get<std::string>();
        if (std::find(ids.begin(), ids.end(), dep) == ids.end()) ids.push_back(std::move(dep));
      }
      if (!ok) continue;
      const std::string id = field.substr(5);
      auto& old = deps_[id];
      // Drop the reverse edges of the list being replaced, or `GetAffected` would still report
      // `id` for memories it no longer depends on.
      for (const auto& b : old) {
        auto it = dependents_.find(b);
        if (it != dependents_.end()) it->second.erase(id);
      }
      for (const auto& b : ids) dependents_[b].insert(id);
      old = std::move(ids);
      continue;
    }
    std::vector<TraceEntry> list;
    bool ok = true;
    for (const auto& v : j) {
      auto e = TraceEntryFromJSON(v);
      if (!e.ok()) {
        ok = false;
        break;
      }
      list.push_back(std::move(*e));
    }
    // A list loads whole or not at all: skipping version 2 of three would leave a size of 2, and
    // the next version would be numbered 3 again.
    if (ok) entries_[field] = std::move(list);
  }
}

}  // namespace tamri::selfopt
