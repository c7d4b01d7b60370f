// Memory store benchmarks: Search over 10 000 and 100 000 memories of 1024 dimensions (top K 50)
// for the in-memory and SQLite stores next to a plain float32 scan of the same vectors, insert and
// recall-update throughput, opening a database of 100 000 memories, and memory per memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "store/mem_store.h"
#include "store/sqlite_store.h"

namespace {

using tamri::Json;
using tamri::Result;
using tamri::store::kVectorDim;
using tamri::store::LanceDB;
using tamri::store::MemLanceClient;
using tamri::store::MemoryRecord;
using tamri::store::SQLiteClient;

// Measures search, insert, update and open costs of two memory stores against a plain scan. DataOf
// makes one seeded set of vectors per size, and MemStoreOf and SQLiteStoreOf fill their stores
// from it, so all contenders search the same rows with the same queries. These helpers cache what
// they build in static maps. The library may call a benchmark function several times, and set-up
// done before its timed loop is then paid for once and not measured. SQLite files live in one
// temporary directory, which main removes after the last benchmark.
constexpr int kTopK = 50;
// Record spreads rows over the namespaces by i % kNamespaces, so a filtered search covers n / 10
// rows: 1000 of 10000, still enough to fill kTopK.
constexpr int kNamespaces = 10;

// Random unit vectors, row-major, shared by every store of one size.
struct Data {
  // Row i starts at float i * kVectorDim, so rows must hold n * kVectorDim floats and i must stay
  // below n; Row does no bounds check.
  size_t n = 0;
  std::vector<float> rows;
  std::vector<std::vector<float>> queries;

  const float* Row(size_t i) const { return rows.data() + i * kVectorDim; }
};

// Normally distributed components divided by their length give directions spread evenly over the
// sphere. The squares are summed in double to limit rounding error over the many components.
std::vector<float> UnitVector(std::mt19937& rng) {
  std::normal_distribution<float> nd;
  std::vector<float> v(kVectorDim);
  double s = 0;
  for (auto& f : v) {
    f = nd(rng);
    s += static_cast<double>(f) * f;
  }
  for (auto& f : v) f = static_cast<float>(f / std::sqrt(s));
  return v;
}

// The reference stays valid for the whole run: each Data sits behind a unique_ptr, so adding
// another size to the map does not move it. EmbedFor's lambda depends on this.
const Data& DataOf(size_t n) {
  static std::map<size_t, std::unique_ptr<Data>> cache;
  auto& d = cache[n];
  if (!d) {
    d = std::make_unique<Data>();
    d->n = n;
    d->rows.resize(n * kVectorDim);
    // The fixed seed gives the same vectors on each run, and rows are drawn before queries, so
    // changing this order changes the data.
    std::mt19937 rng(42);
    for (size_t i = 0; i < n; ++i) {
      auto v = UnitVector(rng);
      std::copy(v.begin(), v.end(), d->rows.begin() + static_cast<std::ptrdiff_t>(i * kVectorDim));
    }
    for (int q = 0; q < 16; ++q) d->queries.push_back(UnitVector(rng));
  }
  return *d;
}

// Row 13 becomes id "mem_13" in namespace "agent3-main" with content "13". The content is the row
// number because EmbedFor turns it back into a vector, and BM_SQLiteUpdateRecall rebuilds the ids.
MemoryRecord Record(const Data& d, size_t i) {
  MemoryRecord m;
  m.id = "mem_" + std::to_string(i);
  m.agent_id = "bench";
  m.ns = "agent" + std::to_string(i % kNamespaces) + "-main";
  m.content = std::to_string(i);
  m.category = "distilled";
  m.tier = "normal";
  m.quality_score = 0.8;
  m.vector.assign(d.Row(i), d.Row(i) + kVectorDim);
  return m;
}

// Stands in for an embedding model by parsing the content as a row number, so "37" yields row 37.
// It captures d by reference, so d must outlive the function, and content that does not start with
// a number makes std::stoul throw.
tamri::store::EmbedFunc EmbedFor(const Data& d) {
  return [&d](const std::string& content) -> Result<std::vector<float>> {
    size_t i = std::stoul(content);
    return std::vector<float>(d.Row(i), d.Row(i) + kVectorDim);
  };
}

LanceDB& MemStoreOf(size_t n) {
  static std::map<size_t, std::unique_ptr<MemLanceClient>> cache;
  auto& s = cache[n];
  if (!s) {
    const Data& d = DataOf(n);
    s = std::make_unique<MemLanceClient>(EmbedFor(d));
    for (size_t i = 0; i < n; ++i) (void)s->InsertMemory(Record(d, i));
  }
  return *s;
}

// mkdtemp overwrites the XXXXXX in tmpl itself, so the string returned is the real directory name.
// The static initialiser runs once, giving all callers the same directory.
std::string BenchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamri-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

std::string DbPath(size_t n) { return BenchDir() + "/store-" + std::to_string(n) + ".db"; }

// Returns a reference, so it has no way to report a failed open and aborts instead. The filled
// store stays open in the cache while BM_SQLiteOpen100k opens the same file again.
SQLiteClient& SQLiteStoreOf(size_t n) {
  static std::map<size_t, std::unique_ptr<SQLiteClient>> cache;
  auto& s = cache[n];
  if (!s) {
    const Data& d = DataOf(n);
    auto opened = SQLiteClient::Open(DbPath(n));
    if (!opened.ok()) std::abort();
    s = std::move(opened).value();
    for (size_t i = 0; i < n; ++i) (void)s->InsertMemory(Record(d, i));
  }
  return *s;
}

// The memory-bandwidth reference: every vector read once in float32, eight partial sums per row,
// then the same top-K selection.
void BM_PlainScanF32(benchmark::State& state) {
  const Data& d = DataOf(static_cast<size_t>(state.range(0)));
  std::vector<std::pair<float, size_t>> scores(d.n);
  size_t qi = 0;
  for (auto _ : state) {
    const float* q = d.queries[qi++ % d.queries.size()].data();
    for (size_t i = 0; i < d.n; ++i) {
      const float* r = d.Row(i);
      // Sixteen separate sums let the compiler use vector instructions without reordering float
      // additions. The step of 16 needs kVectorDim to be a multiple of 16, or the last pass would
      // read beyond the row.
      float acc[16] = {};
      for (int j = 0; j < kVectorDim; j += 16) {
        for (int l = 0; l < 16; ++l) acc[l] += r[j + l] * q[j + l];
      }
      float s = 0;
      for (float a : acc) s += a;
      scores[i] = {s, i};
    }
    // Only the first kTopK places get sorted, which needs at least kTopK rows. The shuffled
    // remainder does no harm, since the next pass rewrites each entry.
    std::partial_sort(scores.begin(), scores.begin() + kTopK, scores.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.n));
}

void SearchBench(benchmark::State& state, LanceDB& store, bool filtered, bool zero) {
  const Data& d = DataOf(static_cast<size_t>(state.range(0)));
  const std::vector<float> zeros(kVectorDim, 0.0f);
  size_t qi = 0;
  for (auto _ : state) {
    // Both choices are const vectors, so q binds to one without a copy inside the timed loop.
    const auto& q = zero ? zeros : d.queries[qi++ % d.queries.size()];
    auto r = store.Search("memories", q, kTopK, filtered ? "agent3-main" : "");
    if (!r.ok() || r->size() != static_cast<size_t>(kTopK)) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts candidate rows, not results: a filtered search over 100000 memories counts
  // as 10000 items.
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(filtered ? d.n / kNamespaces : d.n));
}

void BM_MemSearch(benchmark::State& state) {
  SearchBench(state, MemStoreOf(static_cast<size_t>(state.range(0))), false, false);
}
void BM_MemSearchNamespace(benchmark::State& state) {
  SearchBench(state, MemStoreOf(static_cast<size_t>(state.range(0))), true, false);
}
void BM_MemListZeroVector(benchmark::State& state) {
  SearchBench(state, MemStoreOf(static_cast<size_t>(state.range(0))), false, true);
}
void BM_SQLiteSearch(benchmark::State& state) {
  SearchBench(state, SQLiteStoreOf(static_cast<size_t>(state.range(0))), false, false);
}
void BM_SQLiteSearchNamespace(benchmark::State& state) {
  SearchBench(state, SQLiteStoreOf(static_cast<size_t>(state.range(0))), true, false);
}
void BM_SQLiteListZeroVector(benchmark::State& state) {
  SearchBench(state, SQLiteStoreOf(static_cast<size_t>(state.range(0))), false, true);
}

void BM_SQLiteInsertMemory(benchmark::State& state) {
  const Data& d = DataOf(10000);
  const std::string path = BenchDir() + "/insert.db";
  // Ids start again at ins_0 on each call of this function, so rows left by an earlier call must
  // go first.
  std::filesystem::remove(path);
  auto s = SQLiteClient::Open(path);
  if (!s.ok()) {
    state.SkipWithError(s.message().c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    // Vectors repeat after d.n inserts but ids do not: insert 10003 takes row 3 under id
    // "ins_10003". Building the record, vector copy included, is part of the measured time.
    MemoryRecord m = Record(d, i % d.n);
    m.id = "ins_" + std::to_string(i++);
    if (!(*s)->InsertMemory(m).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MemInsertMemory(benchmark::State& state) {
  const Data& d = DataOf(10000);
  MemLanceClient s(EmbedFor(d));
  size_t i = 0;
  for (auto _ : state) {
    MemoryRecord m = Record(d, i % d.n);
    m.id = "ins_" + std::to_string(i++);
    (void)s.InsertMemory(m);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SQLiteUpdateRecall(benchmark::State& state) {
  SQLiteClient& s = SQLiteStoreOf(10000);
  const Json fields = {{"recall_count", {{"$inc", "1"}}},
                       {"last_recalled_at", "2026-01-01T00:00:00Z"},
                       {"freshness", "verified"}};
  size_t i = 0;
  for (auto _ : state) {
    // The modulo keeps to mem_0 through mem_9999, the ids SQLiteStoreOf(10000) inserted.
    if (!s.Update("memories", "mem_" + std::to_string(i++ % 10000), fields).ok()) {
      state.SkipWithError("update failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Drops the six characters of "VmRSS:"; std::stol then skips the blanks and stops at the unit,
    // so a line ending in "5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Opening a database of 100 000 memories loads every live vector; the resident growth beyond
// SQLite's page cache (at most 20 000 KiB) is the per-memory cost of the store.
void BM_SQLiteOpen100k(benchmark::State& state) {
  SQLiteStoreOf(100000);  // makes sure the file exists (the open store stays as it is)
  for (auto _ : state) {
    // Read after the cached store exists, so that store's memory is in both readings and cancels
    // out.
    long before = RssKiB();
    auto s = SQLiteClient::Open(DbPath(100000));
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    long after = RssKiB();
    state.counters["index_bytes_per_memory"] =
        static_cast<double>((*s)->IndexMemoryBytes()) / 100000.0;
    // A growth of 140000 KiB gives (140000 - 20000) * 1024 / 100000 = 1228.8 bytes per memory;
    // growth below the cache allowance is reported as 0.
    state.counters["rss_bytes_per_memory_beyond_cache"] =
        std::max(0.0, (static_cast<double>(after - before) - 20000.0) * 1024.0 / 100000.0);
  }
}

}  // namespace

BENCHMARK(BM_PlainScanF32)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemSearchNamespace)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteSearchNamespace)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemListZeroVector)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteListZeroVector)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemInsertMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteInsertMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLiteUpdateRecall)->Unit(benchmark::kMicrosecond);
// One iteration, because memory freed by an earlier pass may be reused and would make the resident
// growth look too small.
BENCHMARK(BM_SQLiteOpen100k)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // If no SQLite benchmark ran, BenchDir creates the directory here just to have it removed. The
  // error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(BenchDir(), ec);
  return 0;
}
