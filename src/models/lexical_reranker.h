#pragma once

#include <string>
#include <vector>

#include "models/hashing_embedder.h"

namespace tamri::models {

struct RankedDocument {
  int index = 0;  // position in the documents given
  double score = 0;
};

// LexicalReranker scores documents against a query: the weighted share of the query's lexical
// keys found in the document (counts saturating as in BM25, against a fixed typical length)
// blended with the cosine of their hashing embeddings. A score lies in 0..1 and depends only on
// the query and that document, never on the other documents of the request, so scores of
// separate calls (a caller's batches) are on one scale. Stateless apart from the embedder;
// thread-safe.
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
