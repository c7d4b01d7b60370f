#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "store/records.h"

namespace tamri::http {
class HttpClient;
}

namespace tamri::retrieval {

class Embedder;

// RerankerOptions: FromEnv reads MOLIFANG_API_KEY.
struct RerankerOptions {
  std::string api_key;
  std::string model = "bge-reranker-v2-m3";
  // Whole-request limit of each rerank call, reply body included.
  std::chrono::milliseconds timeout{10000};

  static RerankerOptions FromEnv();
};

// Reranker orders candidate texts by relevance to a query. With an API key it asks the rerank
// service (batches of 25); without one, or when that fails, it ranks by embedding cosine; when
// that fails too every text scores a neutral 0.5. It never fails. Stateless and shareable.
class Reranker {
 public:
  // `endpoint` empty means RERANK_ENDPOINT, then the hosted API base. An endpoint without
  // "/rerank" gets one trailing "/" dropped and "/rerank" appended. `embedder` may be null.
  static std::unique_ptr<Reranker> NewReranker(const std::string& endpoint, Embedder* embedder);
  static std::unique_ptr<Reranker> NewReranker(const std::string& endpoint, Embedder* embedder,
                                               RerankerOptions opts);

  virtual ~Reranker();
  Reranker(const Reranker&) = delete;
  Reranker& operator=(const Reranker&) = delete;

  // Results best first with Index = position in `documents`; the error is always empty.
  virtual Result<std::vector<store::RerankResult>> Rerank(const std::string& query,
                                                          const std::vector<std::string>& documents,
                                                          int top_n);

  const std::string& endpoint() const { return endpoint_; }

  // The two rankers on their own (each returns its error instead of falling back).
  Result<std::vector<store::RerankResult>> APIRerank(const std::string& query,
                                                     const std::vector<std::string>& documents,
                                                     int top_n) const;
  Result<std::vector<store::RerankResult>> LocalCosineRerank(
      const std::string& query, const std::vector<std::string>& documents, int top_n) const;

 protected:
  Reranker();

 private:
  Reranker(std::string endpoint, Embedder* embedder, RerankerOptions opts);

  std::string endpoint_;
  Embedder* embedder_ = nullptr;
  RerankerOptions opts_;
  std::unique_ptr<http::HttpClient> client_;
};

// NormalizeRerankEndpoint appends "/rerank" (after dropping one trailing "/") unless present.
std::string NormalizeRerankEndpoint(const std::string& endpoint);

// CosineScore over the first min(|a|,|b|) positions in double precision; 0 when a norm is 0.
double CosineScore(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace tamri::retrieval
