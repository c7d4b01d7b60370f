#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/time.h"
#include "redis/redis_client.h"

namespace tamri::selfopt {

struct TraceEntry {
  std::string memory_id;
  int64_t version = 0;  // from 1
  std::string content;
  std::string source;
  std::string trigger;
  TimePoint updated_at = kZeroTime;
};
OJson ToJSON(const TraceEntry& e);
Result<TraceEntry> TraceEntryFromJSON(const Json& j);

// CausalTracker keeps each memory's version trace and which memories depend on which, so a
// correction can be cascaded to its dependents. With Redis the state lives in the hash
// "tamri:causal_entries": field <memory id> = JSON list of trace entries, field
// "dep_:<memory id>" = JSON list of the ids it depends on (90-day expiry, renewed per write).
// Each write sends only the field it changed.
class CausalTracker {
 public:
  explicit CausalTracker(const Clock& clock) : clock_(clock) {}

  // Appends a version numbered (entries of the memory) + 1 and returns it.
  TraceEntry RecordVersion(const std::string& memory_id, const std::string& content,
                           const std::string& source, const std::string& trigger);
  // `a` depends on `b`; a pair already recorded is not added again.
  void AddDependency(const std::string& a, const std::string& b);
  // Every memory depending on `memory_id`, directly or through others (cycles end).
  std::vector<std::string> GetAffected(const std::string& memory_id) const;
  std::map<std::string, std::vector<TraceEntry>> Entries() const;
  std::vector<std::string> Dependencies(const std::string& memory_id) const;

  // Keeps the client (null: nothing) and loads the hash.
  void EnableRedisPersistence(redis::RedisClient* client);

 private:
  void PersistField(redis::RedisClient* client, const std::string& field, const std::string& value);

  const Clock& clock_;
  mutable std::shared_mutex mu_;  // guards the fields below
  std::map<std::string, std::vector<TraceEntry>> entries_;
  std::map<std::string, std::vector<std::string>> deps_;
  std::map<std::string, std::set<std::string>> dependents_;  // reverse of deps_
  redis::RedisClient* client_ = nullptr;
  std::mutex persist_mu_;  // keeps Redis writes in the order of the changes
};

// CascadeReviewer holds the service's shared causal tracker.
class CascadeReviewer {
 public:
  explicit CascadeReviewer(const Clock& clock) : tracker_(clock) {}
  CausalTracker& tracker() { return tracker_; }

 private:
  CausalTracker tracker_;
};

}  // namespace tamri::selfopt
