#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "common/time.h"

namespace tamri::governance {

inline constexpr const char* kConflictFact = "fact_conflict";
inline constexpr const char* kConflictDescription = "事实冲突：新内容与已有记录矛盾";
inline constexpr const char* kStrategyAskUser = "ask_user";
inline constexpr const char* kConflictPending = "pending";
inline constexpr const char* kConflictResolved = "resolved";

// One detected conflict between new and stored text.
struct Conflict {
  std::string id;
  std::string type = kConflictFact;
  std::string entity;
  std::string description = kConflictDescription;
  std::string strategy = kStrategyAskUser;
  std::string status = kConflictPending;
  TimePoint created_at = kZeroTime;
};

// JSON form, fields in declared order.
OJson ToJSON(const Conflict& c);

// Words for the contradiction test: text without Han characters is split on white space and
// lower-cased; text with Han characters becomes one word per Han character and per ASCII letter
// or digit (letters lower-cased).
std::vector<std::string> SplitWordsCN(std::string_view text);

// Two texts contradict when exactly one of them is negated (by either negation test) and they
// share more than 30% of the larger word count.
bool IsContradiction(std::string_view a, std::string_view b);

// The first capitalised word or run of CJK characters of `a` that `b` also contains; empty when
// there is none.
std::string SharedEntity(std::string_view a, std::string_view b);

// Scan tests new content against existing records ({"content": text, "entities": [...]}) that
// share one of the new entities; one conflict per shared entity occurrence that contradicts.
// Records without a text "content" are skipped.
std::vector<Conflict> Scan(std::string_view content, const std::vector<std::string>& entities,
                           const std::vector<Json>& existing, TimePoint now);

// ConflictDetector keeps the pending conflicts that agents or the conflict flow resolve. A
// resolved conflict leaves the list; past kMaxPending pending conflicts the oldest are dropped, so
// a stream of contradicting commits that nobody resolves cannot grow the list without bound.
class ConflictDetector {
 public:
  static constexpr size_t kMaxPending = 10000;

  explicit ConflictDetector(const Clock& clock = SystemClock::Get());

  std::vector<Conflict> Scan(std::string_view content, const std::vector<std::string>& entities,
                             const std::vector<Json>& existing) const;

  // Pending conflicts, in no defined order.
  std::vector<Conflict> ListActive() const;
  // Resolves a conflict: it leaves the list. An unknown id changes nothing.
  Status Resolve(const std::string& id, const std::string& resolution, const std::string& winner);

  // Records that `new_content` contradicts `existing_content` as a pending conflict
  // "conflict_<unix nanoseconds>" and returns it.
  Conflict AddPending(const std::string& new_content, const std::string& existing_content);
  // Adds a pending conflict as it is (its id is the key); one with another status only removes
  // the conflict of that id.
  void Add(Conflict c);
  int64_t PendingCount() const;

  // Called with the number of pending conflicts after each change (the pending gauge). Set during
  // assembly.
  void SetPendingObserver(std::function<void(int64_t)> fn) { on_pending_ = std::move(fn); }

 private:
  void NotifyPending();

  const Clock& clock_;
  std::function<void(int64_t)> on_pending_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Conflict> active_;  // pending conflicts by id, guarded by mu_
};

// The "conflict_yoral" flow: resolves every pending conflict by its strategy ("latest_wins" ->
// "latest", "primary_wins" -> "primary", otherwise "dismiss"); `on_resolved` is called once per
// resolved conflict. Always succeeds.
Status RunConflictFlow(ConflictDetector& detector, const std::function<void()>& on_resolved);

}  // namespace tamri::governance
