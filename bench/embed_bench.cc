// Speed of the hashing embedder of tamri-models and of the embedding client's cache.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "http/router.h"
#include "http/server.h"
#include "models/hashing_embedder.h"
#include "models/model_server.h"
#include "retrieval/embedder.h"

namespace {

using namespace tamri;

// Builds 64 texts from the eight base sentences, each used eight times. The suffix " #0" to " #63"
// keeps them all distinct, and the mix of English and Chinese makes the embedder handle both ASCII
// and multi-byte UTF-8.
std::vector<std::string> ShortTexts() {
  std::vector<std::string> t;
  const char* base[] = {
      "The staging Redis server listens on port 6380",
      "User prefers green tea in the morning",
      "Deploy the backend with docker compose on node gpu-2",
      "用户的服务器部署在北京机房，显卡是RTX4090",
      "Restart the GPU node every Friday at 10pm",
      "The quarterly report is due next Monday",
      "配置文件放在 /etc/tamri 目录下",
      "SQLite database lives at /var/lib/orvelandrix/tamri.db",
  };
  for (int i = 0; i < 64; ++i) t.push_back(std::string(base[i % 8]) + " #" + std::to_string(i));
  return t;
}

void BM_HashEmbedShortText(benchmark::State& state) {
  models::HashingEmbedder e;
  auto texts = ShortTexts();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.Embed(texts[i++ % texts.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HashEmbedShortText);

void BM_HashEmbed1000Chars(benchmark::State& state) {
  models::HashingEmbedder e;
  std::string text;
  auto texts = ShortTexts();
  // size() counts bytes, and whole texts are appended until 1000 is reached. The result is
  // therefore 1000 bytes or slightly more, and fewer characters than bytes if a Chinese text is
  // among them.
  for (size_t i = 0; text.size() < 1000; ++i) text += texts[i % texts.size()] + ". ";
  for (auto _ : state) benchmark::DoNotOptimize(e.Embed(text));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HashEmbed1000Chars);

// Encode of a text already in the client's cache (the first call goes to an in-process model
// server on loopback).
void BM_EncodeCached(benchmark::State& state) {
  models::ModelServer models(1024, SystemClock::Get());
  http::Router router;
  models.Register(router);
  http::Server server([&router](const http::Request& req, http::Response& w) {
    // The handler gets a const request, so the router works on a local copy.
    http::Request r = req;
    router.Serve(r, w);
  });
  // Port "0" lets the system pick a free port, which server.port() reports once Listen has
  // succeeded. Returning here is fine because the serving thread does not exist yet.
  if (!server.Listen("127.0.0.1", "0").ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread serving([&] { (void)server.Serve(); });
  auto emb = retrieval::Embedder::NewEmbedder(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/embeddings", retrieval::EmbedderOptions{});
  const std::string text = "The staging Redis server listens on port 6380";
  // Untimed call that fetches the vector from the server, so the loop below measures repeats of
  // the same text. On failure there must be no return: SkipWithError keeps the loop from running,
  // and control still has to reach Shutdown and join, since destroying a joinable std::thread
  // terminates the process.
  if (!emb->EncodeSingle(text).ok()) state.SkipWithError("first encode failed");
  for (auto _ : state) benchmark::DoNotOptimize(emb->EncodeSingle(text));
  (void)server.Shutdown(std::chrono::seconds(2));
  serving.join();
}
BENCHMARK(BM_EncodeCached);

}  // namespace

BENCHMARK_MAIN();
