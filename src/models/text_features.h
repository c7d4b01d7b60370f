#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamri::models {

// Term is one lexical unit of a text: a lower-cased word (letters, digits and '_' of scripts
// written with spaces) or a single CJK character. `run` numbers the maximal stretches of
// adjacent terms of one kind, so bigrams never cross punctuation or a change of script.
struct Term {
  std::string text;
  bool cjk = false;
  bool numeric = false;  // a word made of digits only
  uint32_t run = 0;
};

// Terms of `text` in order.
std::vector<Term> Tokenize(std::string_view text);

// Lexical keys used for overlap and BM25: word terms, CJK characters and CJK bigrams.
std::vector<std::string> LexicalKeys(std::string_view text);

// Sentences of `text`, split after . ! ? ; and their full-width forms and at line breaks (a
// '.' between two digits or letters, as in "v1.2" or "redis.conf", does not split); trimmed,
// empty ones dropped.
std::vector<std::string> SplitSentences(std::string_view text);

// Whitespace-separated words with ASCII and full-width punctuation trimmed from both ends.
std::vector<std::string> Words(std::string_view text);
std::string TrimPunct(std::string_view word);

// English stop words (lower case).
bool IsStopWord(std::string_view lower_word);

}  // namespace tamri::models
