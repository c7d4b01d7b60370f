/*
 * Finds text that contradicts stored records and keeps pending conflicts until they are resolved.
 * The free functions hold no state: IsContradiction splits both texts with SplitWordsCN, compares
 * their negation and measures word overlap, and Scan applies it to records that share an entity.
 * ConflictDetector::Scan only reports; a conflict enters the map active_ through Add, directly or
 * from AddPending, and leaves it through Resolve, through Add with another status or by eviction.
 * The map changes under mu_, and the observer hears the new count after the lock is released.
 */
#include "governance/conflicts.h"

#include <mutex>
#include <unordered_set>

#include "common/ids.h"
#include "common/time.h"
#include "common/utf8.h"

namespace tamri::governance {

namespace {

// A single Han character is enough to switch SplitWordsCN to one-character words for the whole
// text.
bool ContainsHan(std::string_view text) {
  for (char32_t cp : ToCodePoints(text)) {
    if (IsHan(cp)) return true;
  }
  return false;
}

// Chinese negation anywhere in the text.
bool ContainsNegCN(std::string_view text) {
  // The search compares bytes. In UTF-8 a match of whole characters can only start on a character
  // boundary, so no decoding is needed.
  static const char* kMarkers[] = {"不是", "没有", "不存在", "禁止", "不允许", "无", "非",
                                   "不",   "别",   "没",     "莫"};
  for (const char* m : kMarkers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// Negation inside any word.
bool ContainsNeg(const std::vector<std::string>& words) {
  // The English markers are lower-case and rely on SplitWordsCN having lower-cased the words. They
  // match as substrings, so "cannot" counts through "not".
  static const char* kMarkers[] = {"not",  "no",   "don't", "doesn't", "false",
                                   "错误", "不是", "没有",  "禁止",    "不允许"};
  for (const auto& w : words) {
    for (const char* m : kMarkers) {
      if (w.find(m) != std::string::npos) return true;
    }
  }
  return false;
}

// Compares ranges directly because std::isalnum is undefined for most code points. A true result
// also means that the cast to char in SplitWordsCN loses nothing.
bool IsASCIIAlnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

}  // namespace

OJson ToJSON(const Conflict& c) {
  OJson j;
  j["id"] = c.id;
  j["type"] = c.type;
  j["entity"] = c.entity;
  j["description"] = c.description;
  j["strategy"] = c.strategy;
  j["status"] = c.status;
  j["created_at"] = FormatRFC3339Nano(c.created_at);
  return j;
}

std::vector<std::string> SplitWordsCN(std::string_view text) {
  if (text.empty()) return {};
  if (!ContainsHan(text)) return SplitFields(ToLowerUTF8(text));
  std::vector<std::string> words;
  // Anything that is neither Han nor an ASCII letter or digit is dropped: "用 Go1!" gives "用", "g",
  // "o", "1".
  for (char32_t cp : ToCodePoints(text)) {
    if (IsHan(cp)) {
      std::string w;
      AppendUTF8(w, cp);
      words.push_back(std::move(w));
    } else if (IsASCIIAlnum(cp)) {
      char c = static_cast<char>(cp);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      words.emplace_back(1, c);
    }
  }
  return words;
}

bool IsContradiction(std::string_view a, std::string_view b) {
  std::vector<std::string> wa = SplitWordsCN(a);
  std::vector<std::string> wb = SplitWordsCN(b);
  bool cn_a = ContainsNegCN(a), cn_b = ContainsNegCN(b);
  bool w_a = ContainsNeg(wa), w_b = ContainsNeg(wb);
  // Goes on as soon as either negation test tells the texts apart; when both tests agree, overlap
  // does not matter.
  if (cn_a == cn_b && w_a == w_b) return false;
  std::unordered_set<std::string> set_a(wa.begin(), wa.end());
  size_t shared = 0;
  // Each word of b counts, repeats included, so shared never exceeds wb.size() and the ratio stays
  // at or below 1.
  for (const auto& w : wb) shared += set_a.count(w);
  size_t larger = std::max(wa.size(), wb.size());
  if (larger == 0) return false;
  // "server is up" against "server is not up" shares 3 of 4 words, 0.75, and contradicts. The
  // comparison is strict, so 3 of 10 does not.
  return static_cast<double>(shared) / static_cast<double>(larger) > 0.3;
}

// Walks a in runs and looks each candidate up in b as a whole. With "the Redis2 cache", "the" is
// skipped for its small first letter and "Redis2" is returned if b contains it. A CJK run that b
// holds only in part does not match.
std::string SharedEntity(std::string_view a, std::string_view b) {
  std::u32string cps = ToCodePoints(a);
  size_t i = 0;
  while (i < cps.size()) {
    char32_t cp = cps[i];
    size_t j = i;
    bool candidate = false;
    if (IsCJK(cp)) {
      while (j < cps.size() && IsCJK(cps[j])) ++j;
      candidate = true;
    } else if (IsLetter(cp) || IsDigit(cp)) {
      while (j < cps.size() && !IsCJK(cps[j]) && (IsLetter(cps[j]) || IsDigit(cps[j]))) ++j;
      candidate = IsLetter(cp) && ToLowerRune(cp) != cp;  // starts with a capital
    } else {
      ++i;
      continue;
    }
    if (candidate) {
      std::string token = FromCodePoints(std::u32string_view(cps).substr(i, j - i));
      if (b.find(token) != std::string_view::npos) return token;
    }
    i = j;
  }
  return "";
}

std::vector<Conflict> Scan(std::string_view content, const std::vector<std::string>& entities,
                           const std::vector<Json>& existing, TimePoint now) {
  std::vector<Conflict> out;
  for (const auto& rec : existing) {
    if (!rec.is_object()) continue;
    auto it = rec.find("content");
    if (it == rec.end() || !it->is_string()) continue;
    const std::string existing_content = it->get<std::string>();
    std::vector<std::string> rec_entities;
    if (auto e = rec.find("entities"); e != rec.end() && e->is_array()) {
      for (const auto& v : *e) {
        if (v.is_string()) rec_entities.push_back(v.get<std::string>());
      }
    }
    for (const auto& ent : entities) {
      for (const auto& re : rec_entities) {
        if (re != ent) continue;
        if (!IsContradiction(content, existing_content)) continue;
        // The id stays empty here; AddPending is what assigns one.
        Conflict c;
        c.entity = ent;
        c.created_at = now;
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

ConflictDetector::ConflictDetector(const Clock& clock) : clock_(clock) {}

std::vector<Conflict> ConflictDetector::Scan(std::string_view content,
                                             const std::vector<std::string>& entities,
                                             const std::vector<Json>& existing) const {
  return governance::Scan(content, entities, existing, clock_.Now());
}

std::vector<Conflict> ConflictDetector::ListActive() const {
  std::shared_lock lock(mu_);
  std::vector<Conflict> out;
  out.reserve(active_.size());
  for (const auto& [id, c] : active_) out.push_back(c);
  return out;
}

int64_t ConflictDetector::PendingCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(active_.size());
}

// Must be called without mu_ held: PendingCount locks it, and a thread may not lock a shared_mutex
// it already owns.
void ConflictDetector::NotifyPending() {
  if (on_pending_) on_pending_(PendingCount());
}

Status ConflictDetector::Resolve(const std::string& id, const std::string& /*resolution*/,
                                 const std::string& /*winner*/) {
  // A resolved conflict is never listed again, so it is dropped rather than kept as resolved
  // (the resolution would only have become its strategy).
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    changed = active_.erase(id) > 0;
  }
  if (changed) NotifyPending();
  return Status::OK();
}

Conflict ConflictDetector::AddPending(const std::string& new_content,
                                      const std::string& existing_content) {
  Conflict c;
  c.id = NewClockID("conflict", clock_);
  c.entity = SharedEntity(new_content, existing_content);
  c.created_at = clock_.Now();
  // Passes a copy, so the caller still gets the full conflict after Add has moved its own into the
  // map.
  Add(c);
  return c;
}

void ConflictDetector::Add(Conflict c) {
  {
    std::unique_lock lock(mu_);
    if (c.status == kConflictPending) {
      std::string id = c.id;
      active_[id] = std::move(c);
      // Ids grow with time, so the first entries are the oldest.
      while (active_.size() > kMaxPending) active_.erase(active_.begin());
    } else {
      // Erasing an id that is not present does nothing, yet the observer is still notified below.
      active_.erase(c.id);
    }
  }
  NotifyPending();
}

Status RunConflictFlow(ConflictDetector& detector, const std::function<void()>& on_resolved) {
  // Iterates over the copy that ListActive returns, so Resolve can take the exclusive lock and
  // erase entries without disturbing the loop.
  for (const auto& c : detector.ListActive()) {
    if (c.status != kConflictPending) continue;
    std::string resolution = "dismiss";
    if (c.strategy == "latest_wins") {
      resolution = "latest";
    } else if (c.strategy == "primary_wins") {
      resolution = "primary";
    }
    // Resolve also returns OK for an id that has already gone, so on_resolved runs even if another
    // thread removed the conflict after the copy was taken.
    if (detector.Resolve(c.id, resolution, "").ok() && on_resolved) on_resolved();
  }
  return Status::OK();
}

}  // namespace tamri::governance
