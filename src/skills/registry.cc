/*
 * Keeps skills in memory by name, updates each one's success estimate as trials come in, and
 * mirrors changes to a Redis hash once a client is attached. Register, RecordTrial and
 * RegisterFromMemory take the write lock, find or create the entry with CreateLocked, change it
 * and end with SaveLocked, which renews the skill's stored JSON text and sends it to Redis.
 * ListJSON joins those stored texts under the read lock, so skills_ and texts_ must hold the same
 * names whenever the lock is free. Methods ending in "Locked" expect the caller to hold mu_.
 */
#include "skills/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/json_time.h"
#include "redis/keys.h"
#include "redis/redis_client.h"

namespace tamri::skills {

namespace {

// Works on the rounded estimate, so 39/49 = 0.7959 arrives as 0.8 and counts as active.
const char* StatusFor(double eta) {
  if (eta >= 0.8) return kStatusActive;
  if (eta >= 0.5) return kStatusProbation;
  return kStatusRetired;
}

bool KnownStatus(const std::string& s) {
  return s == kStatusActive || s == kStatusProbation || s == kStatusRetired;
}

// Start-up messages of the registry go to standard output, without the log's date prefix.
template <typename... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(format, std::forward<Args>(args)...));
  // Standard output is usually block-buffered when it is not a terminal; flushing makes the line
  // appear at once.
  std::fflush(stdout);
}

Status FullError() {
  return Status::Error(fmt::format("too many skills: at most {}", kMaxSkills), kRegistryFull);
}

}  // namespace

double RoundedEta(double alpha, double beta) {
  return std::round(100 * alpha / (alpha + beta)) / 100;
}

// Appends without clearing, so callers that reuse a string must clear it first.
void AppendSkillJSON(std::string& out, const BetaSkill& s) {
  auto list = [&out](const std::vector<std::string>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONString(out, items[i]);
    }
    out += ']';
  };
  out += "{\"name\":";
  AppendJSONString(out, s.name);
  out += ",\"alpha\":" + FormatJSONNumber(s.alpha);
  out += ",\"beta\":" + FormatJSONNumber(s.beta);
  out += fmt::format(",\"trials\":{},\"successes\":{}", s.trials, s.successes);
  out += ",\"eta\":" + FormatJSONNumber(s.eta);
  out += ",\"status\":";
  AppendJSONString(out, s.status);
  out += ",\"last_updated\":";
  AppendJSONString(out, FormatRFC3339Nano(s.last_updated));
  if (!s.prompt_template.empty()) {
    out += ",\"prompt_template\":";
    AppendJSONString(out, s.prompt_template);
  }
  if (!s.linked_memory_ids.empty()) {
    out += ",\"linked_memory_ids\":";
    list(s.linked_memory_ids);
  }
  if (!s.linked_entities.empty()) {
    out += ",\"linked_entities\":";
    list(s.linked_entities);
  }
  out += ",\"created_at\":";
  AppendJSONString(out, FormatRFC3339Nano(s.created_at));
  out += '}';
}

// Parsing the text from AppendSkillJSON keeps one definition of the format, so this value and the
// list replies cannot drift apart.
OJson ToJSON(const BetaSkill& s) {
  std::string text;
  AppendSkillJSON(text, s);
  return OJson::parse(text);
}

Result<BetaSkill> SkillFromJSON(const Json& j) {
  // Also catches the discarded value that a non-throwing parse returns for broken text.
  if (!j.is_object()) return Status::Error("skill is not an object");
  BetaSkill s;
  JsonDecoder d(j);
  d.Get("name", s.name)
      .Get("alpha", s.alpha)
      .Get("beta", s.beta)
      .Get("trials", s.trials)
      .Get("successes", s.successes)
      .Get("status", s.status)
      .Get("prompt_template", s.prompt_template)
      .Get("linked_memory_ids", s.linked_memory_ids)
      .Get("linked_entities", s.linked_entities);
  if (!d.ok()) return d.status();
  for (const auto& [key, out] :
       {std::pair{"last_updated", &s.last_updated}, std::pair{"created_at", &s.created_at}}) {
    if (Status st = GetTimeField(j, key, *out); !st.ok()) return st;
  }
  // The repairs must come before eta is computed, since eta is derived from both numbers; a saved
  // eta is not read at all.
  if (!std::isfinite(s.alpha) || s.alpha < 1) s.alpha = 1;
  if (!std::isfinite(s.beta) || s.beta < 1) s.beta = 1;
  // Trials are raised to zero first because std::clamp needs an upper bound that is not below the
  // lower one. Trials -3 with successes 5 become 0 and 0.
  s.trials = std::max<int64_t>(s.trials, 0);
  s.successes = std::clamp<int64_t>(s.successes, 0, s.trials);
  s.eta = RoundedEta(s.alpha, s.beta);
  // A known saved status stands even if eta would give another; only an unknown or empty one is
  // replaced.
  if (!KnownStatus(s.status)) s.status = StatusFor(s.eta);
  return s;
}

Status CheckSkillName(const std::string& name) {
  if (name.empty()) return Status::Error("name required");
  // Counts bytes, not characters: 43 ideographs of 3 bytes make 129 and are refused.
  if (name.size() > kMaxNameBytes) {
    return Status::Error(fmt::format("invalid skill name: longer than {} bytes", kMaxNameBytes));
  }
  if (name == "stats" || name == "bayes") {
    return Status::Error("invalid skill name: \"" + name + "\" is reserved");
  }
  // The bytes are read as unsigned because, where char is signed, the bytes of non-ASCII
  // characters would be negative and pass for control characters.
  for (unsigned char c : name) {
    if (c == '/') return Status::Error("invalid skill name: \"/\" is not allowed");
    if (c < 0x20 || c == 0x7f) {
      return Status::Error("invalid skill name: control characters are not allowed");
    }
  }
  return Status::OK();
}

// Needs the write lock. The limit applies to new names only, so existing skills can still be
// updated when the registry is full. The pointer stays valid until that entry is erased, since map
// nodes do not move. A new entry has an empty status and no text in texts_ yet, so the caller must
// set the status and call SaveLocked before unlocking.
BetaSkill* SkillRegistry::CreateLocked(const std::string& name, Status& full) {
  if (auto it = skills_.find(name); it != skills_.end()) return &it->second;
  if (skills_.size() >= kMaxSkills) {
    full = FullError();
    return nullptr;
  }
  BetaSkill& s = skills_[name];
  s.name = name;
  s.created_at = clock_.Now();
  return &s;
}

Result<BetaSkill> SkillRegistry::Register(const std::string& name,
                                          const std::optional<std::string>& prompt_template,
                                          const std::vector<std::string>& linked_entities) {
  std::unique_lock lock(mu_);
  // Must be read before CreateLocked, which adds the name. A new skill keeps the zero last_updated
  // and has only created_at set.
  const bool existed = skills_.count(name) > 0;
  Status full;
  BetaSkill* s = CreateLocked(name, full);
  if (s == nullptr) return full;
  if (prompt_template) s->prompt_template = *prompt_template;
  if (!linked_entities.empty()) s->linked_entities = linked_entities;
  if (existed) s->last_updated = clock_.Now();
  s->eta = RoundedEta(s->alpha, s->beta);
  if (s->eta == 0) s->eta = 0.5;
  // Only a new skill has no status here, so registering a retired skill again does not revive it.
  if (s->status.empty()) s->status = kStatusProbation;
  SaveLocked(*s);
  return *s;
}

// A new skill starts at 1 and 1. A first failure gives 1/3 = 0.33, retired; a success after it
// gives 2/4 = 0.5, back to probation. Three successes from the start give 4/5 = 0.8, active.
Result<BetaSkill> SkillRegistry::RecordTrial(const std::string& name, bool success) {
  std::unique_lock lock(mu_);
  Status full;
  BetaSkill* s = CreateLocked(name, full);
  if (s == nullptr) return full;
  ++s->trials;
  if (success) {
    ++s->successes;
    s->alpha += 1;
  } else {
    s->beta += 1;
  }
  s->eta = RoundedEta(s->alpha, s->beta);
  s->last_updated = clock_.Now();
  s->status = StatusFor(s->eta);
  SaveLocked(*s);
  return *s;
}

std::optional<BetaSkill> SkillRegistry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return std::nullopt;
  // Returns a copy, which stays usable after the lock is released.
  return it->second;
}

Status SkillRegistry::Delete(const std::string& name) {
  std::unique_lock lock(mu_);
  if (skills_.erase(name) == 0) return Status::Error("skill not found: " + name);
  // Both maps must lose the name under one lock, or ListJSON would pair skills with the wrong
  // texts.
  texts_.erase(name);
  // Without this the deleted skill would come back at the next load.
  if (redis_ != nullptr) (void)redis_->HDel(redis::kSkillsKey, name);
  return Status::OK();
}

Status SkillRegistry::SetLinkedMemory(const std::string& name,
                                      const std::vector<std::string>& memory_ids) {
  std::unique_lock lock(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return Status::Error("skill not found: " + name);
  // Replaces the whole list. An empty list frees the name, so RegisterFromMemory may then give the
  // skill to another memory.
  it->second.linked_memory_ids = memory_ids;
  it->second.last_updated = clock_.Now();
  SaveLocked(it->second);
  return Status::OK();
}

Result<BetaSkill> SkillRegistry::RegisterFromMemory(
    const std::string& name, const std::string& memory_id, const std::string& prompt_template,
    const std::vector<std::string>& linked_entities) {
  std::unique_lock lock(mu_);
  // A skill belongs to another memory when it is linked and not to this one.
  auto taken = [&](const std::string& n) {
    auto it = skills_.find(n);
    if (it == skills_.end() || it->second.linked_memory_ids.empty()) return false;
    const auto& ids = it->second.linked_memory_ids;
    return std::find(ids.begin(), ids.end(), memory_id) == ids.end();
  };
  std::string chosen = name;
  // If "Deploy-care" is linked to another memory, "Deploy-care-2" is tried, then "-3". The search
  // ends because the map is finite, and the write lock keeps the chosen name free until it is
  // registered. A repeated call for the same memory finds its own skill again.
  for (int n = 2; taken(chosen); ++n) chosen = fmt::format("{}-{}", name, n);
  const bool existed = skills_.count(chosen) > 0;
  Status full;
  BetaSkill* s = CreateLocked(chosen, full);
  if (s == nullptr) return full;
  // Replaced even by an empty template, as there is no optional here to mean "keep".
  s->prompt_template = prompt_template;
  if (!linked_entities.empty()) s->linked_entities = linked_entities;
  if (existed) s->last_updated = clock_.Now();
  s->eta = RoundedEta(s->alpha, s->beta);
  if (s->status.empty()) s->status = kStatusProbation;
  // A skill that already links this memory, perhaps beside others, keeps its list unchanged.
  if (s->linked_memory_ids.empty()) {
    s->linked_memory_ids = {memory_id};
    s->last_updated = clock_.Now();
  }
  SaveLocked(*s);
  return *s;
}

// The pointers refer into skills_, so they may be used only while the caller still holds the lock.
std::vector<const BetaSkill*> SkillRegistry::OrderedLocked() const {
  std::vector<const BetaSkill*> out;
  out.reserve(skills_.size());
  for (const auto& [name, s] : skills_) out.push_back(&s);
  // The map hands them out by name, so equal eta stays in name order.
  std::stable_sort(out.begin(), out.end(),
                   [](const BetaSkill* a, const BetaSkill* b) { return a->eta > b->eta; });
  return out;
}

std::vector<BetaSkill> SkillRegistry::List() const {
  std::shared_lock lock(mu_);
  std::vector<BetaSkill> out;
  out.reserve(skills_.size());
  // OrderedLocked takes no lock itself; locking a shared_mutex twice in one thread is undefined.
  for (const BetaSkill* s : OrderedLocked()) out.push_back(*s);
  return out;
}

std::string SkillRegistry::ListJSON(bool wrapped) const {
  std::shared_lock lock(mu_);
  // The two maps hold the same names in the same order: walk them together, then order by eta
  // as List does (equal eta stays in name order).
  std::vector<std::pair<double, const std::string*>> ordered;
  ordered.reserve(skills_.size());
  // The 32 bytes cover the brackets and the wrapper, which needs 28 with a six-digit count; the
  // extra byte per skill below is for its comma.
  size_t bytes = 32;
  auto text = texts_.begin();
  for (const auto& [name, skill] : skills_) {
    // The text iterator advances in step with skills_ and never compares names, which is why both
    // maps must have identical keys.
    ordered.emplace_back(skill.eta, &(text++)->second);
    bytes += ordered.back().second->size() + 1;
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  out.reserve(bytes);
  if (wrapped) out += fmt::format("{{\"count\":{},\"skills\":", ordered.size());
  out += '[';
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0) out += ',';
    out += *ordered[i].second;
  }
  out += ']';
  if (wrapped) out += '}';
  return out;
}

Json SkillRegistry::Stats() const {
  std::shared_lock lock(mu_);
  int64_t active = 0, probation = 0, retired = 0;
  for (const auto& [name, s] : skills_) {
    // Each comparison adds 0 or 1.
    active += s.status == kStatusActive;
    probation += s.status == kStatusProbation;
    retired += s.status == kStatusRetired;
  }
  // The two flags can differ: after a failed load the client is still held, so "redis_connected"
  // is true and "persisted" false.
  return Json{{"active", active},       {"persisted", persisted_},
              {"probation", probation}, {"redis_connected", redis_ != nullptr},
              {"retired", retired},     {"total", static_cast<int64_t>(skills_.size())}};
}

// Scans every skill's links until one matches, so the cost grows with the size of the registry.
bool SkillRegistry::IsLinked(const std::string& memory_id) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, s] : skills_) {
    const auto& ids = s.linked_memory_ids;
    if (std::find(ids.begin(), ids.end(), memory_id) != ids.end()) return true;
  }
  return false;
}

void SkillRegistry::SaveLocked(const BetaSkill& s) {
  // The text is renewed even without Redis because ListJSON reads it.
  std::string& text = texts_[s.name];
  text.clear();
  AppendSkillJSON(text, s);
  // The expiry belongs to the whole hash, so a write to one skill extends the life of all. Name
  // and text are passed as script arguments and need no quoting.
  if (redis_ == nullptr) return;
  // The field and the hash's expiry in one round trip.
  static constexpr const char* kScript =
      "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) "
      "return redis.call('EXPIRE', KEYS[1], ARGV[3])";
  (void)redis_->Do(
      {"EVAL", kScript, "1", redis::kSkillsKey, s.name, text, std::to_string(kTTL.count())});
}

void SkillRegistry::EnableRedisPersistence(redis::RedisClient* redis) {
  if (redis == nullptr) {
    Print("[skill] Redis not available, skills in-memory only");
    return;
  }
  {
    // The lock covers only the assignment, so readers and writers are not held up while the saved
    // skills are fetched.
    std::unique_lock lock(mu_);
    redis_ = redis;
  }
  auto saved = redis->HGetAll(redis::kSkillsKey);
  // The client stays attached after a failed load, so later changes are still sent to Redis.
  if (!saved.ok()) {
    Print("[skill] Redis load failed: {}", saved.message());
    return;
  }
  std::unique_lock lock(mu_);
  for (const auto& [field, value] : *saved) {
    // A record that does not parse, or that SkillFromJSON refuses, is skipped and the rest still
    // load.
    Json j = Json::parse(value, nullptr, /*allow_exceptions=*/false);
    auto s = SkillFromJSON(j);
    if (!s.ok()) continue;
    // The hash field wins over the name inside the record. SaveLocked files texts under s.name, so
    // it has to equal the map key.
    s->name = field;
    std::string& text = texts_[field];
    text.clear();
    // Writes the text directly instead of through SaveLocked, so loading sends nothing back to
    // Redis; a repaired record is stored there at its next change. It must run before the move
    // below empties the skill.
    AppendSkillJSON(text, *s);
    skills_[field] = std::move(*s);
  }
  persisted_ = true;
  // Counts everything now in memory, including skills registered before the load.
  Print("[skill] Redis persistence enabled, loaded {} skills", skills_.size());
}

}  // namespace tamri::skills
