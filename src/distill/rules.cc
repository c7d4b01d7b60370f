/*
 * Judges, labels and splits text with fixed rules, without calling a model. HardRulesPass filters
 * out text that is too short, too long, a greeting, a definition question or too thin.
 * BuildAAAKIndex turns facts into index entries by running the classifier and the entity and
 * keyword pickers on each one. TextSimilarity compares two texts by the tokens TokenizeWords makes
 * of them. Lengths are mostly counted in code points, so that Chinese and English text meet the
 * same limits, and the functions share only constant tables.
 */
#include "distill/rules.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tamri::distill {
namespace {

// Entries are lower case and matched exactly, so callers lower-case a word before asking. The
// array size must follow the list: too small does not compile, too large adds empty entries.
constexpr std::array<std::string_view, 60> kStopWords = {
    "the",   "a",     "an",    "is",   "are",  "was",   "were",  "be",    "been", "being",
    "have",  "has",   "had",   "do",   "does", "did",   "will",  "would", "could", "should",
    "may",   "might", "can",   "shall", "this", "that", "these", "those", "it",   "its",
    "they",  "them",  "their", "we",   "our",  "you",   "your",  "he",    "she",  "his",
    "her",   "and",   "or",    "but",  "not",  "no",    "if",    "then",  "else", "for",
    "with",  "as",    "at",    "by",   "from", "in",    "of",    "on",    "to",   "up"};

constexpr std::array<std::string_view, 11> kGreetings = {
    "你好", "在吗", "在？", "好的", "谢谢", "不客气", "ok", "OK", "嗯", "哦", "知道了"};

// The size must match the list here above all: a surplus empty entry would be a prefix of every
// text, and HardRulesPass would reject everything.
constexpr std::array<std::string_view, 4> kDefinitionPrefixes = {"什么是", "怎么定义",
                                                                 "解释一下", "介绍一下"};

constexpr std::u32string_view kWordPunct = U",.;:!?，。；：！？、\"'()（）[]【】";

bool IsDensitySpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A narrower set than kWordPunct. Marks that are only listed there, such as brackets and quotes,
// count as meaningful in ContentDensity.
bool IsDensityPunct(char32_t c) {
  switch (c) {
    case '!': case ',': case '.': case ';': case '?':
    case 0x3002: case 0xFF01: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

bool IsASCIIAlnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBigramHan(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }

// Unicode-aware case-insensitive equality (simple case folding via lower case).
bool EqualFold(std::string_view a, std::string_view b) {
  return ToLowerUTF8(a) == ToLowerUTF8(b);
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

}  // namespace

bool IsStopWord(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// An empty list matches nothing, while an empty entry in the list would match every text.
bool ContainsAny(std::string_view s, const std::vector<std::string_view>& subs) {
  for (auto sub : subs) {
    if (Contains(s, sub)) return true;
  }
  return false;
}

// Empty text has no letter or digit either and so counts as punctuation only.
bool IsPunctuationOnly(std::string_view s) {
  for (char32_t c : ToCodePoints(s)) {
    if (IsLetter(c) || IsDigit(c)) return false;
  }
  return true;
}

// Strips both ends and keeps marks inside the word: "(Redis)," becomes "Redis", "3.5" stays whole,
// and a word of nothing but marks becomes empty.
std::string TrimWordPunct(std::string_view word) {
  std::u32string cps = ToCodePoints(word);
  size_t b = 0, e = cps.size();
  while (b < e && kWordPunct.find(cps[b]) != std::u32string_view::npos) ++b;
  while (e > b && kWordPunct.find(cps[e - 1]) != std::u32string_view::npos) --e;
  // Untouched valid text is returned as it came; invalid UTF-8 goes through the conversion below
  // even when nothing was trimmed.
  if (b == 0 && e == cps.size() && ValidUTF8(word)) return std::string(word);
  return FromCodePoints(std::u32string_view(cps).substr(b, e - b));
}

// The ellipsis comes on top of n: a longer text cut at 40 has 43 characters.
std::string CutWithEllipsis(std::string_view s, size_t n) {
  if (CodePointCount(s) <= n) return std::string(s);
  return TruncateCodePoints(s, n) + "...";
}

// Share of meaningful characters, less a penalty for spaces and repeats. "ok  ok" has 4 meaningful
// characters and 2 spaces, so it scores (4 - 1) / 6 = 0.5. The early return for empty text also
// prevents a division by zero.
double ContentDensity(std::string_view text) {
  if (text.empty()) return 0;
  int64_t meaningful = 0, spaces = 0, repeats = 0;
  bool has_prev = false;
  char32_t prev = 0;
  const std::u32string cps = ToCodePoints(text);
  for (char32_t c : cps) {
    if (IsDensitySpace(c)) {
      ++spaces;
    } else if (IsDensityPunct(c)) {
      // listed punctuation carries no meaning
    } else if (has_prev && c == prev) {
      ++repeats;
    } else {
      ++meaningful;
    }
    // Spaces and punctuation are remembered too, so in "a a" the second letter is not a repeat.
    prev = c;
    has_prev = true;
  }
  // Integer division forgives small amounts: one space or two repeats cost nothing. Heavy padding
  // can push the score below zero, hence the clamp.
  int64_t score = meaningful - spaces / 2 - repeats / 3;
  if (score < 0) score = 0;
  // Over characters, not bytes: a Chinese character takes three bytes, and dividing by bytes
  // would drop a Chinese fact that its English translation, equally dense, passes with.
  return static_cast<double>(score) / static_cast<double>(cps.size());
}

bool HardRulesPass(std::string_view content) {
  std::string trimmed = TrimSpace(content);
  // Length is taken from the untrimmed content. "ok" followed by 8 spaces reaches 10 and passes
  // this limit, and it is the greeting check on the trimmed text that rejects it.
  size_t cps = CodePointCount(content);
  if (trimmed.empty() || cps < 10) return false;
  std::string lower = ToLowerUTF8(trimmed);
  for (auto g : kGreetings) {
    if (EqualFold(lower, g)) return false;
  }
  for (auto p : kDefinitionPrefixes) {
    if (StartsWith(content, p)) return false;
  }
  // Eight exclamation marks and "ab" have density 2 / 10 = 0.2 and are rejected.
  if (ContentDensity(content) < 0.3) return false;
  return cps <= 5000;
}

std::string ClassifyFact(std::string_view fact) {
  static const std::vector<std::string_view> kDecision = {"决定", "选择", "采用", "确定",
                                                          "配置", "改",   "换"};
  static const std::vector<std::string_view> kAction = {"完成", "实现", "部署", "安装",
                                                        "修复", "上线", "验证", "测试"};
  static const std::vector<std::string_view> kQuestion = {"?", "？", "是否", "吗",
                                                          "未", "待", "需要"};
  static const std::vector<std::string_view> kConclusion = {"结论", "因此", "所以", "总之",
                                                            "意味着"};
  // The order of the checks is the priority when several groups match: "是否需要部署" holds question
  // words but also "部署", so it is an "action".
  if (ContainsAny(fact, kDecision)) return "decision";
  if (ContainsAny(fact, kAction)) return "action";
  if (ContainsAny(fact, kQuestion)) return "question";
  if (ContainsAny(fact, kConclusion)) return "conclusion";
  return "fact";
}

// An entity wins over plain words, and the first in list order wins over one that appears earlier
// in the fact. Without a match, "The cache moved" yields "cache", since "the" is a stop word.
// Names must not be empty, because an empty name is found in every fact.
std::string PickPrimary(std::string_view fact, const std::vector<std::string>& entity_names) {
  for (const auto& name : entity_names) {
    if (Contains(fact, name)) return name;
  }
  for (const auto& field : SplitFields(fact)) {
    std::string w = TrimWordPunct(field);
    if (CodePointCount(w) > 1 && !IsStopWord(ToLowerUTF8(w))) return w;
  }
  return "";
}

// Matching is case-sensitive, and the result follows the order of the names, not their place in
// the fact.
std::vector<std::string> PickRelatedEntities(std::string_view fact,
                                             const std::vector<std::string>& entity_names,
                                             size_t max) {
  std::vector<std::string> out;
  for (const auto& name : entity_names) {
    if (out.size() >= max) break;
    if (Contains(fact, name)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> PickKeywords(std::string_view fact, size_t max) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& field : SplitFields(fact)) {
    if (out.size() >= max) break;
    std::string w = TrimWordPunct(field);
    size_t n = CodePointCount(w);
    // Words outside 2 to 10 characters are skipped, which also drops long unbroken stretches of
    // Chinese text.
    if (n < 2 || n > 10) continue;
    std::string lower = ToLowerUTF8(w);
    // Duplicates are found in lower case, but the first spelling is kept: "Redis runs redis on
    // GPU4090" gives Redis, runs, GPU4090.
    if (IsStopWord(lower) || IsPunctuationOnly(w) || seen.count(lower)) continue;
    seen.insert(lower);
    out.push_back(w);
  }
  return out;
}

std::vector<AAAKEntry> BuildAAAKIndex(const std::vector<std::string>& facts,
                                      const std::vector<Entity>& entities, double overall) {
  std::vector<std::string> names;
  for (const auto& e : entities) {
    // Empty names are dropped here because the pickers would find them in every fact.
    if (!e.name.empty()) names.push_back(e.name);
  }
  std::vector<AAAKEntry> out;
  for (size_t i = 0; i < facts.size(); ++i) {
    const std::string& fact = facts[i];
    if (TrimSpace(fact).empty()) continue;
    AAAKEntry e;
    // Ids follow the position in the input, so skipped blank facts leave gaps: with the second of
    // three blank, the entries are F1 and F3.
    e.fact_id = "F" + std::to_string(i + 1);
    e.primary = PickPrimary(fact, names);
    e.entities = PickRelatedEntities(fact, names, 4);
    e.keywords = PickKeywords(fact, 3);
    e.quote = CutWithEllipsis(fact, 40);
    // The score belongs to the whole distillation, so all entries of one index carry the same
    // weight.
    e.weight = overall;
    e.kind = ClassifyFact(fact);
    out.push_back(std::move(e));
  }
  return out;
}

void LogAAAKIndex(const std::vector<AAAKEntry>& entries) {
  for (const auto& e : entries) {
    Logf("[aaak] {}|{}|{}|{:.2f}|{}", e.fact_id, e.primary, Join(e.keywords, ","), e.weight,
         e.kind);
  }
}

// Takes two passes over the text, so ASCII words come before Han pairs whatever their order in the
// text. "部署Redis 7" gives "redis" and "部署"; the lone "7" is too short. Repeated tokens are kept.
std::vector<std::string> TokenizeWords(std::string_view s) {
  std::u32string cps = ToCodePoints(s);
  std::vector<std::string> out;
  std::string run;
  auto end_word = [&] {
    if (run.size() >= 2) out.push_back(ToLowerASCII(run));
    run.clear();
  };
  for (char32_t c : cps) {
    if (IsASCIIAlnum(c)) {
      run.push_back(static_cast<char>(c));
    } else {
      end_word();
    }
  }
  // Text that ends in a word has no separator to close it, so the last run is flushed here.
  end_word();

  std::u32string han;
  auto end_han = [&] {
    if (han.size() >= 2) {
      // Chinese has no spaces between words, so overlapping pairs stand in for them: "数据库" gives
      // "数据" and "据库". A single character gives no token.
      for (size_t i = 0; i + 1 < han.size(); ++i) {
        out.push_back(FromCodePoints(std::u32string_view(han).substr(i, 2)));
      }
    }
    han.clear();
  };
  for (char32_t c : cps) {
    if (IsBigramHan(c)) {
      han.push_back(c);
    } else {
      // Any other character ends the run, so no pair joins characters that were not adjacent.
      end_han();
    }
  }
  end_han();
  return out;
}

double TextSimilarity(std::string_view a, std::string_view b) {
  std::vector<std::string> ta = TokenizeWords(a), tb = TokenizeWords(b);
  // Text without tokens is similar to nothing, and the check keeps the divisor below from being
  // zero.
  if (ta.empty() || tb.empty()) return 0;
  std::set<std::string> setb(tb.begin(), tb.end());
  size_t shared = 0;
  for (const auto& t : ta) {
    if (setb.count(t)) ++shared;
  }
  // Dividing by the shorter token list lets a text contained in a more detailed one score 1.0:
  // "disk alerts page" against "disk alerts page the engineer" is 3 / 3.
  return static_cast<double>(shared) / static_cast<double>(std::min(ta.size(), tb.size()));
}

}  // namespace tamri::distill
