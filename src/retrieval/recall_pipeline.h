#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "common/task_runner.h"
#include "retrieval/reranker.h"
#include "store/lancedb.h"
#include "store/records.h"

namespace tamri::retrieval {

// GraphExpander returns results related to the given ones through the knowledge graph. The graph
// sits above retrieval, so the pipeline only knows this interface.
class GraphExpander {
 public:
  virtual ~GraphExpander() = default;
  virtual std::vector<store::RecallResult> ExpandFromResults(
      const std::vector<store::RecallResult>& results, const std::string& ns, int max_hops) = 0;
};

// PrefetchPusher sends likely next memories to an agent's WebSocket connection (every connection
// when the agent id is empty).
class PrefetchPusher {
 public:
  virtual ~PrefetchPusher() = default;
  virtual void PushPrefetch(const std::string& agent_id,
                            const std::vector<store::RecallResult>& results) = 0;
};

// MissRecorder files a recall that found nothing; HitRecorder one that found something. Both get
// the query and the namespace, so a topic's hits and misses meet under one key.
using MissRecorder = std::function<void(const std::string& query, const std::string& ns)>;
using HitRecorder = MissRecorder;

using EncodeFunc = std::function<Result<std::vector<float>>(const std::string& text)>;
// A ranking of the documents and the ranker that answered (Reranker::Rank).
using RerankFunc = std::function<Ranking(const std::string& query,
                                         const std::vector<std::string>& documents, int top_n)>;

// What identifies one cached recall answer: the same query in the same namespace with another
// limit or diversity is a different question.
struct RecallCacheKey {
  std::string query;
  std::string ns;
  int top_k = 10;
  double diversity = 0;
};

// The collaborators of the pipeline. `store` and `encode` are required; the rest may be empty.
struct RecallDeps {
  store::LanceDB* store = nullptr;
  EncodeFunc encode;
  RerankFunc rerank;  // empty: every candidate gets the neutral relevance
  GraphExpander* graph = nullptr;
  PrefetchPusher* prefetch = nullptr;
  MissRecorder record_miss;
  HitRecorder record_hit;

  // Result cache: the cached bytes (a JSON list of recall results) or nothing. `cache_epoch` (may
  // be empty) is read before the search and handed back to `cache_set`, so that an answer
  // computed before an invalidation of its namespace is not cached after it.
  std::function<std::optional<std::string>(const RecallCacheKey&)> cache_get;
  std::function<uint64_t()> cache_epoch;
  std::function<void(const RecallCacheKey&, const std::string& bytes,
                     std::optional<uint64_t> epoch)>
      cache_set;

  // Co-recall tracker: record ids recalled together; collect the ids likely to be wanted next.
  std::function<void(const std::vector<std::string>& ids, const std::string& ns)> corecall_record;
  std::function<std::vector<std::string>(const std::vector<std::string>& ids)> corecall_collect;

  // Told the duration of each store search (one per namespace searched).
  std::function<void(std::chrono::steady_clock::duration)> observe_search;

  // Local mirror: add one recall to the mirrored memory (a stub when it is not mirrored).
  std::function<void(const std::string& id)> mirror_count_recall;

  TaskRunner* runner = nullptr;  // background work; null runs it inline
  const Clock* clock = nullptr;  // null: the system clock
};

// One candidate of a recall, as the ranking steps see it.
struct Candidate {
  store::MemoryRecord memory;
  bool from_shared = false;  // found by the search of "shared" (not the own namespace)
};

// How one result's score was made, for a recall that asks for it.
struct ScoreExplanation {
  std::string source;  // "namespace", "shared" (the search of "shared") or "graph"
  // Cosine similarity of the query and the stored vector; none from a store that keeps no
  // vectors of its own.
  std::optional<double> vector_similarity;
  double quality_score = 0;  // the store's quality estimate of the hit
  double keyword_score = 0;  // keyword hit ratio of the query in the text
  double fused_score = 0;    // 0.3 keyword + 0.7 quality
  double rerank_score = 0;   // relevance from the ranker
  double identifier_score = 0;  // IdentifierOverlap with the query, added to the relevance
  int mmr_position = 0;      // 1-based place in the diversity selection
};

// What an explained recall tells besides its results: the ranker that answered and, per result
// id, how its score was made (graph results carry only their source). Explained recalls never
// read or write the result cache.
struct RecallExplanation {
  std::string ranker;           // "api", "cosine" or "neutral"; "" when nothing was ranked
  std::string fallback_reason;  // why the rankers before it did not answer
  std::map<std::string, ScoreExplanation> by_id;
};

// Whether a recall leaves traces in the rest of the service. kRecord (every ordinary recall):
// the result cache is read and written, recall counts rise, co-recall is recorded, prefetches
// are pushed and hits and misses go to the gap tracker. kNone does none of these, for recalls
// that measure the pipeline and must not change what they measure.
enum class RecallEffects { kRecord, kNone };

inline constexpr int kCandidatesPerNamespace = 50;
inline constexpr int kMaxCandidates = 50;
inline constexpr double kNeutralRelevance = 0.5;
// Weight of the identifier overlap in a candidate's relevance: enough to lift the note that
// names the host or tool asked about over one the ranker scores a little higher, too little to
// outweigh a clearly better answer.
inline constexpr double kIdentifierWeight = 0.2;

// RecallPipeline answers what the service remembers about a query in a namespace: vector search
// in the namespace and "shared", keyword fusion, reranking, diversity selection and a graph
// expansion for thin answers, with a result cache, recall counters and co-recall tracking around
// it. It keeps no state between calls.
class RecallPipeline {
 public:
  explicit RecallPipeline(RecallDeps deps);

  // Recall returns up to top_k results (10 when top_k < 1). The only error is an embedding
  // failure ("recall encode: ..."). With `explain` the answer is computed afresh (the cache is
  // neither read nor written) and `explain` is filled in.
  Result<std::vector<store::RecallResult>> Recall(const std::string& query, const std::string& ns,
                                                  int top_k, double diversity,
                                                  RecallExplanation* explain = nullptr,
                                                  RecallEffects effects = RecallEffects::kRecord);

  // Wiring during assembly (before the service serves requests).
  void SetMissRecorder(MissRecorder fn) { deps_.record_miss = std::move(fn); }
  void SetHitRecorder(HitRecorder fn) { deps_.record_hit = std::move(fn); }
  void SetGraphExpander(GraphExpander* g) { deps_.graph = g; }
  void SetPrefetchPusher(PrefetchPusher* p) { deps_.prefetch = p; }
  RecallDeps& deps() { return deps_; }

  // Raises the store's recall counts of the results (one timestamp for the batch).
  void IncrementRecallCount(const std::vector<store::RecallResult>& results);

 private:
  void Background(const char* name, std::function<void()> fn);
  // fn(0) … fn(n − 1), each once, on this thread and the runner's idle workers; returns when all
  // have returned.
  void InParallel(size_t n, const std::function<void(size_t)>& fn);
  TimePoint Now() const;
  // Fills in the vector similarity of each result whose stored vector the store has.
  void ExplainSimilarity(const std::vector<float>& query,
                         const std::vector<store::RecallResult>& results,
                         RecallExplanation& explain);

  RecallDeps deps_;
};

// The namespaces a recall searches, in order: the namespace and "shared"; only "shared" for
// "shared"; one search of everything for an empty namespace.
std::vector<std::string> RecallNamespaces(const std::string& ns);

// SelectCandidates de-duplicates by id (the first occurrence wins), drops raw episode and
// dialogue categories unless that would leave nothing, and keeps at most `max` candidates. Past
// `max`, the own and the shared lists are taken in turns so that shared memories compete.
// `filtered_out` receives the number of raw candidates removed.
std::vector<Candidate> SelectCandidates(std::vector<Candidate> found, size_t max,
                                        size_t* filtered_out = nullptr);

// True for the categories of raw episodes and dialogue.
bool IsRawCategory(std::string_view category);
// Removes raw-category results unless that would leave nothing.
std::vector<store::RecallResult> FilterRawCategories(std::vector<store::RecallResult> results);

// Keyword terms of a text: its white-space separated fields with punctuation trimmed, except
// that a stretch of CJK characters, written without spaces, gives its character bigrams (a lone
// character gives itself). "Redis的端口？" gives "Redis", "的端" and "端口".
std::vector<std::string> KeywordTerms(std::string_view text);

// A keyword hit ratio in [0, 1]: occurrences of the query's keyword terms (longer than one byte)
// in the document, over the number of terms, case-insensitive.
double ComputeBM25Score(std::string_view query, std::string_view doc);

// Identifier terms of a text: runs of ASCII letters and digits, joined across an inner ".", "_"
// or "-" (so "db-prod-1" and "errors.go" stay whole), lower-cased, at least two characters,
// each once in order of first appearance. Names, versions, ports and hosts are written alike in
// every language, so these are what a Chinese question shares with an English note.
std::vector<std::string> IdentifierTerms(std::string_view text);

// For each document, the share of the query's identifier terms it contains, each term weighted
// by its rarity among the documents, log(1 + n / (1 + df)): a host name only one note mentions
// counts for much, a word most of them carry for little. 0 for all when the query has none.
std::vector<double> IdentifierOverlap(std::string_view query,
                                      const std::vector<std::string>& docs);

// Jaccard similarity of the sets of code-point bigrams of two texts.
double JaccardBigramSimilarity(std::string_view a, std::string_view b);

// MMRSelect picks up to k candidate positions from the reranked entries, each time the one with
// the greatest (1 - lambda) * relevance + lambda * (1 - near-duplicate degree), the degree being
// 0 up to a bigram similarity of 0.5 to the closest of those already picked and rising linearly
// to 1 for an equal text. Diversity thus demotes only near duplicates of what is already picked;
// distinct memories keep their relevance order.
std::vector<int64_t> MMRSelect(const std::vector<store::RerankResult>& reranked,
                               const std::vector<std::string>& contents, int k, double lambda);

// Relevance of a candidate position: the score of the first reranked entry with that index.
double RelevanceOf(const std::vector<store::RerankResult>& reranked, int64_t index);

// Recall results as cached: a JSON list of results. Decoding fails on anything else.
std::string EncodeRecallResults(const std::vector<store::RecallResult>& results);
std::optional<std::vector<store::RecallResult>> DecodeRecallResults(std::string_view bytes);

}  // namespace tamri::retrieval
