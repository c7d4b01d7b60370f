#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"

namespace tamri::store {

// One earlier version of a memory's content.
struct VersionRecord {
  int64_t version = 0;
  std::string content;
  std::string updated_by;
  std::string source;
  std::string trigger;
  std::string reason;
  TimePoint timestamp = kZeroTime;
};

// One memory. Field order is the JSON field order.
struct MemoryRecord {
  std::string id;
  std::string agent_id;
  std::string ns;  // "namespace"
  std::string content;
  std::string content_md5;
  std::string category;
  std::vector<float> vector;
  std::string tier;
  double importance = 0;
  double quality_score = 0;
  int64_t useful_count = 0;
  int64_t not_useful_count = 0;
  int64_t version = 0;
  std::vector<VersionRecord> version_history;
  std::string source;
  bool volatile_flag = false;
  int64_t recall_count = 0;
  std::string freshness;
  TimePoint last_recalled_at = kZeroTime;
  TimePoint created_at = kZeroTime;
  TimePoint updated_at = kZeroTime;
  bool is_deleted = false;
  std::vector<std::string> depends_on;
  std::string derived_from;
};

// A live, non-core memory as the consolidation passes read it: what they compare and group by,
// without the vector and the scores.
struct CandidateRecord {
  std::string id;
  std::string ns;
  std::string content;
  std::string category;
  TimePoint created_at = kZeroTime;
};

// A live, non-core memory as the forgetting pass reads it: when it was last in use and how often
// it was recalled. A time the store does not know is kZeroTime.
struct ForgetRecord {
  std::string id;
  std::string ns;
  std::string content;
  std::string tier;
  int64_t recall_count = 0;
  TimePoint last_recalled_at = kZeroTime;
  TimePoint created_at = kZeroTime;
};

// One raw episode as committed by an agent.
struct EpisodeRecord {
  std::string id;
  std::string agent_id;
  std::string ns;
  std::string content;
  std::string category;
  TimePoint created_at = kZeroTime;
};

// What a merge wrote: the memory's new version and importance.
struct MergedMemory {
  int64_t version = 0;
  double importance = 0;
};

// One recall hit. `timestamp` is the memory's creation time in second-precision RFC 3339.
struct RecallResult {
  std::string id;
  std::string content;
  std::string category;
  double score = 0;
  std::string timestamp;
};

struct RerankResult {
  int64_t index = 0;
  double score = 0;
  std::string text;
};

struct ExpandedRelation {
  std::string from;
  std::string to;
  std::string relation;
  int64_t hops = 0;
  double weight = 0;
  double score = 0;
};

struct GraphBFSResult {
  std::vector<ExpandedRelation> expanded_relations;
  std::string summary;
};

// Vocabulary.
inline constexpr const char* kTierNormal = "normal";
inline constexpr const char* kTierCore = "core";
inline constexpr const char* kTierEpisode = "episode";
inline constexpr const char* kCategoryGeneral = "general";
inline constexpr const char* kCategoryDistilled = "distilled";
inline constexpr const char* kFreshnessFresh = "fresh";
inline constexpr const char* kFreshnessVerified = "verified";
inline constexpr const char* kReasonCorrected = "corrected";
inline constexpr int kVectorDim = 1024;
// A merged duplicate raises the memory's importance by this much (capped at 1).
inline constexpr double kMergeImportanceStep = 0.05;

// JSON forms, fields in declared order.
OJson ToJSON(const VersionRecord& v);
OJson ToJSON(const MemoryRecord& m);
OJson ToJSON(const EpisodeRecord& e);
OJson ToJSON(const RecallResult& r);
OJson ToJSON(const RerankResult& r);
OJson ToJSON(const ExpandedRelation& r);
OJson ToJSON(const GraphBFSResult& r);

// Lists: an empty list is [] (callers that must write null for "absent" do so themselves).
template <typename T>
OJson ToJSONList(const std::vector<T>& items) {
  OJson out = OJson::array();
  for (const auto& i : items) out.push_back(ToJSON(i));
  return out;
}

// Decoding of records sent by clients or peers; wrong types are errors.
Result<MemoryRecord> MemoryFromJSON(const Json& j);
Result<VersionRecord> VersionFromJSON(const Json& j);

// The map form in which stores hand out version history: "version", "content", "source",
// "reason", "timestamp" (second-precision RFC 3339).
Json VersionMap(int64_t version, const std::string& content, const std::string& source,
                const std::string& reason, TimePoint timestamp);

// The "$inc" marker of Update field maps, in text form {"$inc":"1"} or number form {"$inc":1}.
Json IncTextMarker();
Json IncNumberMarker();
bool IsIncMarker(const Json& v);
// The text form only ({"$inc":"1"}).
bool IsIncTextMarker(const Json& v);

}  // namespace tamri::store
