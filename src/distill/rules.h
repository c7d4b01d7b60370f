#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "distill/types.h"

namespace tamri::distill {

// The text rules of distillation. All pure functions; "code point" is a Unicode scalar value of
// the UTF-8 text and "bytes" the length of its UTF-8 encoding.

// HardRulesPass decides whether an episode is worth distilling: at least 10 code points and not
// blank, not a bare greeting, not a request for a definition, density at least 0.3, at most
// 5000 code points.
bool HardRulesPass(std::string_view content);
// ContentDensity scores how much of a text is meaningful: (meaningful - spaces/2 - repeats/3),
// at least 0, over the number of code points.
double ContentDensity(std::string_view text);
// ClassifyFact names a fact's kind: "decision", "action", "question", "conclusion" or "fact".
std::string ClassifyFact(std::string_view fact);

// BuildAAAKIndex makes one index entry per non-blank fact (ids "F<n>" keep the fact's position).
std::vector<AAAKEntry> BuildAAAKIndex(const std::vector<std::string>& facts,
                                      const std::vector<Entity>& entities, double overall);
std::string PickPrimary(std::string_view fact, const std::vector<std::string>& entity_names);
std::vector<std::string> PickRelatedEntities(std::string_view fact,
                                             const std::vector<std::string>& entity_names,
                                             size_t max);
std::vector<std::string> PickKeywords(std::string_view fact, size_t max);
// One log line "[aaak] id|primary|keywords|weight|kind" per entry.
void LogAAAKIndex(const std::vector<AAAKEntry>& entries);

// TextSimilarity is the share of a's tokens (duplicates counted) found among b's tokens, over
// the shorter token list; 0 when either has no tokens.
double TextSimilarity(std::string_view a, std::string_view b);
// TokenizeWords: lower-cased ASCII letter/digit runs of 2+ characters, then the overlapping
// bigrams of each run of 2+ Chinese characters (U+4E00..U+9FA5).
std::vector<std::string> TokenizeWords(std::string_view s);

// Exact membership in the English stop-word list (callers lower-case first).
bool IsStopWord(std::string_view w);
bool ContainsAny(std::string_view s, const std::vector<std::string_view>& subs);
// True when no code point is a letter or a decimal digit (the empty text included).
bool IsPunctuationOnly(std::string_view s);

// TrimWordPunct trims the word-rule punctuation set ,.;:!?，。；：！？、"'()（）[]【】 from both ends.
std::string TrimWordPunct(std::string_view word);
// The first `n` code points of `s`, with "..." appended when `s` had more.
std::string CutWithEllipsis(std::string_view s, size_t n);

}  // namespace tamri::distill
