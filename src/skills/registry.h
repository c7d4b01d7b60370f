#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "common/time.h"

namespace tamri::redis {
class RedisClient;
}

namespace tamri::skills {

inline constexpr const char* kStatusActive = "active";
inline constexpr const char* kStatusProbation = "probation";
inline constexpr const char* kStatusRetired = "retired";

// One skill: a prompt template with a Beta(alpha, beta) estimate of its success rate.
struct BetaSkill {
  std::string name;
  double alpha = 1;  // 1 + successful trials
  double beta = 1;   // 1 + failed trials
  int64_t trials = 0;
  int64_t successes = 0;
  double eta = 0.5;  // alpha / (alpha + beta), two decimals
  std::string status;
  TimePoint last_updated = kZeroTime;
  std::string prompt_template;
  std::vector<std::string> linked_memory_ids;
  std::vector<std::string> linked_entities;
  TimePoint created_at = kZeroTime;
};

// JSON form, keys in declared order; the template and the two lists are left out when empty.
// AppendSkillJSON writes it as text the way replies are encoded (lists encode many skills
// without building JSON values).
void AppendSkillJSON(std::string& out, const BetaSkill& s);
OJson ToJSON(const BetaSkill& s);
// A saved skill. Counts that cannot be right (alpha or beta below 1, negative counts, values that
// are not finite) are clamped, and eta and an unknown status are worked out again, so a damaged
// record never yields NaN.
Result<BetaSkill> SkillFromJSON(const Json& j);
// round(100 × alpha / (alpha + beta)) / 100, halves away from zero.
double RoundedEta(double alpha, double beta);

// Limits on what callers may store in the registry.
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxTemplateBytes = 64 * 1024;
inline constexpr size_t kMaxEntities = 32;
inline constexpr size_t kMaxEntityBytes = 256;
inline constexpr size_t kMaxSkills = 100000;

// Status codes of failures, as the handlers answer them: an unknown skill or memory, and a
// registry that holds kMaxSkills skills already.
inline constexpr int kNotFound = 404;
inline constexpr int kRegistryFull = 507;

// CheckSkillName refuses names that cannot be a registry key reachable by its own route: empty
// ("name required"), longer than kMaxNameBytes, holding "/" or a control character, or one of the
// fixed route words "stats" and "bayes" ("invalid skill name: ...").
Status CheckSkillName(const std::string& name);

// SkillRegistry is the Bayesian skill registry: skills by name, each with its success estimate
// and status, kept in the Redis hash "tamri:skills" (one field per skill) once persistence is
// switched on. Every write persists the changed skill under the write lock, so Redis sees a
// skill's changes in the order they happened; Redis errors are ignored.
class SkillRegistry {
 public:
  static constexpr std::chrono::seconds kTTL{7776000};  // 90 days, renewed by every write

  explicit SkillRegistry(const Clock& clock = SystemClock::Get()) : clock_(clock) {}

  // Creates the skill or updates it: an absent `prompt_template` keeps the stored one (a given
  // one, even empty, replaces it), a non-empty `linked_entities` replaces the stored list. Counts
  // and status are kept. Fails only when the registry is full.
  Result<BetaSkill> Register(const std::string& name,
                             const std::optional<std::string>& prompt_template,
                             const std::vector<std::string>& linked_entities);
  // Counts one trial (creating the skill when unknown) and moves the status: "active" from eta
  // 0.8, "probation" from 0.5, otherwise "retired". Fails only when the registry is full.
  Result<BetaSkill> RecordTrial(const std::string& name, bool success);
  std::optional<BetaSkill> Get(const std::string& name) const;
  // "skill not found: <name>" when absent.
  Status Delete(const std::string& name);
  Status SetLinkedMemory(const std::string& name, const std::vector<std::string>& memory_ids);
  // The skill made from memory `memory_id`: `name` when it is free, unlinked or already linked to
  // this memory, else the first of "<name>-2", "<name>-3", ... that is; registered with the
  // template and entities, and linked to the memory when it had no links. One step under the
  // write lock, so two memories never share a skill.
  Result<BetaSkill> RegisterFromMemory(const std::string& name, const std::string& memory_id,
                                       const std::string& prompt_template,
                                       const std::vector<std::string>& linked_entities);
  // Every skill, highest eta first (equal eta by name).
  std::vector<BetaSkill> List() const;
  // The same list as reply text, encoded under the read lock: a bare array, or with `wrapped`
  // the object {"count": n, "skills": [...]}.
  std::string ListJSON(bool wrapped) const;
  // {"active", "persisted", "probation", "redis_connected", "retired", "total"}.
  Json Stats() const;
  // Whether a skill links `memory_id`.
  bool IsLinked(const std::string& memory_id) const;

  // Keeps `redis` (may be null) and loads the saved skills. Prints its outcome on standard output.
  void EnableRedisPersistence(redis::RedisClient* redis);

 private:
  BetaSkill* CreateLocked(const std::string& name, Status& full);
  // The skills in list order.
  std::vector<const BetaSkill*> OrderedLocked() const;
  // Keeps the changed skill's reply text and writes it to Redis (when held); Redis errors are
  // ignored.
  void SaveLocked(const BetaSkill& s);

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, BetaSkill> skills_;   // guarded by mu_
  std::map<std::string, std::string> texts_;  // guarded by mu_; each skill's JSON text
  redis::RedisClient* redis_ = nullptr;       // guarded by mu_
  bool persisted_ = false;                    // guarded by mu_
};

}  // namespace tamri::skills
