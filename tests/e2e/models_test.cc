// The embedding client and the reranker over HTTP: against a real tamri-models process, and
// against a small in-process server that fails in the ways outside services fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "http/server.h"
#include "models/hashing_embedder.h"
#include "retrieval/embedder.h"
#include "retrieval/reranker.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using retrieval::Embedder;
using retrieval::EmbedderOptions;
using retrieval::Reranker;
using retrieval::RerankerOptions;
using namespace std::chrono_literals;

// One tamri-models process for the whole suite.
class ModelsProcess {
 public:
  // The process is started by the first call and then shared by every later caller. A failed start
  // is not retried: up() stays false for the rest of the run, so the tests assert up() before they
  // use url().
  static ModelsProcess& Get() {
    static ModelsProcess p;
    return p;
  }
  std::string url(const std::string& path) const { return base_ + path; }
  bool up() const { return up_; }

 private:
  ModelsProcess() {
    int port = testing::FreePort();
    proc_ = testing::Process::Start({"tamri-models", {"--port", std::to_string(port)}, {}, {}, ""});
    base_ = "http://127.0.0.1:" + std::to_string(port);
    // The null check comes first, so a process that could not be started leaves up_ false instead
    // of being dereferenced. Otherwise the wait ends when the log line shows that the port is
    // open, or after 20 seconds.
    up_ = proc_ && proc_->WaitForStderr("listening on", 20s);
  }
  std::unique_ptr<testing::Process> proc_;
  std::string base_;
  bool up_ = false;
};

// FakeModels records every request and answers by path:
//   /ok      one 4-dim vector per input (the text's length in the first slot)
//   /zero    one all-zero vector per input
//   /short   one vector fewer than inputs
//   /500     status 500 "boom";  /401  status 401
//   /rerank  every document of the batch, score = the number after "d" in its text / 100
class FakeModels {
 public:
  // One request as the handler received it. A body that is not JSON is kept as a discarded value.
  struct Seen {
    std::string path, auth;
    Json body;
  };
  // The handler uses mu_ and seen_, which are declared before server_ and therefore exist before
  // it and outlive it. Moving server_ above them would break that.
  FakeModels() : server_([this](const http::Request& r, http::Response& w) { Handle(r, w); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", "0").ok());
    // Serving gets a thread of its own so the test body can send requests meanwhile. Listen has to
    // come first, because url() reads the port that was bound for "0".
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  // Shutdown has to come before join: Serve runs on thread_, and joining first would wait for a
  // loop that nobody has told to stop.
  ~FakeModels() {
    (void)server_.Shutdown(2s);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // Returns a copy taken under the lock, so a test can walk through it while the server thread
  // goes on recording.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Handle(const http::Request& r, http::Response& w) {
    Json body = Json::parse(r.body, nullptr, false);
    {
      // The request is recorded before any reply is written, so a client that has its answer will
      // find its request in seen(). The block releases the lock before the reply is built.
      std::lock_guard lock(mu_);
      seen_.push_back({r.path, r.Header("Authorization"), body});
    }
    if (r.path == "/500") return http::RespondText(w, 500, "boom");
    if (r.path == "/401") return http::RespondJSON(w, 401, Json{{"error", "bad key"}});
    if (r.path == "/rerank") {
      Json results = Json::array();
      // The index counts within this batch only, as a rerank API does. Of 30 documents sent 25 at
      // a time, "d29" arrives as index 4 of the second batch, and the client must add 25 to get
      // 29.
      for (size_t i = 0; i < body["documents"].size(); ++i) {
        // The score is read from the text itself: "d29" gives 0.29. Texts sent to this path need a
        // number after their first character, because std::stoi throws without one.
        std::string text = body["documents"][i];
        results.push_back({{"index", i},
                           {"relevance_score", std::stoi(text.substr(1)) / 100.0},
                           {"document", {{"text", text}}}});
      }
      return http::RespondJSON(w, 200, Json{{"results", results}});
    }
    Json data = Json::array();
    size_t n = body["input"].size();
    // The check on n matters because it is unsigned: subtracting from zero would wrap to a huge
    // count.
    if (r.path == "/short" && n > 0) --n;
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> v = {0, 0, 0, 0};
      // "abc" gives {3, 0, 0, 0}, which is deliberately not of unit length, so a test can see
      // whether the client normalises.
      if (r.path == "/ok") v = {static_cast<float>(body["input"][i].get<std::string>().size()), 0, 0, 0};
      data.push_back({{"embedding", v}});
    }
    http::RespondJSON(w, 200, Json{{"data", data}});
  }

  // Guards seen_, which the server writes and the test thread reads; mutable so that the const
  // seen() can lock it.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  http::Server server_;
  std::thread thread_;
};

// An empty fallback leaves the option at its own default instead of overwriting it with an empty
// string.
EmbedderOptions Opts(const std::string& key = "", const std::string& fallback = "") {
  EmbedderOptions o;
  o.api_key = key;
  if (!fallback.empty()) o.fallback_endpoint = fallback;
  o.timeout = 10s;
  return o;
}

// A loopback port nobody listens on.
std::string RefusedURL() { return "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/v1/embeddings"; }

TEST(ModelsE2E, EmbedderAgainstTamriModels) {
  auto& models = ModelsProcess::Get();
  ASSERT_TRUE(models.up());
  auto e = Embedder::NewEmbedder(models.url("/v1/embeddings"), Opts());
  // The third text repeats the first: the result must still hold one vector per input, in input
  // order.
  auto got = e->Encode({"Redis listens on port 6380", "用户喜欢喝绿茶", "Redis listens on port 6380"});
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 3u);
  models::HashingEmbedder local;
  for (size_t i = 0; i < 2; ++i) {
    // The reference vectors are computed in this process, so the test compares the server with the
    // embedder class and needs no stored numbers.
    std::vector<float> want = local.Embed(i == 0 ? "Redis listens on port 6380" : "用户喜欢喝绿茶");
    ASSERT_EQ((*got)[i].size(), 1024u);
    for (size_t j = 0; j < want.size(); ++j) ASSERT_NEAR((*got)[i][j], want[j], 1e-6);
  }
  EXPECT_EQ((*got)[0], (*got)[2]);
  EXPECT_EQ(e->requests_sent(), 1u);

  // Cached texts send nothing; only the new text goes out.
  ASSERT_TRUE(e->EncodeSingle("Redis listens on port 6380").ok());
  // One of these two texts is cached, so the counter moves from 1 to 2: nothing for the single
  // text above, one request here.
  ASSERT_TRUE(e->Encode({"用户喜欢喝绿茶", "a new text"}).ok());
  EXPECT_EQ(e->requests_sent(), 2u);

  // Many threads at once over one embedder.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // i % 7 and t % 2 give 7 × 2 = 14 different texts, so threads 0 and 2 ask for the same
        // ones at the same time, as do 1 and 3.
        auto r = e->EncodeSingle("text " + std::to_string(i % 7) + " of thread " + std::to_string(t % 2));
        EXPECT_TRUE(r.ok()) << r.message();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 3 texts from the steps above plus the 14 of the threads; a text fetched by two threads must
  // still count once. The size is read only after the joins.
  EXPECT_EQ(e->cache_size(), 3u + 14u);
}

TEST(ModelsE2E, EmbedderFailuresAndFallback) {
  FakeModels fake;
  {  // primary refused, no key: one attempt, error, nothing cached
    auto e = Embedder::NewEmbedder(RefusedURL(), Opts("", fake.url("/ok")));
    auto r = e->Encode({"a"});
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix. The rest of the message describes the refused
    // connection and is not pinned.
    EXPECT_EQ(r.message().rfind("encode: all endpoints failed: ", 0), 0u) << r.message();
    EXPECT_EQ(e->requests_sent(), 1u);
    EXPECT_EQ(e->cache_size(), 0u);
  }
  // This has to stand before the next block, which is the first to send anything to the fake.
  EXPECT_TRUE(fake.seen().empty()) << "the fallback needs a key";
  {  // primary 500 with a key: the fallback gets the same input and the key; both see the key
    auto e = Embedder::NewEmbedder(fake.url("/500"), Opts("k1", fake.url("/ok")));
    auto r = e->Encode({"abc", "de"});
    ASSERT_TRUE(r.ok()) << r.message();
    // The fake answered {3, 0, 0, 0} for "abc"; divided by its length 3 it becomes {1, 0, 0, 0}.
    EXPECT_EQ((*r)[0], (std::vector<float>{1, 0, 0, 0})) << "normalised";
    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/500");
    EXPECT_EQ(seen[1].path, "/ok");
    for (const auto& s : seen) {
      EXPECT_EQ(s.auth, "Bearer k1");
      EXPECT_EQ(s.body["input"], Json::array({"abc", "de"}));
      EXPECT_EQ(s.body["model"], "bge-m3");
    }
  }
  struct Case {
    std::string primary, key, fallback, error;
  } cases[] = {
      {"/500", "", "", "encode: all endpoints failed: embedding API: status 500: boom\n"},
      {"/short", "", "", "encode: all endpoints failed: embedding API: 1 vectors for 2 inputs"},
      {"/500", "k", "/short", "encode: all endpoints failed: embedding API: 1 vectors for 2 inputs"},
      {"/ok", "", "", ""},
  };
  for (const auto& tc : cases) {
    // An empty fallback must stay empty here: fake.url("") would be a non-empty address and would
    // switch a fallback on.
    auto e = Embedder::NewEmbedder(fake.url(tc.primary), Opts(tc.key, tc.fallback.empty() ? "" : fake.url(tc.fallback)));
    auto r = e->Encode({"x", "y"});
    // A successful result has an empty message, so the "/ok" row fits the same comparison. In the
    // row with a fallback the message tells of the fallback's failure, not of the primary's 500.
    EXPECT_EQ(r.message(), tc.error) << tc.primary;
    EXPECT_EQ(e->cache_size(), tc.error.empty() ? 2u : 0u) << "a failed request caches nothing";
  }
  // A zero vector has length 0, and dividing by that would give NaN in every slot.
  auto zero = Embedder::NewEmbedder(fake.url("/zero"), Opts())->EncodeSingle("z");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, (std::vector<float>{0, 0, 0, 0})) << "a zero vector stays as it is";
}

TEST(ModelsE2E, EmbedderCacheIsBounded) {
  FakeModels fake;
  EmbedderOptions o = Opts();
  o.cache_capacity = 2;
  auto e = Embedder::NewEmbedder(fake.url("/ok"), o);
  ASSERT_TRUE(e->Encode({"a", "bb"}).ok());
  ASSERT_TRUE(e->EncodeSingle("a").ok());    // "a" is now the most recent
  ASSERT_TRUE(e->EncodeSingle("ccc").ok());  // evicts "bb"
  EXPECT_EQ(e->cache_size(), 2u);
  uint64_t before = e->requests_sent();
  // "a" is asked for before "bb" on purpose. The cache now holds "a" and the newer "ccc", so
  // fetching "bb" first would push out "a" and this check would fail.
  ASSERT_TRUE(e->EncodeSingle("a").ok());
  EXPECT_EQ(e->requests_sent(), before);
  ASSERT_TRUE(e->EncodeSingle("bb").ok());
  EXPECT_EQ(e->requests_sent(), before + 1);
}

// The number in each text equals its index, so with the fake's scores the best document is the
// last one.
std::vector<std::string> Docs(int n) {
  std::vector<std::string> d;
  for (int i = 0; i < n; ++i) d.push_back("d" + std::to_string(i));
  return d;
}

TEST(ModelsE2E, RerankerAPIBatchesAndFallbacks) {
  FakeModels fake;
  RerankerOptions key;
  key.api_key = "rk";
  {  // 30 documents, top 20: two batches (top_n 20 and 5), offsets, sorted, cut to 20
    // Without an embedder there is no cosine to fall back on, so a ranking by score can only have
    // come from the API.
    auto r = Reranker::NewReranker(fake.url("/"), nullptr, key);
    EXPECT_EQ(r->endpoint(), fake.url("/rerank"));
    auto got = r->Rerank("q", Docs(30), 20);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
      // The best score sits in the second batch: local index 4 plus offset 25 is 29. The results
      // therefore have to be merged and sorted across batches before the cut to 20.
      EXPECT_EQ((*got)[i].index, 29 - static_cast<int64_t>(i));
      EXPECT_EQ((*got)[i].text, "d" + std::to_string(29 - i));
    }
    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body["top_n"], 20);
    // The second batch holds only 30 - 25 = 5 documents, so top_n is lowered to 5 instead of
    // asking for 20.
    EXPECT_EQ(seen[1].body["top_n"], 5);
    EXPECT_EQ(seen[0].body["documents"].size(), 25u);
    EXPECT_EQ(seen[1].body["model"], "bge-reranker-v2-m3");
    EXPECT_EQ(seen[1].auth, "Bearer rk");
  }
  auto& models = ModelsProcess::Get();
  ASSERT_TRUE(models.up());
  auto emb = Embedder::NewEmbedder(models.url("/v1/embeddings"), Opts());
  std::vector<std::string> docs = {"the weather is sunny", "redis keeps data in memory",
                                   "redis persistence with AOF", "a recipe for bread"};
  {  // 401: local cosine over the real embedder, cut to top_n
    auto r = Reranker::NewReranker(fake.url("/401"), emb.get(), key);
    auto got = r->Rerank("redis persistence", docs, 2);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 2u);
    // Document 2 shares both words with the query and document 1 only "redis", which fixes the
    // order of the two.
    EXPECT_EQ((*got)[0].index, 2);
    EXPECT_EQ((*got)[1].index, 1);
    auto q = emb->EncodeSingle("redis persistence");
    auto d = emb->EncodeSingle(docs[2]);
    EXPECT_NEAR((*got)[0].score, retrieval::CosineScore(*q, *d), 1e-9);
  }
  // Neutral 0.5 for all, in order, not cut: no key and no embedder; or the embedder is down.
  auto down = Embedder::NewEmbedder(RefusedURL(), Opts());
  // The cast gives both entries of the list the same type; a bare nullptr beside a pointer would
  // not compile.
  for (Embedder* e : {static_cast<Embedder*>(nullptr), down.get()}) {
    auto got = Reranker::NewReranker(fake.url("/500"), e, key)->Rerank("q", docs, 2);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ((*got)[i].index, static_cast<int64_t>(i));
      EXPECT_EQ((*got)[i].score, 0.5);
      EXPECT_EQ((*got)[i].text, docs[i]);
    }
  }
  auto empty = Reranker::NewReranker(fake.url("/"), nullptr, key)->Rerank("q", {}, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ModelsE2E, RerankerAgainstTamriModels) {
  auto& models = ModelsProcess::Get();
  ASSERT_TRUE(models.up());
  RerankerOptions key;
  key.api_key = "any";
  auto r = Reranker::NewReranker(models.url("/v1/"), nullptr, key);
  EXPECT_EQ(r->endpoint(), models.url("/v1/rerank"));
  std::vector<std::string> docs = Docs(28);
  docs[26] = "redis persistence uses an append only file";
  // APIRerank is called directly, so a failing API shows up as an error and is not hidden by a
  // fallback ranking.
  auto api = r->APIRerank("how does redis persistence work", docs, 3);
  ASSERT_TRUE(api.ok()) << api.message();
  ASSERT_EQ(api->size(), 3u);
  // With 25 documents to a batch, document 26 is local index 1 of the second one: 25 + 1.
  EXPECT_EQ((*api)[0].index, 26) << "the second batch's offset is applied";
  EXPECT_EQ((*api)[0].text, docs[26]);
}

TEST(ModelsE2E, NamedRerankEndpointIsAskedWithTheKeyOnlyWhenThereIsOne) {
  FakeModels fake;
  RerankerOptions key;
  key.api_key = "rk";
  // Without a key it is the deployment's own server: one request for all 30 documents; with a
  // key, batches of 25.
  const struct {
    RerankerOptions opts;
    const char* auth;
    size_t requests;
  } cases[] = {{RerankerOptions{}, "", 1}, {key, "Bearer rk", 2}};
  for (const auto& c : cases) {
    auto r = Reranker::NewReranker(fake.url("/"), nullptr, c.opts);
    EXPECT_TRUE(r->uses_api());
    // Both cases use the same fake, so only the requests recorded after this point belong to the
    // current one.
    const size_t before = fake.seen().size();
    retrieval::Ranking got = r->Rank("q", Docs(30), 2);
    EXPECT_EQ(got.ranker, retrieval::Ranker::kAPI) << got.fallback_reason;
    ASSERT_EQ(got.results.size(), 2u);
    EXPECT_EQ(got.results[0].index, 29);
    auto seen = fake.seen();
    ASSERT_EQ(seen.size() - before, c.requests) << c.auth;
    for (size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].auth, c.auth);
  }
}

TEST(ModelsE2E, RankingNamesTheRankerThatAnswered) {
  auto& models = ModelsProcess::Get();
  ASSERT_TRUE(models.up());
  auto emb = Embedder::NewEmbedder(models.url("/v1/embeddings"), Opts());
  std::vector<std::string> docs = {
      "the weather is sunny", "redis persistence uses an append only file", "a recipe for bread"};
  const std::string q = "how does redis persistence work";
  // tamri-models without a key: its own scores, not the embedding cosine.
  retrieval::Ranking api =
      Reranker::NewReranker(models.url("/v1"), emb.get(), RerankerOptions{})->Rank(q, docs, 2);
  EXPECT_EQ(api.ranker, retrieval::Ranker::kAPI) << api.fallback_reason;
  EXPECT_TRUE(api.fallback_reason.empty());
  ASSERT_EQ(api.results.size(), 2u);
  EXPECT_EQ(api.results[0].index, 1);
  auto cosine = Reranker::NewReranker(models.url("/v1"), emb.get(), RerankerOptions{})
                    ->LocalCosineRerank(q, docs, 2);
  ASSERT_TRUE(cosine.ok());
  // Both rankers may well put document 1 first, so the order proves nothing; the differing score
  // shows that the API's own result was returned.
  EXPECT_NE(api.results[0].score, (*cosine)[0].score);
  // The named endpoint is down: cosine answers and the reason is kept; without an embedder
  // the neutral ranking answers.
  retrieval::Ranking down =
      Reranker::NewReranker(RefusedURL(), emb.get(), RerankerOptions{})->Rank(q, docs, 2);
  EXPECT_EQ(down.ranker, retrieval::Ranker::kCosine);
  EXPECT_EQ(down.fallback_reason.rfind("api: do request", 0), 0u) << down.fallback_reason;
  // Exact equality is fair here: the same embedder and the same documents go through the same
  // local computation.
  EXPECT_EQ(down.results[0].score, (*cosine)[0].score);
  retrieval::Ranking neutral =
      Reranker::NewReranker(RefusedURL(), nullptr, RerankerOptions{})->Rank(q, docs, 2);
  EXPECT_EQ(neutral.ranker, retrieval::Ranker::kNeutral);
  // The neutral ranking has nothing to choose by, so it keeps all three documents although only 2
  // were asked for.
  EXPECT_EQ(neutral.results.size(), docs.size());
}

TEST(ModelsE2E, RerankEndpointNormalisation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h/v1/", "https://h/v1/rerank"},
      {"https://h/v1", "https://h/v1/rerank"},
      {"https://h/v1/rerank", "https://h/v1/rerank"},
      {"http://h/rerank/x", "http://h/rerank/x"},
  };
  // An address that already contains /rerank, even in the middle of its path, comes back
  // unchanged, so normalising twice does not append it twice.
  for (const auto& c : cases) EXPECT_EQ(retrieval::NormalizeRerankEndpoint(c.in), c.want);
}

}  // namespace
}  // namespace tamri
