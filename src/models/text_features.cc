/*
 * Turns text into terms, lexical keys, sentences and trimmed words. Tokenize scans UTF-8 once, and
 * LexicalKeys builds on its terms, using their run numbers to pair neighbouring CJK characters.
 * SplitSentences and TrimPunct convert to code points first, so a full-width mark compares as one
 * unit; Words applies TrimPunct to each whitespace-separated field. The functions keep no state
 * between calls.
 */
#include "models/text_features.h"

#include <array>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"

namespace tamri::models {
namespace {

bool IsWordRune(char32_t cp) { return cp == '_' || IsLetter(cp) || IsNumber(cp); }

// The size must equal the number of entries: a larger one would leave empty views at the end, and
// IsStopWord would accept an empty word.
constexpr std::array<std::string_view, 60> kStopWords = {
    "the",  "a",    "an",    "is",   "are",  "was",   "were", "be",   "been", "being",
    "have", "has",  "had",   "do",   "does", "did",   "will", "would", "could", "should",
    "may",  "might", "can",  "shall", "this", "that", "these", "those", "it",  "its",
    "they", "them", "their", "we",   "our",  "you",   "your", "he",   "she",  "his",
    "her",  "and",  "or",    "but",  "not",  "no",    "if",   "then", "else", "for",
    "with", "as",   "at",    "by",   "from", "in",    "of",   "on",   "to",   "up"};

constexpr std::u32string_view kTrimSet = U",.;:!?，。；：！？、\"'()（）[]【】<>{}`*";

}  // namespace

// "Redis 7, 缓存" gives "redis" and "7" in run 1, then 缓 and 存 in run 2: the space keeps the first
// run open and the comma closes it.
std::vector<Term> Tokenize(std::string_view text) {
  std::vector<Term> out;
  uint32_t run = 0;
  bool in_run = false, run_cjk = false;
  std::string word;
  bool word_numeric = true;
  // Emits the pending word, if any. A word gets its run number here, not at its first letter, so
  // this must happen before in_run or run_cjk changes for the character that ended it.
  auto flush_word = [&] {
    if (word.empty()) return;
    if (!in_run || run_cjk) {
      ++run;
      in_run = true;
      run_cjk = false;
    }
    out.push_back(Term{std::move(word), false, word_numeric, run});
    word.clear();
    word_numeric = true;
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // ASCII fast path
      ++i;
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
        if (!(c >= '0' && c <= '9')) word_numeric = false;
        word.push_back(static_cast<char>(c));
      } else if (c >= 'A' && c <= 'Z') {
        word_numeric = false;
        word.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        flush_word();
        // Spaces keep the run of words going; anything else (punctuation) ends it.
        if (c != ' ' && c != '\t') in_run = false;
      }
      continue;
    }
    char32_t cp;
    size_t n = DecodeUTF8(text.substr(i), cp);
    // Undecodable input advances by one byte as U+FFFD, so the loop still moves forward.
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    i += n;
    if (IsCJK(cp)) {
      flush_word();
      if (!in_run || !run_cjk) {
        ++run;
        in_run = true;
        run_cjk = true;
      }
      std::string s;
      AppendUTF8(s, cp);
      out.push_back(Term{std::move(s), true, false, run});
    } else if (IsWordRune(cp)) {
      // IsWordRune accepts numbers that IsDigit may not; such a rune joins the word but makes it
      // non-numeric.
      if (!IsDigit(cp)) word_numeric = false;
      AppendUTF8(word, ToLowerRune(cp));
    } else {
      flush_word();
      if (!IsSpace(cp)) in_run = false;
    }
  }
  flush_word();
  return out;
}

// Each term is a key, and a CJK term is also joined with its right neighbour in the same run: 缓存
// yields 缓, 缓存, 存. Repeated terms give repeated keys, in text order.
std::vector<std::string> LexicalKeys(std::string_view text) {
  std::vector<Term> terms = Tokenize(text);
  std::vector<std::string> keys;
  keys.reserve(terms.size() * 2);
  for (size_t i = 0; i < terms.size(); ++i) {
    keys.push_back(terms[i].text);
    if (terms[i].cjk && i + 1 < terms.size() && terms[i + 1].cjk &&
        terms[i + 1].run == terms[i].run) {
      keys.push_back(terms[i].text + terms[i + 1].text);
    }
  }
  return keys;
}

std::vector<std::string> SplitSentences(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cps = ToCodePoints(text);
  std::u32string cur;
  auto flush = [&] {
    std::string s = TrimSpace(FromCodePoints(cur));
    if (!s.empty()) out.push_back(std::move(s));
    cur.clear();
  };
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    // CRLF flushes twice; the second flush finds nothing and adds no sentence.
    if (c == '\n' || c == '\r') {
      flush();
      continue;
    }
    cur.push_back(c);
    bool end = false;
    switch (c) {
      case U'!': case U'?': case U';': case U'。': case U'！': case U'？': case U'；':
        end = true;
        break;
      case U'.': {
        // "v1.2", "redis.conf", "e.g" and "..." stay inside the sentence.
        bool next_word = i + 1 < cps.size() && (IsLetter(cps[i + 1]) || IsDigit(cps[i + 1]));
        // In "..." the first two dots see another dot and only the third can end the sentence.
        bool next_dot = i + 1 < cps.size() && cps[i + 1] == '.';
        end = !next_word && !next_dot;
        break;
      }
      default:
        break;
    }
    if (end) {
      // Keep closing quotes and brackets with the sentence they end.
      while (i + 1 < cps.size() &&
             (cps[i + 1] == '"' || cps[i + 1] == ')' || cps[i + 1] == U'”' || cps[i + 1] == U'）')) {
        // Advancing i here keeps the outer loop from adding the same closing mark to the next
        // sentence.
        cur.push_back(cps[++i]);
      }
      flush();
    }
  }
  flush();
  return out;
}

// Only the ends are trimmed: "(v1.2)," becomes "v1.2". A word made wholly of these marks becomes
// empty, which Words drops.
std::string TrimPunct(std::string_view word) {
  std::u32string cps = ToCodePoints(word);
  size_t b = 0, e = cps.size();
  while (b < e && kTrimSet.find(cps[b]) != std::u32string_view::npos) ++b;
  while (e > b && kTrimSet.find(cps[e - 1]) != std::u32string_view::npos) --e;
  return FromCodePoints(std::u32string_view(cps).substr(b, e - b));
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& f : SplitFields(text)) {
    std::string w = TrimPunct(f);
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

// The comparison is exact, so the caller must lower-case the word first.
bool IsStopWord(std::string_view lower_word) {
  for (std::string_view s : kStopWords) {
    if (s == lower_word) return true;
  }
  return false;
}

}  // namespace tamri::models
