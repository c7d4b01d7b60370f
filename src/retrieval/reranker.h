#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "http/client.h"
#include "store/records.h"

namespace tamri::retrieval {

class Embedder;

// RerankerOptions: FromEnv reads MOLIFANG_API_KEY.
struct RerankerOptions {
  // Sent as "Authorization: Bearer <key>"; with none the request carries no Authorization.
  std::string api_key;
  std::string model = "bge-reranker-v2-m3";
  // Whole-request limit of each rerank call, reply body included.
  std::chrono::milliseconds timeout{10000};

  static RerankerOptions FromEnv();
};

// The ranker that produced a ranking.
enum class Ranker { kAPI, kCosine, kNeutral };

// "api", "cosine" or "neutral".
const char* RankerName(Ranker r);

// A ranking and the ranker that answered; `fallback_reason` says why the rankers before it did
// not (empty when the first one tried answered).
struct Ranking {
  std::vector<store::RerankResult> results;
  Ranker ranker = Ranker::kNeutral;
  std::string fallback_reason;
};

// Reranker orders candidate texts by relevance to a query. It asks the rerank service when one
// is configured: an API key (batches of 25), or an endpoint named explicitly (argument or
// RERANK_ENDPOINT), such as the deployment's own model server, which without a key gets all
// documents in one request. Without one, or when that fails, it ranks by embedding cosine; when
// that fails too every text scores a neutral 0.5. It never fails. Stateless and shareable.
class Reranker {
 public:
  // `endpoint` empty means RERANK_ENDPOINT, then the hosted API base (asked only with a key). An
  // endpoint without "/rerank" gets one trailing "/" dropped and "/rerank" appended. `embedder`
  // may be null.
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

  // Rerank's ranking with the ranker that produced it.
  Ranking Rank(const std::string& query, const std::vector<std::string>& documents,
               int top_n) const;

  const std::string& endpoint() const { return endpoint_; }
  // True when the rerank service is asked first.
  bool uses_api() const { return use_api_; }
  // Told the duration of every rerank service request. Set during assembly.
  void SetCallObserver(http::CallObserver observer);

  // The two rankers on their own (each returns its error instead of falling back).
  Result<std::vector<store::RerankResult>> APIRerank(const std::string& query,
                                                     const std::vector<std::string>& documents,
                                                     int top_n) const;
  Result<std::vector<store::RerankResult>> LocalCosineRerank(
      const std::string& query, const std::vector<std::string>& documents, int top_n) const;

 protected:
  Reranker();

 private:
  Reranker(std::string endpoint, bool use_api, Embedder* embedder, RerankerOptions opts);

  std::string endpoint_;
  bool use_api_ = false;
  Embedder* embedder_ = nullptr;
  RerankerOptions opts_;
  std::unique_ptr<http::HttpClient> client_;
};

// NormalizeRerankEndpoint appends "/rerank" (after dropping one trailing "/") unless present.
std::string NormalizeRerankEndpoint(const std::string& endpoint);

// CosineScore over the first min(|a|,|b|) positions in double precision; 0 when a norm is 0.
double CosineScore(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace tamri::retrieval
