#include "models/lexical_reranker.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "models/text_features.h"

namespace tamri::models {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// BM25 is unbounded; s / (s + kHalf) maps it to 0..1 with kHalf scoring 0.5.
constexpr double kHalf = 2.0;
constexpr double kLexicalShare = 0.5;

double Dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

}  // namespace

std::vector<RankedDocument> LexicalReranker::Rank(const std::string& query,
                                                  const std::vector<std::string>& docs,
                                                  int top_n) const {
  std::vector<RankedDocument> out;
  if (docs.empty()) return out;
  std::vector<std::string> qkeys = LexicalKeys(query);
  std::set<std::string> qset(qkeys.begin(), qkeys.end());

  const size_t n = docs.size();
  std::vector<std::unordered_map<std::string, int>> tfs(n);
  std::unordered_map<std::string, int> df;
  double total_len = 0;
  std::vector<double> lens(n);
  for (size_t d = 0; d < n; ++d) {
    std::vector<std::string> keys = LexicalKeys(docs[d]);
    lens[d] = static_cast<double>(keys.size());
    total_len += lens[d];
    for (auto& k : keys) {
      if (qset.count(k)) ++tfs[d][k];
    }
    for (const auto& [k, c] : tfs[d]) ++df[k];
  }
  double avg_len = std::max(1.0, total_len / static_cast<double>(n));

  std::vector<float> qv = embedder_.Embed(query);
  out.reserve(n);
  for (size_t d = 0; d < n; ++d) {
    double bm25 = 0;
    for (const std::string& k : qset) {
      auto it = tfs[d].find(k);
      if (it == tfs[d].end()) continue;
      double f = it->second;
      double dfk = df[k];
      double idf = std::log(1.0 + (static_cast<double>(n) - dfk + 0.5) / (dfk + 0.5));
      bm25 += idf * f * (kK1 + 1) / (f + kK1 * (1 - kB + kB * lens[d] / avg_len));
    }
    double lexical = bm25 / (bm25 + kHalf);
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
