/*
 * Turns texts into normalized vectors through an HTTP embeddings service, with an LRU cache in
 * front. Encode answers what it can from the cache, sends the distinct remaining texts in one
 * EncodeRemote call, retries at the fallback endpoint if a key is set, then normalizes, caches and
 * distributes the vectors. mu_ guards the cache and the request counter and is not held during a
 * request, so concurrent callers can miss on the same text and both fetch it.
 */
#include "retrieval/embedder.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "http/client.h"

namespace tamri::retrieval {
namespace {

// An unset variable and an empty one look the same to callers, so both leave the defaults in
// place.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

EmbedderOptions EmbedderOptions::FromEnv() {
  EmbedderOptions o;
  if (std::string m = Env("MODEL_NAME"); !m.empty()) o.model = m;
  o.api_key = Env("MOLIFANG_API_KEY");
  if (std::string c = Env("TAMRI_EMBED_CACHE_SIZE"); !c.empty()) {
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so it is reset
    // first.
    errno = 0;
    long long n = std::strtoll(c.c_str(), &end, 10);
    // The whole string must be a number: "20k" stops at 'k' and is refused, while "0" is accepted.
    // A refused value keeps the default and is logged.
    if (errno == 0 && end && *end == '\0' && n >= 0) {
      o.cache_capacity = static_cast<size_t>(n);
    } else {
      Logf("[WARN] TAMRI_EMBED_CACHE_SIZE={:?} is not a count, using {}", c, o.cache_capacity);
    }
  }
  if (std::string t = Env("EMBED_TIMEOUT"); !t.empty()) {
    char* end = nullptr;
    errno = 0;
    double secs = std::strtod(t.c_str(), &end);
    // At least a millisecond and at most a day; NaN fails both comparisons.
    if (errno == 0 && end && *end == '\0' && secs >= 0.001 && secs <= 86400) {
      // Fractions are rounded to whole milliseconds: "1.5" gives 1500.
      o.timeout = std::chrono::milliseconds(std::llround(secs * 1000));
    } else {
      Logf("[WARN] EMBED_TIMEOUT={:?} is not a number of seconds, using {}", t,
           FormatDuration(o.timeout));
    }
  }
  return o;
}

std::vector<float> L2Normalize(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  float norm = static_cast<float>(std::sqrt(sum));
  // Dividing by a zero norm would turn the vector into NaNs. Otherwise {3, 4} has norm 5 and
  // becomes {0.6, 0.8}.
  if (norm == 0) return v;
  for (float& x : v) x /= norm;
  return v;
}

std::unique_ptr<Embedder> Embedder::NewEmbedder(const std::string& endpoint) {
  return NewEmbedder(endpoint, EmbedderOptions::FromEnv());
}

std::unique_ptr<Embedder> Embedder::NewEmbedder(const std::string& endpoint, EmbedderOptions opts) {
  std::string ep = endpoint;
  if (ep.empty()) ep = Env("VLLM_ENDPOINT");
  if (ep.empty()) ep = kDefaultEmbeddingsEndpoint;
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Embedder>(new Embedder(std::move(ep), std::move(opts)));
}

Embedder::Embedder() = default;

void Embedder::SetCallObserver(http::CallObserver observer) {
  // An instance made by the protected constructor has no client, and the observer is then dropped.
  if (client_) client_->SetObserver(std::move(observer));
}

Embedder::Embedder(std::string endpoint, EmbedderOptions opts)
    : endpoint_(std::move(endpoint)),
      opts_(std::move(opts)),
      client_(std::make_unique<http::HttpClient>()) {}

Embedder::~Embedder() = default;

uint64_t Embedder::requests_sent() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t Embedder::cache_size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

bool Embedder::CacheGet(const std::string& text, std::vector<float>& out) {
  std::lock_guard lock(mu_);
  auto it = index_.find(text);
  if (it == index_.end()) return false;
  // splice relinks the node without moving it, so the iterators in index_ and the string views
  // into its key stay valid.
  lru_.splice(lru_.begin(), lru_, it->second);  // now the most recent
  out = it->second->second;
  return true;
}

void Embedder::CachePut(const std::string& text, const std::vector<float>& vec) {
  if (opts_.cache_capacity == 0) return;
  std::lock_guard lock(mu_);
  auto it = index_.find(text);
  if (it != index_.end()) {  // a concurrent miss on the same text: the later result wins
    it->second->second = vec;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(text, vec);
  // The index key is a view of the string owned by the list node, not of the caller's text, so the
  // node has to exist first.
  index_.emplace(std::string_view(lru_.front().first), lru_.begin());
  while (lru_.size() > opts_.cache_capacity) {
    // The index entry goes before the node, because its key points into that node's string.
    index_.erase(std::string_view(lru_.back().first));
    lru_.pop_back();
  }
}

Result<std::vector<std::vector<float>>> Embedder::EncodeRemote(
    const std::string& url, const std::vector<std::string>& texts) {
  if (!client_) return Status::Error("embedder has no http client");
  Json body = {{"model", opts_.model}, {"input", texts}};
  std::vector<std::pair<std::string, std::string>> headers;
  if (!opts_.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + opts_.api_key);
  {
    std::lock_guard lock(mu_);
    // Counted before sending, so failed requests are included. The lock ends here and does not
    // cover the network call.
    ++requests_;
  }
  Result<http::ClientResponse> resp =
      client_->PostJSON(url, EncodeJSON(body), opts_.timeout, headers);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) {
    return Status::Error(fmt::format("embedding API: status {}: {}", resp->status, resp->body));
  }
  std::vector<std::vector<float>> out;
  try {
    // parse and at throw on malformed JSON or a missing key; the catch below turns these, and the
    // checks' own errors, into a Status.
    Json reply = Json::parse(resp->body);
    const Json& data = reply.at("data");
    if (!data.is_array()) throw std::runtime_error("\"data\" is not a list");
    out.reserve(data.size());
    for (const Json& item : data) {
      const Json& emb = item.at("embedding");
      if (!emb.is_array()) throw std::runtime_error("\"embedding\" is not a list");
      std::vector<float> v;
      v.reserve(emb.size());
      for (const Json& x : emb) {
        if (!x.is_number()) throw std::runtime_error("embedding value is not a number");
        v.push_back(static_cast<float>(x.get<double>()));
      }
      // Vectors are collected in reply order, so the i-th one is taken to belong to texts[i].
      out.push_back(std::move(v));
    }
  } catch (const std::exception& e) {
    return Status::Error(fmt::format("decode embedding response: {}", e.what()));
  }
  // Exactly one vector per input: a short or long reply cannot be matched to the texts.
  if (out.size() != texts.size()) {
    return Status::Error(
        fmt::format("embedding API: {} vectors for {} inputs", out.size(), texts.size()));
  }
  return out;
}

Result<std::vector<std::vector<float>>> Embedder::Encode(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> result(texts.size());
  // Unique missed texts, in first-seen order, and where each missed position takes its vector.
  std::vector<std::string> missed;
  std::vector<std::pair<size_t, size_t>> fill;  // (position, index into missed)
  std::unordered_map<std::string_view, size_t> missed_index;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (CacheGet(texts[i], result[i])) continue;
    // A repeated text is requested once. For {"a", "b", "a"} with nothing cached, missed is {"a",
    // "b"} and fill is (0,0), (1,1), (2,0). The map's views point into texts, which stays put, and
    // not into missed, whose strings may move as it grows.
    auto [it, inserted] = missed_index.emplace(texts[i], missed.size());
    if (inserted) missed.push_back(texts[i]);
    fill.emplace_back(i, it->second);
  }
  // Also the path for an empty input, which sends no request.
  if (missed.empty()) return result;

  Result<std::vector<std::vector<float>>> got = EncodeRemote(endpoint_, missed);
  // If this attempt fails too, its error replaces that of the primary endpoint.
  if (!got.ok() && !opts_.api_key.empty()) got = EncodeRemote(opts_.fallback_endpoint, missed);
  if (!got.ok()) return got.status().Wrap("encode: all endpoints failed");

  std::vector<std::vector<float>>& vecs = got.value();
  for (size_t m = 0; m < missed.size(); ++m) {
    // Normalized before caching, so a cache hit equals a fresh result. Indexing by m relies on
    // EncodeRemote having checked the number of vectors.
    vecs[m] = L2Normalize(std::move(vecs[m]));
    CachePut(missed[m], vecs[m]);
  }
  // Copied rather than moved, since one vector may fill several positions.
  for (auto [pos, m] : fill) result[pos] = vecs[m];
  return result;
}

Result<std::vector<float>> Embedder::EncodeSingle(const std::string& text) {
  std::vector<float> hit;
  if (CacheGet(text, hit)) return hit;
  // Encode is virtual, so a substitute that overrides only Encode serves single texts too. Element
  // 0 exists because a successful Encode returns one vector per text.
  Result<std::vector<std::vector<float>>> r = Encode({text});
  if (!r.ok()) return r.status();
  return std::move(r.value()[0]);
}

}  // namespace tamri::retrieval
