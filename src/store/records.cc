/*
 * Converts records to and from JSON, and builds and recognises the small JSON values used for
 * version history and increments. The encoders fill an ordered object key by key, so the order of
 * assignments is the output order, and nested lists go through ToJSONList. The decoders check for
 * an object, read the plain fields through JsonDecoder and the times through GetTimeField, and
 * return the first failure as a status.
 */
#include "store/records.h"

#include "common/json_time.h"

namespace tamri::store {

OJson ToJSON(const VersionRecord& v) {
  OJson j;
  j["version"] = v.version;
  j["content"] = v.content;
  j["updated_by"] = v.updated_by;
  j["source"] = v.source;
  j["trigger"] = v.trigger;
  j["reason"] = v.reason;
  j["timestamp"] = FormatRFC3339Nano(v.timestamp);
  return j;
}

OJson ToJSON(const MemoryRecord& m) {
  OJson j;
  j["id"] = m.id;
  j["agent_id"] = m.agent_id;
  j["namespace"] = m.ns;
  j["content"] = m.content;
  j["content_md5"] = m.content_md5;
  j["category"] = m.category;
  // A memory without a vector keeps the key with null, unlike the optional lists further down,
  // whose keys are dropped when empty.
  if (m.vector.empty()) {
    j["vector"] = nullptr;
  } else {
    OJson vec = OJson::array();
    // Widening float to double is exact, so casting the value back yields the same float.
    for (float f : m.vector) vec.push_back(static_cast<double>(f));
    j["vector"] = std::move(vec);
  }
  j["tier"] = m.tier;
  j["importance"] = m.importance;
  j["quality_score"] = m.quality_score;
  j["useful_count"] = m.useful_count;
  j["not_useful_count"] = m.not_useful_count;
  j["version"] = m.version;
  // Leaving the key out loses nothing: MemoryFromJSON gives a record with an empty history when it
  // is absent.
  if (!m.version_history.empty()) j["version_history"] = ToJSONList(m.version_history);
  j["source"] = m.source;
  j["volatile_flag"] = m.volatile_flag;
  j["recall_count"] = m.recall_count;
  j["freshness"] = m.freshness;
  // An unset time is written too, as 0001-01-01T00:00:00Z, so the three time keys are present in
  // every encoded memory.
  j["last_recalled_at"] = FormatRFC3339Nano(m.last_recalled_at);
  j["created_at"] = FormatRFC3339Nano(m.created_at);
  j["updated_at"] = FormatRFC3339Nano(m.updated_at);
  j["is_deleted"] = m.is_deleted;
  if (!m.depends_on.empty()) j["depends_on"] = m.depends_on;
  if (!m.derived_from.empty()) j["derived_from"] = m.derived_from;
  return j;
}

OJson ToJSON(const EpisodeRecord& e) {
  OJson j;
  j["id"] = e.id;
  j["agent_id"] = e.agent_id;
  j["namespace"] = e.ns;
  j["content"] = e.content;
  j["category"] = e.category;
  j["created_at"] = FormatRFC3339Nano(e.created_at);
  return j;
}

OJson ToJSON(const RecallResult& r) {
  OJson j;
  j["id"] = r.id;
  j["content"] = r.content;
  j["category"] = r.category;
  j["score"] = r.score;
  j["timestamp"] = r.timestamp;
  return j;
}

OJson ToJSON(const RerankResult& r) {
  OJson j;
  j["index"] = r.index;
  j["score"] = r.score;
  j["text"] = r.text;
  return j;
}

OJson ToJSON(const ExpandedRelation& r) {
  OJson j;
  j["from"] = r.from;
  j["to"] = r.to;
  j["relation"] = r.relation;
  j["hops"] = r.hops;
  j["weight"] = r.weight;
  j["score"] = r.score;
  return j;
}

OJson ToJSON(const GraphBFSResult& r) {
  OJson j;
  // The explicit OJson around nullptr gives both branches one type. No relations means null here,
  // where ToJSONList alone would write [].
  j["expanded_relations"] = r.expanded_relations.empty() ? OJson(nullptr)
                                                         : ToJSONList(r.expanded_relations);
  j["summary"] = r.summary;
  return j;
}

Result<VersionRecord> VersionFromJSON(const Json& j) {
  if (!j.is_object()) return Status::Error("json: cannot unmarshal " + JSONTypeName(j) +
                                           " into version record");
  VersionRecord v;
  JsonDecoder d(j);
  d.Get("version", v.version).Get("content", v.content).Get("updated_by", v.updated_by);
  d.Get("source", v.source).Get("trigger", v.trigger).Get("reason", v.reason);
  // The chained reads are judged once, after the last of them; v may be partly filled by then, but
  // it is dropped with the error.
  if (!d.ok()) return d.status();
  if (Status s = GetTimeField(j, "timestamp", v.timestamp); !s.ok()) return s;
  return v;
}

Result<MemoryRecord> MemoryFromJSON(const Json& j) {
  if (!j.is_object()) return Status::Error("json: cannot unmarshal " + JSONTypeName(j) +
                                           " into memory record");
  MemoryRecord m;
  JsonDecoder d(j);
  d.Get("id", m.id).Get("agent_id", m.agent_id).Get("namespace", m.ns).Get("content", m.content);
  d.Get("content_md5", m.content_md5).Get("category", m.category).Get("vector", m.vector);
  d.Get("tier", m.tier).Get("importance", m.importance).Get("quality_score", m.quality_score);
  d.Get("useful_count", m.useful_count).Get("not_useful_count", m.not_useful_count);
  d.Get("version", m.version).Get("source", m.source).Get("volatile_flag", m.volatile_flag);
  d.Get("recall_count", m.recall_count).Get("freshness", m.freshness);
  d.Get("is_deleted", m.is_deleted).Get("depends_on", m.depends_on);
  d.Get("derived_from", m.derived_from);
  if (!d.ok()) return d.status();
  // Each key is paired with a pointer to its member, so the loop writes straight into m and stops
  // at the first time that fails.
  for (auto [key, field] : {std::pair{"last_recalled_at", &m.last_recalled_at},
                             std::pair{"created_at", &m.created_at},
                             std::pair{"updated_at", &m.updated_at}}) {
    if (Status s = GetTimeField(j, key, *field); !s.ok()) return s;
  }
  // A missing or null history leaves the list empty. Inside an array the rule is strict: one entry
  // that fails to decode rejects the whole memory.
  if (auto it = j.find("version_history"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      auto v = VersionFromJSON(e);
      if (!v.ok()) return v.status();
      m.version_history.push_back(std::move(*v));
    }
  }
  return m;
}

Json VersionMap(int64_t version, const std::string& content, const std::string& source,
                const std::string& reason, TimePoint timestamp) {
  return Json{{"version", version},
              {"content", content},
              {"source", source},
              {"reason", reason},
              {"timestamp", FormatRFC3339(timestamp)}};
}

Json IncTextMarker() { return Json{{"$inc", "1"}}; }
Json IncNumberMarker() { return Json{{"$inc", 1}}; }

bool IsIncTextMarker(const Json& v) {
  // The order of the tests matters: v is const, and operator[] on a const object requires the key
  // to exist, so contains must come first. The size test turns away objects with further keys,
  // such as {"$inc":"1","x":0}.
  return v.is_object() && v.size() == 1 && v.contains("$inc") && v["$inc"].is_string() &&
         v["$inc"].get<std::string>() == "1";
}

bool IsIncMarker(const Json& v) {
  if (IsIncTextMarker(v)) return true;
  // Comparing as double accepts both 1 and 1.0, while 2 is no marker. The text form has already
  // been accepted above.
  return v.is_object() && v.size() == 1 && v.contains("$inc") && v["$inc"].is_number() &&
         v["$inc"].get<double>() == 1;
}

}  // namespace tamri::store
