#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "distill/chat.h"
#include "skills/registry.h"
#include "store/lancedb.h"

namespace tamri::skills {

// The skill model's id when LLM_MODEL is not set.
inline constexpr const char* kDefaultSkillModel = "minimaxai/minimax-m2.7";

// Pieces of crystallisation, exposed for their tests.
// The model prompt with the memory excerpt in its place.
std::string CrystallizePrompt(const std::string& excerpt);
// Capitalised words (not stop words, once each in lower case) and runs of 1 to 6 CJK
// ideographs per word, at most 5.
std::vector<std::string> ExtractEntities(const std::string& content);
// Up to three words that are not stop words, joined with "-"; "skill-<unix seconds>" when none.
std::string GenerateSkillName(const std::string& content, TimePoint now);
// "根据以下记忆执行任务：[w1 w2 ...]" with the first 50 words of the excerpt.
std::string FallbackTemplate(const std::string& excerpt);
// A name usable as a route segment and registry key: "/", "?", "#", "%", white space and control
// characters become "-", at most kMaxCrystallizedNameBytes bytes (whole characters), the reserved
// route words get a "-skill" suffix; empty gives "skill-<unix seconds>".
std::string SanitizeSkillName(const std::string& name, TimePoint now);
inline constexpr size_t kMaxCrystallizedNameBytes = 64;

// A linked memory as an execution context shows it.
struct LinkedMemory {
  std::string id;
  std::string category;
  std::string content;  // at most 300 bytes, then "..."
  std::string tier;
};

struct Execution {
  BetaSkill skill;
  std::string enriched_prompt;
  std::vector<LinkedMemory> linked_memories;
  // Linked memories the store no longer holds (deleted or unknown).
  std::vector<std::string> missing_memory_ids;
};
// {"enriched_prompt", "eta", "linked_memories" (null when none), "skill_name", "status"}, and
// "missing_memory_ids" when some linked memory is gone.
Json ToJSON(const Execution& e);

// Crystallizer turns well-recalled memories into skills with the help of the skill model, lists
// the memories that could become skills, and prepares skills for execution by filling their
// template with the memories they were made from. Memories are read by id from the store.
class Crystallizer {
 public:
  // `chat` may be null (no model: the fallback template and name are used).
  Crystallizer(store::LanceDB* store, SkillRegistry& registry,
               std::unique_ptr<distill::ChatClient> chat, const Clock& clock = SystemClock::Get());

  // Memories recalled at least 5 times with quality of at least 0.7 (at most 20), without those
  // some skill already links. Errors: "storage not initialized", "get candidates: ...".
  Result<std::vector<store::MemoryRecord>> Candidates() const;
  // The skill crystallised from memory `memory_id`, which must be a live, non-core memory recalled
  // at least once with quality of at least 0.7 (else kNotFound "memory not found or not a
  // candidate"). A failing model falls back to a template and name made from the content.
  Result<BetaSkill> Crystallize(const std::string& memory_id) const;
  // The skill's template with its linked memories in place (kNotFound "skill not found: <name>").
  Result<Execution> Execute(const std::string& name) const;

 private:
  Result<BetaSkill> FromRecord(const store::MemoryRecord& m) const;

  store::LanceDB* store_;
  SkillRegistry& registry_;
  std::unique_ptr<distill::ChatClient> chat_;
  const Clock& clock_;
};

}  // namespace tamri::skills
