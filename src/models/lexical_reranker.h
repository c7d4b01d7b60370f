#pragma once

#include <string>
#include <vector>

#include "models/hashing_embedder.h"

namespace tamri::models {

struct RankedDocument {
  int index = 0;  // position in the documents given
  double score = 0;
};

// LexicalReranker scores documents against a query with BM25 over the given documents blended
// with the cosine of their hashing embeddings. Scores lie in 0..1 and do not depend on the
// other documents' scores beyond BM25's document frequencies, so scores of separate calls
// for one query remain comparable. Stateless apart from the embedder; thread-safe.
class LexicalReranker {
 public:
  explicit LexicalReranker(const HashingEmbedder& embedder) : embedder_(embedder) {}

  // Best first (ties by position); top_n <= 0 or beyond the count keeps all.
  std::vector<RankedDocument> Rank(const std::string& query, const std::vector<std::string>& docs,
                                   int top_n) const;

 private:
  const HashingEmbedder& embedder_;
};

}  // namespace tamri::models
