/*
 * Turns stored memories into skills, which are named prompt templates linked to the memory they
 * came from, and later builds the prompt for such a skill. Crystallize loads and checks one
 * memory, then FromRecord derives entities by rule, asks the chat model if there is one, fills
 * whatever is still empty by rule and registers the result. Execute takes the skill from the
 * registry, loads its linked memories and puts their text into the template. The store may be
 * null, in which case the calls that need it return an error.
 */
#include "skills/crystallizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tamri::skills {

namespace {

// Limits named Bytes count UTF-8 bytes, so 1500 is about 500 Chinese characters.
constexpr size_t kExcerptBytes = 1500;
constexpr size_t kMaxEntitiesOut = 5;
constexpr size_t kNameWords = 3;
constexpr size_t kFallbackWords = 50;
constexpr size_t kContextBytes = 300;
constexpr int64_t kCandidateRecalls = 5;
constexpr int64_t kCandidateLimit = 20;
// Applied here only when one memory is asked for by id. The candidate list hands the store just
// the recall threshold and the limit.
constexpr double kCandidateQuality = 0.7;

// Entries are lowercase, so a word must be lowered before the lookup. The set is built once, on
// first use.
const std::set<std::string>& StopWords() {
  static const std::set<std::string> words = {
      "the",  "and",  "for",   "are",   "but",   "not",  "you",   "all",   "can",   "had",
      "her",  "was",  "one",   "our",   "out",   "this", "that",  "with",  "from",  "your",
      "what", "when", "where", "which", "their", "will", "would", "there", "could", "other",
      "into", "just", "has",   "have",  "were",  "they", "been",  "more",  "than"};
  return words;
}

bool InTrimSet(char32_t c) {
  // Held as code points because a full-width mark takes several bytes in UTF-8 and a search by
  // byte could match part of another character.
  static const std::u32string kTrim = U",.;:!?，。；：！？、\"'()（）[]【】";
  return kTrim.find(c) != std::u32string::npos;
}

// Strips only the ends, so "(foo.bar)," becomes foo.bar. A word made up of punctuation alone comes
// back empty.
std::string TrimWord(const std::string& w) {
  std::u32string cps = ToCodePoints(w);
  size_t b = 0, e = cps.size();
  while (b < e && InTrimSet(cps[b])) ++b;
  while (e > b && InTrimSet(cps[e - 1])) --e;
  return FromCodePoints(std::u32string_view(cps).substr(b, e - b));
}

bool IsStopWord(const std::string& lower) { return StopWords().count(lower) > 0; }

}  // namespace

// The three keys asked for here are the ones FromRecord reads from the answer, so the two must
// change together.
std::string CrystallizePrompt(const std::string& excerpt) {
  return "给定以下记忆内容，生成一个可执行的 prompt 模板。\n"
         "\n"
         "要求：\n"
         "1. 识别记忆中的可变参数，用 {param} 格式标注\n"
         "2. 生成一段可直接执行的指令文本（约 3-10 句话）\n"
         "3. 提取 3-5 个关键实体（名词/概念），用 JSON string 数组格式\n"
         "\n"
         "记忆内容：\n" +
         excerpt +
         "\n"
         "\n"
         "输出格式（JSON，无其他内容）：\n"
         "{\n"
         "  \"prompt_template\": \"你的执行指令模板，包含 {参数} 占位符\",\n"
         "  \"entities\": [\"实体1\", \"实体2\", \"实体3\"],\n"
         "  \"skill_name\": \"简短名称-基于主题\"\n"
         "}";
}

// Finds two kinds of entity per word: the whole word if it starts with an ASCII capital, and the
// Chinese characters in it taken together. 使用Redis缓存 starts with no capital, so it gives only
// 使用缓存.
std::vector<std::string> ExtractEntities(const std::string& content) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& field : SplitFields(content)) {
    const std::string word = TrimWord(field);
    // Counts bytes, so a lone ASCII letter is dropped while a single Chinese character, 3 bytes
    // long, goes on.
    if (word.size() <= 1) continue;
    if (CodePointCount(word) > 1 && word[0] >= 'A' && word[0] <= 'Z') {
      std::string lower = ToLowerUTF8(word);
      // Compared in lower case but kept as first written, so Redis followed by REDIS gives only
      // Redis.
      if (!seen.count(lower) && !IsStopWord(lower)) {
        seen.insert(std::move(lower));
        out.push_back(word);
      }
    }
    std::string cjk;
    for (char32_t c : ToCodePoints(word)) {
      if (c >= 0x4E00 && c <= 0x9FFF) AppendUTF8(cjk, c);
    }
    // These characters take 3 bytes each, so the range admits one to six of them. Longer runs,
    // such as a sentence written without spaces, are left out.
    if (cjk.size() >= 2 && cjk.size() <= 20 && !seen.count(cjk)) {
      seen.insert(cjk);
      out.push_back(std::move(cjk));
    }
  }
  if (out.size() > kMaxEntitiesOut) out.resize(kMaxEntitiesOut);
  return out;
}

// Joins the first three words that are not stop words: "Fix the login bug, quickly" gives
// Fix-login-bug. If none is left, the time in seconds makes the name.
std::string GenerateSkillName(const std::string& content, TimePoint now) {
  std::vector<std::string> words;
  for (const std::string& field : SplitFields(content)) {
    if (words.size() == kNameWords) break;
    std::string word = TrimWord(field);
    if (word.size() > 1 && !IsStopWord(ToLowerUTF8(word))) words.push_back(std::move(word));
  }
  if (words.empty()) return fmt::format("skill-{}", UnixSeconds(now));
  return Join(words, "-");
}

// Chinese text without spaces counts as one word, so the word limit doesn't bound the length.
// FromRecord cuts the result by bytes afterwards.
std::string FallbackTemplate(const std::string& excerpt) {
  std::vector<std::string> words = SplitFields(excerpt);
  if (words.size() > kFallbackWords) words.resize(kFallbackWords);
  return "根据以下记忆执行任务：[" + Join(words, " ") + "]";
}

std::string SanitizeSkillName(const std::string& name, TimePoint now) {
  std::string out;
  for (char32_t c : ToCodePoints(name)) {
    // The first four characters have a meaning of their own in URLs. Together with control
    // characters and spaces they become hyphens, so "a/b c" gives a-b-c.
    const bool bad = c == '/' || c == '?' || c == '#' || c == '%' || c < 0x20 || c == 0x7f ||
                     (c >= 0x80 && c < 0xA0) || IsSpace(c);
    AppendUTF8(out, bad ? U'-' : c);
  }
  out.resize(CutUTF8(out, kMaxCrystallizedNameBytes).size());
  if (out.empty()) return fmt::format("skill-{}", UnixSeconds(now));
  // Comes after the cut, so a name shortened to one of these two words gets the suffix as well.
  if (out == "stats" || out == "bayes") out += "-skill";
  return out;
}

Json ToJSON(const Execution& e) {
  // Starts as null and becomes an array at the first push_back, so a skill without linked memories
  // reports null, not an empty list.
  Json memories = nullptr;
  for (const auto& m : e.linked_memories) {
    memories.push_back(
        Json{{"category", m.category}, {"content", m.content}, {"id", m.id}, {"tier", m.tier}});
  }
  Json out{{"enriched_prompt", e.enriched_prompt},
           {"eta", e.skill.eta},
           {"linked_memories", std::move(memories)},
           {"skill_name", e.skill.name},
           {"status", e.skill.status}};
  if (!e.missing_memory_ids.empty()) out["missing_memory_ids"] = e.missing_memory_ids;
  return out;
}

Crystallizer::Crystallizer(store::LanceDB* store, SkillRegistry& registry,
                           std::unique_ptr<distill::ChatClient> chat, const Clock& clock)
    : store_(store), registry_(registry), chat_(std::move(chat)), clock_(clock) {}

Result<std::vector<store::MemoryRecord>> Crystallizer::Candidates() const {
  if (store_ == nullptr) return Status::Error("storage not initialized");
  auto found = store_->GetSkillCandidates(kCandidateRecalls, kCandidateLimit);
  if (!found.ok()) return Status::Error("get candidates: " + found.message());
  std::vector<store::MemoryRecord> out;
  for (auto& m : *found) {
    // Linked memories are dropped after the store has applied its limit, so the list can be
    // shorter than that limit.
    if (!registry_.IsLinked(m.id)) out.push_back(std::move(m));
  }
  return out;
}

// An unknown id and a memory that fails the rule give the same kNotFound error. One recall and a
// quality of exactly 0.7 are enough, but a core memory is refused whatever its scores.
Result<BetaSkill> Crystallizer::Crystallize(const std::string& memory_id) const {
  if (store_ == nullptr) return Status::Error("storage not initialized");
  auto found = store_->GetMemories({memory_id});
  if (!found.ok()) return Status::Error("get memory: " + found.message());
  // The same rule as the candidate list, without its recall threshold.
  if (found->empty() || (*found)[0].tier == store::kTierCore || (*found)[0].recall_count < 1 ||
      (*found)[0].quality_score < kCandidateQuality) {
    return Status::Error("memory not found or not a candidate", kNotFound);
  }
  return FromRecord((*found)[0]);
}

Result<BetaSkill> Crystallizer::FromRecord(const store::MemoryRecord& m) const {
  const std::string excerpt(CutUTF8(m.content, kExcerptBytes));
  std::vector<std::string> entities = ExtractEntities(excerpt);
  std::string prompt_template, name;
  if (chat_ != nullptr) {
    auto text = chat_->Complete(CrystallizePrompt(excerpt));
    // A failed call gives null and unparsable text gives a discarded value. Neither is an object,
    // so both take the same path below without an exception.
    Json answer = text.ok() ? Json::parse(*text, nullptr, /*allow_exceptions=*/false) : Json();
    std::vector<std::string> model_entities;
    JsonDecoder d(answer);
    if (answer.is_object()) {
      d.Get("prompt_template", prompt_template)
          .Get("entities", model_entities)
          .Get("skill_name", name);
    }
    if (!answer.is_object() || !d.ok()) {
      Logf("[skill] crystallize {}: no usable model answer{}", Quote(m.id),
           text.ok() ? "" : ": " + Quote(text.message()));
      // One field of the wrong type discards the whole answer, so values read before the error are
      // not mixed with the rule-made ones.
      prompt_template.clear();
      name.clear();
      model_entities.clear();
    }
    const std::vector<std::string> from_excerpt = entities;
    for (auto& e : model_entities) {
      // Entities found by rule keep their places and the model's only fill up to five: with three
      // from the excerpt, at most two are added.
      if (entities.size() >= kMaxEntitiesOut) break;
      if (e.size() > kMaxEntityBytes) continue;
      if (std::find(from_excerpt.begin(), from_excerpt.end(), e) == from_excerpt.end()) {
        entities.push_back(std::move(e));
      }
    }
  }
  // Checked outside the model branch because a well-formed answer may still hold an empty
  // template.
  if (prompt_template.empty()) prompt_template = FallbackTemplate(excerpt);
  prompt_template.resize(CutUTF8(prompt_template, kMaxTemplateBytes).size());
  if (name.empty()) name = GenerateSkillName(excerpt, clock_.Now());
  // Names from the model and generated ones both pass through here, so each registered name
  // follows the same rules.
  name = SanitizeSkillName(name, clock_.Now());
  return registry_.RegisterFromMemory(name, m.id, prompt_template, entities);
}

Result<Execution> Crystallizer::Execute(const std::string& name) const {
  auto skill = registry_.Get(name);
  if (!skill) return Status::Error("skill not found: " + name, kNotFound);
  Execution e;
  e.skill = std::move(*skill);
  const auto& ids = e.skill.linked_memory_ids;
  if (!ids.empty()) {
    if (store_ == nullptr) return Status::Error("storage not initialized");
    auto found = store_->GetMemories(ids);
    if (!found.ok()) return Status::Error("load linked memories: " + found.message());
    // Walks the skill's own ids, so the output keeps their order whatever order the store
    // returned. An id without a record is reported as missing and doesn't fail the call.
    for (const auto& id : ids) {
      auto it = std::find_if(found->begin(), found->end(),
                             [&](const store::MemoryRecord& m) { return m.id == id; });
      if (it == found->end()) {
        e.missing_memory_ids.push_back(id);
        continue;
      }
      std::string content(CutUTF8(it->content, kContextBytes));
      // Added on top of the 300 bytes, and only when something was cut off.
      if (content.size() < it->content.size()) content += "...";
      e.linked_memories.push_back({it->id, it->category, std::move(content), it->tier});
    }
    if (!e.missing_memory_ids.empty()) {
      Logf("[skill] execute {}: linked memories gone: {}", Quote(name),
           Quote(Join(e.missing_memory_ids, ", ")));
    }
  }
  e.enriched_prompt = e.skill.prompt_template;
  // An empty template stays empty, without a list of memories standing in for instructions.
  if (!e.linked_memories.empty() && !e.enriched_prompt.empty()) {
    std::vector<std::string> lines = {"## 关联记忆"};
    for (const auto& m : e.linked_memories) {
      lines.push_back(fmt::format("- [{}] {}", m.category, m.content));
    }
    const std::string block = Join(lines, "\n");
    // A template with the placeholder decides where the memories go, at each place it occurs.
    // Otherwise they follow the text after a blank line.
    if (e.enriched_prompt.find("{context}") != std::string::npos) {
      e.enriched_prompt = ReplaceAll(e.enriched_prompt, "{context}", block);
    } else {
      e.enriched_prompt += "\n\n" + block;
    }
  }
  return e;
}

}  // namespace tamri::skills
