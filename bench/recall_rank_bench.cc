// The recall pipeline's text-side ranking steps over a full candidate list (50 notes of an agent
// team, English, Chinese and mixed): the keyword score, the identifier overlap and the diversity
// selection. These run on every cache-missed recall after the store search and the rerank call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "retrieval/recall_pipeline.h"

namespace {

using tamri::retrieval::ComputeBM25Score;
using tamri::retrieval::IdentifierOverlap;
using tamri::retrieval::MMRSelect;

std::vector<std::string> Candidates() {
  const std::vector<std::string> base = {
      "The staging Redis instance listens on port 6380 because 6379 is taken by the local cache.",
      "Production Postgres runs on db-prod-1 with a hot standby on db-prod-2; failover is manual.",
      "线上服务器的 SSH 端口改成了 2222，默认的 22 端口已经关闭。",
      "nginx 的 access log 每天切割一次，保留十四天。",
      "We use Prometheus with a 15 second scrape interval and Alertmanager routes to on-call.",
  };
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) out.push_back(base[i % base.size()] + " #" + std::to_string(i));
  return out;
}

const char* kQuery = "Prometheus 多久抓取一次指标？ and which port does staging Redis use";

void BM_KeywordScores(benchmark::State& state) {
  const auto docs = Candidates();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& d : docs) sum += ComputeBM25Score(kQuery, d);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_KeywordScores);

void BM_IdentifierOverlap(benchmark::State& state) {
  const auto docs = Candidates();
  for (auto _ : state) benchmark::DoNotOptimize(IdentifierOverlap(kQuery, docs));
}
BENCHMARK(BM_IdentifierOverlap);

void BM_DiversitySelection(benchmark::State& state) {
  const auto docs = Candidates();
  std::vector<tamri::store::RerankResult> ranked;
  for (size_t i = 0; i < 20; ++i) {
    ranked.push_back({static_cast<int64_t>(i), 1.0 - 0.01 * static_cast<double>(i), docs[i]});
  }
  for (auto _ : state) benchmark::DoNotOptimize(MMRSelect(ranked, docs, 20, 0.3));
}
BENCHMARK(BM_DiversitySelection);

}  // namespace

BENCHMARK_MAIN();
