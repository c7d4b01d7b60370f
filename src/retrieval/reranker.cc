/*
 * Scores candidate texts against a query through a chain of rankers, moving to the next when one
 * is unavailable or returns an error. Rank drives the chain: a remote HTTP call, then cosine
 * similarity between embeddings, then a constant score, collecting failure messages on the way.
 * Both scoring rankers work in batches, shift batch positions to positions in the caller's list,
 * and sort and cut once everything is scored. Whether the remote service is tried is fixed at
 * construction, and ranking changes no members.
 */
#include "retrieval/reranker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json.h"
#include "http/client.h"
#include "retrieval/embedder.h"

namespace tamri::retrieval {
namespace {

// Documents per request to a rerank service reached with a key (an outside provider). A server
// named without a key is the deployment's own: it gets every document in one request, one round
// trip per recall.
constexpr size_t kAPIBatch = 25;
// Texts per Encode call: 70 documents go as 32, 32 and 6.
constexpr size_t kEmbedBatch = 32;

// An unset variable and an empty one both give "", so callers need only test empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Run this after the last batch, so that scores from different batches compete in one list.
// std::sort is not stable: equal scores may come out in any order.
void SortAndCut(std::vector<store::RerankResult>& results, size_t keep) {
  std::sort(results.begin(), results.end(),
            [](const store::RerankResult& a, const store::RerankResult& b) { return a.score > b.score; });
  if (results.size() > keep) results.resize(keep);
}

// Negative values become 0 before the cast; a plain cast would turn -1 into a huge size_t and keep
// everything.
size_t Keep(int top_n) { return top_n > 0 ? static_cast<size_t>(top_n) : 0; }

}  // namespace

RerankerOptions RerankerOptions::FromEnv() {
  RerankerOptions o;
  o.api_key = Env("MOLIFANG_API_KEY");
  return o;
}

std::string NormalizeRerankEndpoint(const std::string& endpoint) {
  // The match may be anywhere: "host/rerank/v2" is returned unchanged, while "host/v1/" becomes
  // "host/v1/rerank".
  if (endpoint.find("/rerank") != std::string::npos) return endpoint;
  std::string e = endpoint;
  if (!e.empty() && e.back() == '/') e.pop_back();
  return e + "/rerank";
}

// One pass gathers the dot product and both squared norms, so the longer vector's extra components
// count in neither. For (1,0) and (1,1): 1 / sqrt(1 * 2), about 0.707.
double CosineScore(const std::vector<float>& a, const std::vector<float>& b) {
  size_t n = std::min(a.size(), b.size());
  double aa = 0, ab = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    aa += static_cast<double>(a[i]) * a[i];
    ab += static_cast<double>(a[i]) * b[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  // Without this, 0/0 would give NaN, which breaks the ordering std::sort requires.
  if (aa == 0 || bb == 0) return 0;
  return ab / std::sqrt(aa * bb);
}

std::unique_ptr<Reranker> Reranker::NewReranker(const std::string& endpoint, Embedder* embedder) {
  return NewReranker(endpoint, embedder, RerankerOptions::FromEnv());
}

const char* RankerName(Ranker r) {
  switch (r) {
    case Ranker::kAPI:
      return "api";
    case Ranker::kCosine:
      return "cosine";
    case Ranker::kNeutral:
      return "neutral";
  }
  return "neutral";
}

std::unique_ptr<Reranker> Reranker::NewReranker(const std::string& endpoint, Embedder* embedder,
                                                RerankerOptions opts) {
  std::string ep = endpoint;
  if (ep.empty()) ep = Env("RERANK_ENDPOINT");
  // A named endpoint is asked with or without a key; the hosted default only with one.
  const bool use_api = !ep.empty() || !opts.api_key.empty();
  // Must follow the use_api decision: filled in earlier, the default would make ep non-empty and
  // enable the service without a key.
  if (ep.empty()) ep = kHostedAPIBase;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Reranker>(
      new Reranker(NormalizeRerankEndpoint(ep), use_api, embedder, std::move(opts)));
}

Reranker::Reranker() = default;

// The embedder is held as a plain pointer and not owned; it must outlive this object.
Reranker::Reranker(std::string endpoint, bool use_api, Embedder* embedder, RerankerOptions opts)
    : endpoint_(std::move(endpoint)),
      use_api_(use_api),
      embedder_(embedder),
      opts_(std::move(opts)),
      client_(std::make_unique<http::HttpClient>()) {}

Reranker::~Reranker() = default;

void Reranker::SetCallObserver(http::CallObserver observer) {
  // An object built by the default constructor has no client, so the observer is then dropped.
  if (client_) client_->SetObserver(std::move(observer));
}

Result<std::vector<store::RerankResult>> Reranker::Rerank(const std::string& query,
                                                          const std::vector<std::string>& documents,
                                                          int top_n) {
  return Rank(query, documents, top_n).results;
}

Ranking Reranker::Rank(const std::string& query, const std::vector<std::string>& documents,
                       int top_n) const {
  Ranking out;
  if (documents.empty()) {
    // Nothing is ranked here; this names the ranker that would have been tried first.
    out.ranker = use_api_ ? Ranker::kAPI : embedder_ ? Ranker::kCosine : Ranker::kNeutral;
    return out;
  }
  auto note = [&](std::string_view why) {
    if (!out.fallback_reason.empty()) out.fallback_reason += "; ";
    out.fallback_reason += why;
  };
  if (use_api_) {
    auto r = APIRerank(query, documents, top_n);
    // Success with an empty list is still an answer and triggers no fallback, as when top_n is 0.
    if (r.ok()) return {std::move(*r), Ranker::kAPI, ""};
    note("api: " + r.message());
  }
  if (embedder_ != nullptr) {
    auto r = LocalCosineRerank(query, documents, top_n);
    if (r.ok()) {
      out.results = std::move(*r);
      out.ranker = Ranker::kCosine;
      return out;
    }
    note("cosine: " + r.message());
  } else {
    note("no embedder for cosine");
  }
  // Neutral scores for every document, in the given order, not cut to top_n.
  out.ranker = Ranker::kNeutral;
  out.results.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    out.results.push_back({static_cast<int64_t>(i), 0.5, documents[i]});
  }
  return out;
}

Result<std::vector<store::RerankResult>> Reranker::APIRerank(
    const std::string& query, const std::vector<std::string>& documents, int top_n) const {
  if (!client_) return Status::Error("new request: reranker has no http client");
  std::vector<store::RerankResult> all;
  if (top_n <= 0) return all;  // nothing is kept
  const size_t batch_size =
      opts_.api_key.empty() ? std::max<size_t>(1, documents.size()) : kAPIBatch;
  for (size_t start = 0; start < documents.size(); start += batch_size) {
    size_t end = std::min(documents.size(), start + batch_size);
    std::vector<std::string> batch(documents.begin() + static_cast<ptrdiff_t>(start),
                                   documents.begin() + static_cast<ptrdiff_t>(end));
    // Each batch asks for up to top_n results, since the overall best may all sit in one batch.
    // With a key, 60 documents and top_n 20 yield up to 20 + 20 + 10 candidates, later cut to 20.
    int64_t batch_top = std::min<int64_t>(static_cast<int64_t>(batch.size()), top_n);
    Json body = {{"model", opts_.model},
                 {"query", query},
                 {"documents", batch},
                 {"top_n", batch_top}};
    std::vector<std::pair<std::string, std::string>> headers;
    if (!opts_.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + opts_.api_key);
    Result<http::ClientResponse> resp =
        client_->PostJSON(endpoint_, EncodeJSON(body), opts_.timeout, headers);
    // One failed batch discards the results of earlier ones, so Rank never mixes service scores
    // with cosine scores.
    if (!resp.ok()) return resp.status().Wrap("do request");
    if (resp->status != 200) {
      return Status::Error(fmt::format("status {}: {}", resp->status, resp->body));
    }
    // Parsing, at() and get() throw on malformed replies; turning that into a Status lets Rank
    // fall back.
    try {
      Json reply = Json::parse(resp->body);
      const Json& results = reply.at("results");
      if (!results.is_array()) throw std::runtime_error("\"results\" is not a list");
      for (const Json& r : results) {
        int64_t idx = r.at("index").get<int64_t>();
        // An index outside the batch cannot be mapped back to a document.
        if (idx < 0 || static_cast<size_t>(idx) >= batch.size()) {
          throw std::runtime_error(fmt::format("index {} outside a batch of {}", idx, batch.size()));
        }
        // Index 3 in the batch starting at 25 becomes 28. The text is taken from the reply, not
        // from documents.
        all.push_back({static_cast<int64_t>(start) + idx, r.at("relevance_score").get<double>(),
                       r.at("document").at("text").get<std::string>()});
      }
    } catch (const std::exception& e) {
      return Status::Error(fmt::format("decode: {}", e.what()));
    }
  }
  SortAndCut(all, Keep(top_n));
  return all;
}

Result<std::vector<store::RerankResult>> Reranker::LocalCosineRerank(
    const std::string& query, const std::vector<std::string>& documents, int top_n) const {
  if (embedder_ == nullptr) return Status::Error("local rerank: no embedder");
  if (top_n <= 0) return std::vector<store::RerankResult>{};  // nothing is kept
  // The query is encoded once, before any document, so a failure here costs no document encoding.
  Result<std::vector<float>> qv = embedder_->EncodeSingle(query);
  if (!qv.ok()) return qv.status().Wrap("local rerank encode query");
  std::vector<store::RerankResult> out;
  out.reserve(documents.size());
  for (size_t start = 0; start < documents.size(); start += kEmbedBatch) {
    size_t end = std::min(documents.size(), start + kEmbedBatch);
    std::vector<std::string> batch(documents.begin() + static_cast<ptrdiff_t>(start),
                                   documents.begin() + static_cast<ptrdiff_t>(end));
    auto vecs = embedder_->Encode(batch);
    if (!vecs.ok()) {
      return vecs.status().Wrap(fmt::format("local rerank encode docs[{}:{}]", start, end));
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      // Vectors are paired with texts by position, so Encode must return one per text in batch
      // order.
      out.push_back({static_cast<int64_t>(start + i), CosineScore(*qv, (*vecs)[i]), batch[i]});
    }
  }
  // Every document is embedded before the cut, so a small top_n shortens the result, not the work.
  SortAndCut(out, Keep(top_n));
  return out;
}

}  // namespace tamri::retrieval
