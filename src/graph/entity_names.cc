/*
 * Turns free text into graph names and node ids, and makes simple keyword guesses about them. The
 * id functions share one pipeline of trimming, lower-casing, replacing characters and collapsing
 * underscores, so different spellings of a name meet at one node. The extractors find names in
 * text, and the classifiers look for fixed substrings. No function keeps state between calls.
 */
#include "graph/entity_names.h"

#include <set>
#include <unordered_set>

#include "common/text.h"
#include "common/utf8.h"

namespace tamri::graph {
namespace {

bool IsASCIIAlnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Keeps ASCII letters and digits, "_", "-", the space and other Unicode letters; everything else
// becomes "_".
std::string MapIDChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : ToCodePoints(s)) {
    if (IsASCIIAlnum(c) || c == '_' || c == '-' || c == ' ' || IsLetter(c)) {
      AppendUTF8(out, c);
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// Repeats because one replacement can leave new pairs: "____" becomes "__", then "_".
std::string CollapseUnderscores(std::string s) {
  while (s.find("__") != std::string::npos) s = ReplaceAll(std::move(s), "__", "_");
  return s;
}

// The result points into `s`, so the caller must copy it before `s` goes away.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The shared body of EntityID and NormalizeEntityID; "" when nothing is left.
std::string IDBody(std::string_view name) {
  // Spaces turn into "_" before the collapse, so that a space beside a replaced character leaves
  // one underscore: "Foo (Bar)" goes through "foo _bar_" and "foo__bar_" to "foo_bar".
  std::string s = MapIDChars(ToLowerUTF8(TrimSpace(name)));
  s = ReplaceAll(std::move(s), " ", "_");
  s = CollapseUnderscores(std::move(s));
  return std::string(TrimChars(s, "_"));
}

bool InCJKRange(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool IsEdgePunct(char32_t c) {
  static const std::u32string kSet = U",.;:!?\"'()[]，。；：！？、（）【】";
  return kSet.find(c) != std::u32string::npos;
}

}  // namespace

std::string EntityID(std::string_view name) { return "n_" + IDBody(name); }

// Equals EntityID for every name that leaves something over, so nodes stored under one are found
// with the other.
std::string NormalizeEntityID(std::string_view name) {
  std::string body = IDBody(name);
  return body.empty() ? "n_unknown" : "n_" + body;
}

// Differs from EntityID on inner spaces: "My Tool" gives "n_my tool" here and "n_my_tool" there.
std::string NormalizeEntity(std::string_view entity) {
  if (StartsWith(entity, "n_")) entity.remove_prefix(2);
  std::string s = MapIDChars(ToLowerUTF8(TrimSpace(entity)));
  s = CollapseUnderscores(std::move(s));
  // Spaces are trimmed together with underscores because the mapping can leave them mixed at the
  // ends: "(foo )" becomes "_foo _", then "foo".
  std::string_view body = TrimChars(s, "_ ");
  if (body.empty()) return "n_unknown";
  return "n_" + std::string(body);
}

std::string CleanEntityName(std::string_view name) {
  std::string mapped;
  for (char32_t c : ToCodePoints(TrimSpace(name))) {
    if (IsASCIIAlnum(c) || c == ' ' || c == '-' || c == '_' || IsLetter(c) || IsDigit(c)) {
      AppendUTF8(mapped, c);
    } else {
      // A space and not "_", so that the split and join below close the gaps: "nginx/1.25" becomes
      // "nginx 1 25".
      mapped.push_back(' ');
    }
  }
  std::string out = Join(SplitFields(mapped), " ");
  // Sizes in bytes: 77 kept plus the three dots make 80.
  constexpr size_t kMax = 80, kKeep = 77;
  if (out.size() > kMax) {
    // Cut at a character boundary so the name stays valid UTF-8.
    size_t cut = 0;
    char32_t cp;
    while (cut < out.size()) {
      size_t n = DecodeUTF8(std::string_view(out).substr(cut), cp);
      // Bytes that do not decode count as one, or the loop would not advance.
      if (n == 0) n = 1;
      // Thirty Han characters (90 bytes) are cut after 25 of them, at byte 75, since the next
      // would end at 78.
      if (cut + n > kKeep) break;
      cut += n;
    }
    out = out.substr(0, cut) + "...";
  }
  if (out.empty()) return "unknown";
  return out;
}

std::string DetectNodeType(std::string_view name) {
  std::string lower = ToLowerUTF8(name);
  if (lower.find("docker") != std::string::npos || lower.find("nginx") != std::string::npos) {
    return "software";
  }
  // Matches the name as given, so unlike the test above this one depends on case.
  if (name.find("Yoral") != std::string_view::npos) return "person";
  return "concept";
}

// Only the content decides; the two names are ignored. The order of the tests matters: a text that
// mentions both use and configuration gives "uses".
std::string InferRelation(std::string_view, std::string_view, std::string_view content) {
  std::string lower = ToLowerUTF8(content);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("使用") || has("used_by") || has("用")) return "uses";
  if (has("配置") || has("config")) return "configures";
  return "related_to";
}

// A cheap substring filter that leans towards yes: "another" contains "not" and passes.
bool ConflictPossible(std::string_view, std::string_view, std::string_view fact) {
  std::string lower = ToLowerUTF8(fact);
  return lower.find("not") != std::string::npos || lower.find("不") != std::string::npos ||
         lower.find("false") != std::string::npos;
}

std::vector<std::string> ExtractEntitiesFromText(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : SplitFields(text)) {
    // Punctuation stays attached: "Redis, and Kafka" gives "Redis," and "Kafka". EntityID strips
    // it later.
    if (w.size() > 1 && w[0] >= 'A' && w[0] <= 'Z') out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> ExtractPotentialEntities(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::u32string cps = ToCodePoints(text);
  size_t i = 0;
  // Cuts the text into alternating runs inside and outside the Han range. A run outside it is kept
  // whole, so "Redis Cluster" is one name.
  while (i < cps.size()) {
    bool cjk = InCJKRange(cps[i]);
    size_t j = i;
    while (j < cps.size() && InCJKRange(cps[j]) == cjk) ++j;
    std::u32string_view run(cps.data() + i, j - i);
    if (cjk) {
      // A run of more than eight characters is skipped whole, not shortened.
      if (run.size() >= 2 && run.size() <= 8) {
        std::string name = FromCodePoints(run);
        if (seen.insert(name).second) out.push_back(std::move(name));
      }
    } else if (run.size() > 1) {
      size_t b = 0, e = run.size();
      while (b < e && IsEdgePunct(run[b])) ++b;
      while (e > b && IsEdgePunct(run[e - 1])) --e;
      std::string name = FromCodePoints(run.substr(b, e - b));
      if (name.size() > 1 && name[0] >= 'A' && name[0] <= 'Z') {
        std::string lower = ToLowerUTF8(name);
        // Repeats are found without regard to case, and the first spelling is kept.
        if (seen.insert(lower).second) out.push_back(std::move(name));
      }
    }
    i = j;
  }
  return out;
}

bool IsNoiseNodeName(std::string_view name) {
  for (std::string_view marker : {"fts=", "fts（", "fts(", "）", "（sqlite", "__"}) {
    if (name.find(marker) != std::string_view::npos) return true;
  }
  // ASCII and full-width brackets share one counter, so "a（b)" is balanced, while "a(b" counts as
  // noise.
  int depth = 0;
  for (char32_t c : ToCodePoints(name)) {
    if (c == U'(' || c == U'（') ++depth;
    if (c == U')' || c == U'）') --depth;
  }
  if (depth != 0) return true;
  if (EndsWith(name, ",") || EndsWith(name, "=")) return true;
  return name.find('%') != std::string_view::npos;
}

}  // namespace tamri::graph
