#include "models/lexical_reranker.h"

#include <algorithm>
#include <unordered_map>

#include "models/text_features.h"

namespace tamri::models {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// Document length, in lexical keys, at which BM25's length normalisation is neutral: a fixed
// figure for short notes, so that a score does not depend on the other documents of a request.
constexpr double kTypicalLength = 24;
constexpr double kLexicalShare = 0.5;
// Weights of query keys. Without document frequencies, the kind of key stands in for how much it
// says: a word or a CJK bigram (a CJK word is mostly two characters) names something, a single
// CJK character hardly does, and English stop words say nothing.
constexpr double kWordWeight = 1.0;
constexpr double kCJKBigramWeight = 1.0;
constexpr double kCJKCharWeight = 0.3;

double Dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// Query keys with their weights (each key once).
std::unordered_map<std::string, double> WeightedKeys(const std::string& query) {
  std::unordered_map<std::string, double> out;
  std::vector<Term> terms = Tokenize(query);
  for (size_t i = 0; i < terms.size(); ++i) {
    const Term& t = terms[i];
    if (!t.cjk) {
      if (!IsStopWord(t.text)) out.emplace(t.text, kWordWeight);
      continue;
    }
    out.emplace(t.text, kCJKCharWeight);
    if (i + 1 < terms.size() && terms[i + 1].cjk && terms[i + 1].run == t.run) {
      out.emplace(t.text + terms[i + 1].text, kCJKBigramWeight);
    }
  }
  return out;
}

}  // namespace

std::vector<RankedDocument> LexicalReranker::Rank(const std::string& query,
                                                  const std::vector<std::string>& docs,
                                                  int top_n) const {
  std::vector<RankedDocument> out;
  if (docs.empty()) return out;
  const std::unordered_map<std::string, double> qkeys = WeightedKeys(query);
  double total_weight = 0;
  for (const auto& [k, w] : qkeys) total_weight += w;
  const std::vector<float> qv = embedder_.Embed(query);
  out.reserve(docs.size());
  for (size_t d = 0; d < docs.size(); ++d) {
    std::vector<std::string> keys = LexicalKeys(docs[d]);
    std::unordered_map<std::string, int> tf;
    for (const auto& k : keys) {
      if (qkeys.count(k)) ++tf[k];
    }
    // The weighted share of the query found in the document, each key's part saturating with
    // its count as in BM25 (one occurrence in a document of typical length counts 1).
    const double norm = kK1 * (1 - kB + kB * static_cast<double>(keys.size()) / kTypicalLength);
    double found = 0;
    for (const auto& [k, f] : tf) {
      found += qkeys.at(k) * f * (kK1 + 1) / (f + norm);
    }
    double lexical = total_weight > 0 ? std::min(1.0, found / total_weight) : 0;
    double cosine = std::max(0.0, Dot(qv, embedder_.Embed(docs[d])));
    double score = kLexicalShare * lexical + (1 - kLexicalShare) * cosine;
    out.push_back({static_cast<int>(d), std::clamp(score, 0.0, 1.0)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RankedDocument& a, const RankedDocument& b) { return a.score > b.score; });
  if (top_n > 0 && static_cast<size_t>(top_n) < out.size()) out.resize(static_cast<size_t>(top_n));
  return out;
}

}  // namespace tamri::models
