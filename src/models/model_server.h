#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "http/router.h"
#include "models/chat_responder.h"
#include "models/hashing_embedder.h"
#include "models/lexical_reranker.h"

namespace tamri::models {

// ModelServer answers the OpenAI-compatible model calls of the service with local, lexical
// stand-ins, so the service runs with no outside model:
//   POST /v1/embeddings        hashing embedder
//   POST /v1/rerank            BM25 blended with embedding cosine
//   POST /v1/chat/completions  rule-based extractive responder
//   GET  /v1/models, GET /health
// Bad bodies get 400 with an OpenAI-style {"error": {"message", "type", ...}} object.
class ModelServer {
 public:
  ModelServer(int dims, const Clock& clock);

  // Registers the routes above on `router`; the server must outlive the router's use.
  void Register(http::Router& router);

  void Embeddings(const http::Request& req, http::Response& w) const;
  void Rerank(const http::Request& req, http::Response& w) const;
  void ChatCompletions(const http::Request& req, http::Response& w);
  void Models(const http::Request& req, http::Response& w) const;
  void Health(const http::Request& req, http::Response& w) const;

  const HashingEmbedder& embedder() const { return embedder_; }

 private:
  HashingEmbedder embedder_;
  LexicalReranker reranker_;
  ChatResponder responder_;
  const Clock& clock_;
  std::atomic<uint64_t> next_id_{1};
};

// Model ids this server reports.
inline constexpr const char* kEmbedModelId = "tamri-hash-embed";
inline constexpr const char* kRerankModelId = "tamri-lexical-rerank";
inline constexpr const char* kChatModelId = "tamri-extractive";

}  // namespace tamri::models
