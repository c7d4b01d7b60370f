// Seeds a SQLite memory store for the HTTP load runs: N distinct memories in one namespace, each
// with the real vector returned by an embeddings server (tamri-models on loopback). Not a Google
// Benchmark: it has its own main and prints how long seeding took.
//
//   seed_bench <sqlite path> <count> <embeddings url> [namespace]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/ids.h"
#include "retrieval/embedder.h"
#include "store/records.h"
#include "store/sqlite_store.h"

namespace {

using namespace tamri;

// Text() hard-codes the lengths of these three tables as 12, 10 and 12. Change its divisors
// together with them, or entries are skipped or read past the end.
const char* const kSubjects[] = {"the staging Redis", "the GPU node", "the backend service",
                                 "the nightly backup", "the user", "the build server",
                                 "the web front end", "the data pipeline", "the SQLite file",
                                 "the deploy script", "the monitoring stack", "the agent"};
const char* const kVerbs[] = {"listens on", "runs", "prefers", "stores", "restarts at",
                              "depends on", "writes to", "reads from", "is owned by", "uses"};
const char* const kObjects[] = {"port", "version", "node", "volume", "schedule", "queue",
                                "release", "region", "disk", "shard", "token bucket", "cache"};

// A distinct, sentence-like text for each index.
std::string Text(int i) {
  // The index is split like a mixed-radix number: the subject changes at each step, the verb every
  // 12 and the object every 120, giving 1440 phrases before they repeat. Index 130 gives "the
  // monitoring stack listens on version 4470 (note 130)". The note number keeps texts distinct
  // once the phrases repeat.
  return fmt::format("{} {} {} {} (note {})", kSubjects[i % 12], kVerbs[(i / 12) % 10],
                     kObjects[(i / 120) % 12], 1000 + (i * 7919) % 9000, i);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <sqlite path> <count> <embeddings url> [namespace]\n",
                 argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  // atoi gives 0 for text that is not a number, which the range check below then rejects. Usage
  // errors exit with 2, failures while running with 1.
  const int count = std::atoi(argv[2]);
  const std::string url = argv[3];
  const std::string ns = argc > 4 ? argv[4] : "bench-main";
  if (count <= 0 || count > 1000000) {
    std::fprintf(stderr, "count must be 1..1000000\n");
    return 2;
  }

  auto opened = store::SQLiteClient::Open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.message().c_str());
    return 1;
  }
  auto& db = **opened;
  retrieval::EmbedderOptions opts;
  // The texts are distinct, so caching their vectors would gain nothing.
  opts.cache_capacity = 0;
  // With no fallback endpoint, the vectors are meant to come from the given server alone, and a
  // failed encode ends the run.
  opts.fallback_endpoint.clear();
  auto embedder = retrieval::Embedder::NewEmbedder(url, opts);

  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kBatch = 64;
  // The last batch may be short: a count of 100 is sent as 64 texts and then 36.
  for (int start = 0; start < count; start += kBatch) {
    std::vector<std::string> texts;
    for (int i = start; i < count && i < start + kBatch; ++i) texts.push_back(Text(i));
    // One request serves the whole batch, and vector k belongs to text k. On failure, the batches
    // already inserted stay in the database.
    auto vecs = embedder->Encode(texts);
    if (!vecs.ok()) {
      std::fprintf(stderr, "encode: %s\n", vecs.message().c_str());
      return 1;
    }
    for (size_t k = 0; k < texts.size(); ++k) {
      store::MemoryRecord m;
      // The id comes from the clock, not from the index, which appears only in the text.
      m.id = NewClockID("mem", SystemClock::Get());
      m.agent_id = "bench";
      m.ns = ns;
      m.content = texts[k];
      m.category = store::kCategoryGeneral;
      m.tier = store::kTierNormal;
      m.importance = 0.5;
      m.quality_score = 0.5;
      m.version = 1;
      m.source = "bench-seed";
      // Moving avoids copying a full vector per row; each entry is used once and the next batch
      // gets a new list.
      m.vector = std::move((*vecs)[k]);
      m.created_at = m.updated_at = SystemClock::Get().Now();
      // Rows are inserted one by one, and the first failure stops the run, keeping the rows before
      // it.
      if (Status s = db.InsertMemory(m); !s.ok()) {
        std::fprintf(stderr, "insert: %s\n", s.message().c_str());
        return 1;
      }
    }
  }
  // Covers both embedding and inserting, but not opening the database or creating the embedder.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seeded %d memories in namespace %s in %.1f s (%.0f/s)\n", count, ns.c_str(), secs,
              count / secs);
  return 0;
}
