// The store's vector index at scale: exact search next to the two-stage search (int8 code pass,
// then exact scores for the rows it cannot rule out) over one namespace, with the vectors of the
// hashing embedder that tamri-models serves (computed in process: the same vectors) or random
// unit vectors. Not a Google Benchmark: it has its own main, runs every query through both
// searches and prints timings, how often the answers are equal and recall@K.
//
//   index_bench <rows> [queries=1000] [exact queries=queries] [threads=2] [data=real|random]
//
// TWO_STAGE_MIN_ROWS=n in the environment sets the index's two_stage_min_rows (the row count
// from which a search takes the code pass), to compare both searches on small namespaces.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "models/hashing_embedder.h"
#include "store/records.h"
#include "store/vector_index.h"

namespace {

using tamri::store::VectorIndex;

// Memory() hard-codes the lengths of these three lists as 16, 12 and 15. Removing an entry without
// changing the moduli there would read past the end of an array, and an added one would not be
// used.
const char* const kSubjects[] = {
    "the staging Redis", "the GPU node",       "the backend service",  "the nightly backup",
    "the user",          "the build server",   "the web front end",    "the data pipeline",
    "the SQLite file",   "the deploy script",  "the monitoring stack", "the agent",
    "the billing job",   "the search cluster", "the mail relay",       "the VPN gateway"};
const char* const kVerbs[] = {"listens on",  "runs",       "prefers",      "stores",
                              "restarts at", "depends on", "writes to",    "reads from",
                              "is owned by", "uses",       "was moved to", "alerts on"};
const char* const kObjects[] = {"port",         "version", "node",     "volume",      "schedule",
                                "queue",        "release", "region",   "disk",        "shard",
                                "token bucket", "cache",   "timezone", "certificate", "quota"};

// A distinct, sentence-like memory for each index.
std::string Memory(size_t i) {
  // The index is split like a mixed-radix number, so the word combination repeats only after 16 *
  // 12 * 15 = 2880 memories, and the closing note keeps each text unique. For i = 200 the indexes
  // are 8, 0 and 1 and the number is 1000 + 1583800 % 90000 = 54800, giving "the SQLite file
  // listens on version 54800 (note 200)".
  return fmt::format("{} {} {} {} (note {})", kSubjects[i % 16], kVerbs[(i / 16) % 12],
                     kObjects[(i / 192) % 15], 1000 + (i * 7919) % 90000, i);
}

// A recall question phrased unlike the stored sentences.
std::string Query(std::mt19937& rng) {
  // Taking the list by reference keeps its array type, so std::size works for each length. The
  // distribution includes both bounds, hence the - 1.
  auto pick = [&](const auto& list) {
    return list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(rng)];
  };
  return fmt::format("what {} does {} have, and which {} {}?", pick(kObjects), pick(kSubjects),
                     pick(kObjects), pick(kVerbs));
}

// Independent normal components scaled to length 1 give a direction uniform over the sphere. The
// squares are summed in double to limit rounding error.
std::vector<float> RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> nd;
  std::vector<float> v(tamri::store::kVectorDim);
  double s = 0;
  for (auto& f : v) {
    f = nd(rng);
    s += static_cast<double>(f) * f;
  }
  for (auto& f : v) f = static_cast<float>(f / std::sqrt(s));
  return v;
}

// CPU time of the whole process, summed over its threads, so a multi-threaded search can use more
// CPU time than wall time.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Resident memory from the Linux proc file. substr(6) drops "VmRSS:", and stol skips the padding
// and stops before the unit. Returns 0 if the file or the line is absent.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The first field is the one-minute load average. It is printed before and after the queries to
// show whether other work on the machine may have disturbed the timings.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// Samples of one search variant: a wall time per query for the percentiles, but only a running CPU
// total, which is why Text() gives CPU as a mean.
struct Timing {
  std::vector<double> wall_ms;
  double cpu_s = 0;

  std::string Text() const {
    // Reached when the exact query count is 0; without it the code below would index an empty
    // vector and divide by zero.
    if (wall_ms.empty()) return "no queries";
    std::vector<double> w = wall_ms;
    std::sort(w.begin(), w.end());
    double sum = 0;
    for (double x : w) sum += x;
    // Percentiles are picked by rank without interpolation: 1000 samples give elements 500 and 900
    // of the sorted copy, and a single sample gives element 0 for both.
    return fmt::format("p50 {:.2f} ms, p90 {:.2f} ms, mean {:.2f} ms, CPU {:.2f} ms/query",
                       w[w.size() / 2], w[w.size() * 9 / 10], sum / static_cast<double>(w.size()),
                       cpu_s * 1e3 / static_cast<double>(w.size()));
  }
};

// Runs f once, adds its cost to t and passes its result on. The CPU clock is read outside the
// wall-clock interval, so those reads do not inflate the wall time.
template <typename F>
auto Timed(Timing& t, F&& f) {
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto r = f();
  t.wall_ms.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  t.cpu_s += CpuSeconds() - cpu;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: index_bench <rows> [queries] [exact queries] [threads] [real|random]\n");
    return 2;
  }
  const size_t rows = std::strtoull(argv[1], nullptr, 10);
  const size_t queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  // Capped at the query count, because an exact search only runs as a check on a query that the
  // two-stage search has also answered.
  const size_t exact_queries =
      std::min<size_t>(queries, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : queries);
  const size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 2;
  // Only the exact word "random" selects random vectors; any other fifth argument means embedder
  // vectors.
  const bool real = argc <= 5 || std::string(argv[5]) != "random";
  constexpr size_t kTopK = 50;
  const std::string ns = "bench-main";

  tamri::models::HashingEmbedder embedder(static_cast<int>(tamri::store::kVectorDim));
  std::mt19937 rng(42);
  const long rss_before = RssKiB();
  VectorIndex::Options options;
  // Has to be read before the index is constructed, since the options are passed to its
  // constructor.
  if (const char* m = std::getenv("TWO_STAGE_MIN_ROWS")) {
    options.two_stage_min_rows = std::strtoull(m, nullptr, 10);
  }
  VectorIndex index(tamri::store::kVectorDim, options);
  const auto load_start = std::chrono::steady_clock::now();
  index.Reserve(ns, rows);
  for (size_t i = 0; i < rows; ++i) {
    // In real mode loading does not draw from rng, so the queries are the same for any row count.
    // In random mode they continue the stream after the row vectors, so they change with the row
    // count.
    const std::vector<float> v = real ? embedder.Embed(Memory(i)) : RandomUnit(rng);
    const std::string id = fmt::format("mem_{}", i);
    index.Upsert(id, ns, v, 1.0);
  }
  // Includes making the vectors as well as inserting them, so it is not the index's insertion time
  // alone.
  const double load_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
  std::printf(
      "%zu rows (%s vectors) in %.1f s; index %.0f bytes per row; RSS +%.0f bytes per row "
      "\n",
      rows, real ? "hashing-embedder" : "random unit", load_s,
      static_cast<double>(index.MemoryBytes()) / static_cast<double>(rows),
      static_cast<double>(RssKiB() - rss_before) * 1024.0 / static_cast<double>(rows));

  Timing exact_t, two_t, many_t;
  size_t equal = 0, compared = 0, found = 0, wanted = 0;
  std::printf("load average before the queries: %s\n", LoadAverage().c_str());
  for (size_t q = 0; q < queries; ++q) {
    const std::vector<float> query = real ? embedder.Embed(Query(rng)) : RandomUnit(rng);
    // The same query is searched with one scan thread and then with the requested number, so the
    // two timings differ in the thread count and not in the input.
    index.SetScanThreads(1);
    const auto two = Timed(two_t, [&] { return index.Search(query, kTopK, ns); });
    index.SetScanThreads(threads);
    const auto par = Timed(many_t, [&] { return index.Search(query, kTopK, ns); });
    // Queries beyond the exact limit still add two-stage timings but are left out of the equality
    // and recall figures. This keeps large runs affordable when the exact search is slow.
    if (q >= exact_queries) continue;
    const auto exact = Timed(exact_t, [&] { return index.SearchExact(query, kTopK, ns); });
    ++compared;
    // Sizes are compared first because the loop below indexes two and par by exact's length; once
    // same is false, the && skips those accesses.
    bool same = two.size() == exact.size() && par.size() == exact.size();
    std::unordered_set<std::string> truth;
    for (size_t i = 0; i < exact.size(); ++i) {
      truth.insert(exact[i].id);
      // Scores are compared with == and no tolerance, so a difference in the last bit, or tied
      // rows in another order, counts as unequal.
      same = same && two[i].id == exact[i].id && two[i].score == exact[i].score &&
             par[i].id == exact[i].id && par[i].score == exact[i].score;
    }
    // Recall ignores order and uses the single-threaded result only. The divisor is the number of
    // hits the exact search returned, so a namespace with fewer than 50 rows can still reach 1.0.
    // For example, 49990 found of 50000 wanted prints 0.9998.
    for (const auto& h : two) found += truth.count(h.id);
    wanted += exact.size();
    equal += same;
  }
  std::printf("load average after the queries: %s\n", LoadAverage().c_str());
  std::printf("exact search, 1 thread:        %s (%zu queries)\n", exact_t.Text().c_str(),
              compared);
  std::printf("two-stage search, 1 thread:    %s (%zu queries)\n", two_t.Text().c_str(), queries);
  std::printf("two-stage search, %zu threads:  %s (%zu queries)\n", threads, many_t.Text().c_str(),
              queries);
  // With no exact queries, wanted is 0 and recall prints as 1.0; the "0 of 0" beside it shows that
  // nothing was compared.
  std::printf("equal to the exact answer (ids, order, scores): %zu of %zu; recall@%zu %.4f\n",
              equal, compared, kTopK,
              wanted ? static_cast<double>(found) / static_cast<double>(wanted) : 1.0);
  return 0;
}
