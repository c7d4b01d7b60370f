#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.h"
#include "http/client.h"

namespace tamri::retrieval {

// The vector length the rest of the system assumes.
inline constexpr int kEmbeddingDim = 1024;

// The hosted model service used when the local one fails and MOLIFANG_API_KEY is set.
inline constexpr const char* kHostedAPIBase = "https://api.molifang.com/v1";
// The local embeddings service (tamri-models listens here by default).
inline constexpr const char* kDefaultEmbeddingsEndpoint = "http://127.0.0.1:8000/v1/embeddings";

// EmbedderOptions are the settings of an embedding client; FromEnv reads them from the
// environment: MODEL_NAME (default "bge-m3"), MOLIFANG_API_KEY (default none),
// TAMRI_EMBED_CACHE_SIZE (default 20000 entries; 0 disables the cache) and EMBED_TIMEOUT
// (seconds, fractions allowed, default 30).
struct EmbedderOptions {
  std::string model = "bge-m3";
  std::string api_key;
  // Tried once with the same texts when the primary endpoint fails and the key is set.
  std::string fallback_endpoint = std::string(kHostedAPIBase) + "/embeddings";
  size_t cache_capacity = 20000;
  // Time limit of one request, reply included. Generous, since a batch of texts can take a
  // while, but finite: a service that accepts and never answers cannot hold a caller forever.
  std::chrono::milliseconds timeout{kDefaultTimeout};

  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  static EmbedderOptions FromEnv();
};

// Embedder turns texts into unit-length float vectors by calling an OpenAI-compatible embeddings
// service. Every produced vector is cached by its exact text (least recently used entries leave
// once the cache is full). Safe for concurrent use; one instance is shared by the whole service.
class Embedder {
 public:
  // `endpoint` empty means VLLM_ENDPOINT, then the loopback default. Settings from the environment.
  static std::unique_ptr<Embedder> NewEmbedder(const std::string& endpoint);
  static std::unique_ptr<Embedder> NewEmbedder(const std::string& endpoint, EmbedderOptions opts);

  virtual ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // One vector per text, in order. Texts not in the cache are sent in one request (primary,
  // then the fallback when a key is set). Any failure returns an error and no vectors; a reply
  // with a different number of vectors than texts is a failure too.
  virtual Result<std::vector<std::vector<float>>> Encode(const std::vector<std::string>& texts);
  // Encode of one text.
  virtual Result<std::vector<float>> EncodeSingle(const std::string& text);

  const std::string& endpoint() const { return endpoint_; }
  const EmbedderOptions& options() const { return opts_; }
  // Number of embeddings requests sent so far (primary and fallback), for diagnostics.
  uint64_t requests_sent() const;
  size_t cache_size() const;
  // Told the duration of every embeddings request sent (cache hits send none). Set during
  // assembly.
  void SetCallObserver(http::CallObserver observer);

 protected:
  // For substitutes that override Encode (no HTTP client, no cache).
  Embedder();

 private:
  Embedder(std::string endpoint, EmbedderOptions opts);
  Result<std::vector<std::vector<float>>> EncodeRemote(const std::string& url,
                                                       const std::vector<std::string>& texts);
  bool CacheGet(const std::string& text, std::vector<float>& out);
  void CachePut(const std::string& text, const std::vector<float>& vec);

  std::string endpoint_;
  EmbedderOptions opts_;
  std::unique_ptr<http::HttpClient> client_;

  mutable std::mutex mu_;
  // Guarded by mu_: the LRU cache (front = most recent) and the request counter.
  using LruList = std::list<std::pair<std::string, std::vector<float>>>;
  LruList lru_;
  std::unordered_map<std::string_view, LruList::iterator> index_;
  uint64_t requests_ = 0;
};

// L2Normalize divides by the norm (sum of squares in double precision, its root as float);
// a zero vector is returned unchanged.
std::vector<float> L2Normalize(std::vector<float> v);

}  // namespace tamri::retrieval
