/*
 * Tests new text against stored memories and raises the confidence of those it agrees with.
 * Validate prepares the input once, runs Match on each memory without the lock, then updates
 * records_ under mu_ and notes in changed_ the ids that TakeChanged will hand out. The static
 * functions run the same tests on a single pair and touch no shared state.
 */
#include "selfopt/validator.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "common/text.h"
#include "common/utf8.h"

namespace tamri::selfopt {
namespace {

// Capitalised entities: white-space-separated words of at least 2 bytes starting with A-Z.
std::vector<std::string> CapitalisedEntities(std::string_view s) {
  std::vector<std::string> out;
  for (auto& w : SplitFields(s)) {
    // Punctuation stays part of a word, so "Debian." and "Debian" are different entities.
    if (w.size() >= 2 && w[0] >= 'A' && w[0] <= 'Z') out.push_back(std::move(w));
  }
  return out;
}

// The first n bytes of s, shortened to a whole UTF-8 character.
std::string Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s is longer than n here, so s[end] is readable; a continuation byte there means the cut falls
  // inside a character.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

OJson ToJSON(const ValidationRecord& r) {
  OJson j;
  j["memory_id"] = r.memory_id;
  j["level"] = r.level;
  j["matched_by"] = r.matched_by;
  j["confidence"] = r.confidence;
  j["last_seen"] = FormatRFC3339Nano(r.last_seen);
  j["passive_hits"] = r.passive_hits;
  return j;
}

namespace {

// The input side of the match tests, worked out once per validation rather than once per memory.
struct PreparedInput {
  // Members are initialised in the order they are declared, so words must stay above word_set,
  // which is built from it. text is only a view: the caller's string has to outlive this object.
  explicit PreparedInput(std::string_view input)
      : text(input), words(SplitFields(ToLowerUTF8(input))), word_set(words.begin(), words.end()) {
    for (auto& e : CapitalisedEntities(input)) entities.insert(std::move(e));
  }
  std::string_view text;
  std::vector<std::string> words;  // lower-cased
  std::unordered_set<std::string> word_set;
  std::unordered_set<std::string> entities;
};

double Overlap(const PreparedInput& a, std::string_view b) {
  auto wb = SplitFields(ToLowerUTF8(b));
  if (a.words.empty() || wb.empty()) return 0;
  size_t hits = 0;
  // A word repeated in b counts each time, yet hits cannot pass wb.size(), so the result stays
  // within 0 to 1.
  for (const auto& w : wb) hits += a.word_set.count(w);
  return static_cast<double>(hits) / static_cast<double>(std::max(a.words.size(), wb.size()));
}

// The first test that holds decides, so a shared entity counts only when containment and overlap
// both fail. Containment is case-sensitive, and empty content is contained in any input.
ValidationLevel Match(const PreparedInput& input, std::string_view content) {
  if (input.text.find(content) != std::string_view::npos ||
      content.find(input.text) != std::string_view::npos) {
    return 1;
  }
  // Strictly above: 3 shared words of 5 give 0.6 and go on to the entity test.
  if (Overlap(input, content) > 0.6) return 2;
  if (input.entities.empty()) return 0;
  for (const auto& e : CapitalisedEntities(content)) {
    if (input.entities.count(e)) return 3;
  }
  return 0;
}

}  // namespace

double PassiveValidator::KeywordOverlap(std::string_view a, std::string_view b) {
  return Overlap(PreparedInput(a), b);
}

ValidationLevel PassiveValidator::CheckMatch(std::string_view input, std::string_view content) {
  return Match(PreparedInput(input), content);
}

std::string PassiveValidator::ExtractMatchFragment(std::string_view input,
                                                   std::string_view content) {
  if (input.find(content) != std::string_view::npos) return std::string(content);
  auto entities = CapitalisedEntities(content);
  if (!entities.empty()) return Join(entities, ", ");
  return Prefix(content, 50);
}

std::vector<ValidationRecord> PassiveValidator::Validate(
    std::string_view user_input, const std::vector<MemoryForValidation>& memories) {
  std::vector<ValidationRecord> matched;
  // An empty input would otherwise be contained in every memory and raise them all.
  if (TrimSpace(user_input).empty()) return matched;
  TimePoint now = clock_.Now();
  // The text tests run before the lock is taken; only the record updates hold it.
  const PreparedInput input(user_input);
  std::vector<std::pair<const MemoryForValidation*, ValidationLevel>> hits;
  for (const auto& m : memories) {
    if (ValidationLevel level = Match(input, m.content); level != 0) hits.emplace_back(&m, level);
  }
  std::unique_lock lock(mu_);
  for (const auto& [m, level] : hits) {
    auto [it, created] = records_.try_emplace(m->id);
    ValidationRecord& r = it->second;
    if (created) {
      r.memory_id = m->id;
      r.confidence = m->quality_score;
    }
    r.level = level;
    r.matched_by = ExtractMatchFragment(user_input, m->content);
    r.last_seen = now;
    ++r.passive_hits;
    double boost = level == 1 ? kBoostP1 : level == 2 ? kBoostP2 : kBoostP3;
    const double before = r.confidence;
    r.confidence = std::min(r.confidence + boost, kMaxConf);
    // A new record is reported even if it starts at the cap; a later hit at 0.99 still updates
    // passive_hits and last_seen but is not reported.
    if (created || r.confidence != before) changed_.insert(m->id);
    matched.push_back(r);
  }
  return matched;
}

std::vector<ValidationRecord> PassiveValidator::TakeChanged() {
  std::unique_lock lock(mu_);
  std::vector<ValidationRecord> out;
  out.reserve(changed_.size());
  for (const auto& id : changed_) {
    if (auto it = records_.find(id); it != records_.end()) out.push_back(it->second);
  }
  // Cleared under the same lock as the copying, so a change Validate makes in between cannot be
  // dropped unseen.
  changed_.clear();
  return out;
}

std::vector<ValidationRecord> PassiveValidator::GetRecords() const {
  std::shared_lock lock(mu_);
  std::vector<ValidationRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) out.push_back(r);
  return out;
}

}  // namespace tamri::selfopt
