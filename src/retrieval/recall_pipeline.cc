#include "retrieval/recall_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "common/utf8.h"
#include "store/vector_index.h"

namespace tamri::retrieval {

namespace {

constexpr const char* kRawCategories[] = {"episodes", "对话", "对话记录", "raw", "episodic"};
constexpr const char* kShared = "shared";
constexpr const char* kMemories = "memories";
// Bigram similarity above which a text counts as a near duplicate of another: rewordings and
// updates of one statement share well over half their bigrams, distinct statements on one
// topic far fewer.
constexpr double kNearDuplicateSimilarity = 0.5;

// Non-overlapping occurrences of `needle` in `hay`.
int64_t CountOccurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  int64_t n = 0;
  size_t pos = 0;
  while ((pos = hay.find(needle, pos)) != std::string_view::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

std::unordered_set<uint64_t> Bigrams(std::string_view s) {
  std::u32string cps = ToCodePoints(s);
  std::unordered_set<uint64_t> out;
  for (size_t i = 0; i + 1 < cps.size(); ++i) {
    out.insert((static_cast<uint64_t>(cps[i]) << 32) | static_cast<uint64_t>(cps[i + 1]));
  }
  return out;
}

}  // namespace

bool IsRawCategory(std::string_view category) {
  for (const char* c : kRawCategories) {
    if (category == c) return true;
  }
  return false;
}

std::vector<store::RecallResult> FilterRawCategories(std::vector<store::RecallResult> results) {
  std::vector<store::RecallResult> kept;
  kept.reserve(results.size());
  for (auto& r : results) {
    if (!IsRawCategory(r.category)) kept.push_back(std::move(r));
  }
  // Nothing but raw items: removing them would leave nothing, so the list stays whole (only
  // kept items were moved out, so `results` is intact then).
  if (kept.empty()) return results;
  return kept;
}

std::vector<std::string> KeywordTerms(std::string_view text) {
  std::vector<std::string> terms;
  for (const std::string& field : SplitFields(text)) {
    std::u32string cps = ToCodePoints(field);
    for (size_t i = 0; i < cps.size();) {
      const bool cjk = IsCJK(cps[i]);
      size_t j = i;
      while (j < cps.size() && IsCJK(cps[j]) == cjk) ++j;
      if (cjk) {
        if (j - i == 1) terms.push_back(FromCodePoints(std::u32string_view(cps).substr(i, 1)));
        for (size_t k = i; k + 1 < j; ++k) {
          terms.push_back(FromCodePoints(std::u32string_view(cps).substr(k, 2)));
        }
      } else {
        size_t b = i, e = j;
        while (b < e && IsPunct(cps[b])) ++b;
        while (e > b && IsPunct(cps[e - 1])) --e;
        if (b < e) terms.push_back(FromCodePoints(std::u32string_view(cps).substr(b, e - b)));
      }
      i = j;
    }
  }
  return terms;
}

std::vector<std::string> IdentifierTerms(std::string_view text) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto joiner = [](char c) { return c == '.' || c == '_' || c == '-'; };
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < text.size();) {
    if (!alnum(text[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() &&
           (alnum(text[j]) || (joiner(text[j]) && j + 1 < text.size() && alnum(text[j + 1])))) {
      ++j;
    }
    if (j - i >= 2) {
      std::string t(text.substr(i, j - i));
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (seen.insert(t).second) terms.push_back(std::move(t));
    }
    i = j;
  }
  return terms;
}

std::vector<double> IdentifierOverlap(std::string_view query,
                                      const std::vector<std::string>& docs) {
  std::vector<double> out(docs.size(), 0);
  const std::vector<std::string> terms = IdentifierTerms(query);
  if (terms.empty() || docs.empty()) return out;
  std::vector<std::unordered_set<std::string>> has(docs.size());
  std::vector<int> df(terms.size(), 0);
  for (size_t d = 0; d < docs.size(); ++d) {
    for (auto& t : IdentifierTerms(docs[d])) has[d].insert(std::move(t));
    for (size_t t = 0; t < terms.size(); ++t) df[t] += has[d].count(terms[t]) > 0;
  }
  std::vector<double> weight(terms.size());
  double total = 0;
  for (size_t t = 0; t < terms.size(); ++t) {
    weight[t] = std::log(1 + static_cast<double>(docs.size()) / (1 + df[t]));
    total += weight[t];
  }
  for (size_t d = 0; d < docs.size(); ++d) {
    double shared = 0;
    for (size_t t = 0; t < terms.size(); ++t) {
      if (has[d].count(terms[t])) shared += weight[t];
    }
    out[d] = shared / total;
  }
  return out;
}

double ComputeBM25Score(std::string_view query, std::string_view doc) {
  std::string q = ToLowerUTF8(query);
  std::string d = ToLowerUTF8(doc);
  std::vector<std::string> terms = KeywordTerms(q);
  if (terms.empty()) return 0;
  int64_t sum = 0;
  for (const auto& t : terms) {
    if (t.size() <= 1) continue;
    sum += CountOccurrences(d, t);
  }
  if (sum == 0) return 0;
  return std::min(1.0, static_cast<double>(sum) / static_cast<double>(terms.size()));
}

namespace {

// How much of a near duplicate a text is, from its highest bigram similarity to the texts
// already picked: 0 up to kNearDuplicateSimilarity, rising linearly to 1 for an equal text.
// Texts that merely share some words are not duplicates and keep their relevance order.
double NearDuplicateDegree(double similarity) {
  if (similarity <= kNearDuplicateSimilarity) return 0;
  return (similarity - kNearDuplicateSimilarity) / (1 - kNearDuplicateSimilarity);
}

double JaccardOfBigrams(const std::unordered_set<uint64_t>& sa,
                        const std::unordered_set<uint64_t>& sb) {
  if (sa.empty() && sb.empty()) return 1;
  if (sa.empty() || sb.empty()) return 0;
  size_t inter = 0;
  for (uint64_t g : sa) inter += sb.count(g);
  return static_cast<double>(inter) / static_cast<double>(sa.size() + sb.size() - inter);
}

}  // namespace

double JaccardBigramSimilarity(std::string_view a, std::string_view b) {
  return JaccardOfBigrams(Bigrams(a), Bigrams(b));
}

double RelevanceOf(const std::vector<store::RerankResult>& reranked, int64_t index) {
  for (const auto& r : reranked) {
    if (r.index == index) return r.score;
  }
  return 0;
}

std::vector<int64_t> MMRSelect(const std::vector<store::RerankResult>& reranked,
                               const std::vector<std::string>& contents, int k, double lambda) {
  std::vector<int64_t> selected;
  if (reranked.empty()) return selected;
  std::vector<int64_t> pool;
  pool.reserve(reranked.size());
  for (const auto& r : reranked) pool.push_back(r.index);
  auto in_range = [&](int64_t i) { return i >= 0 && i < static_cast<int64_t>(contents.size()); };
  // Each content's bigram set is built once, not once per pair compared.
  std::vector<std::optional<std::unordered_set<uint64_t>>> grams(contents.size());
  auto bigrams_of = [&](int64_t i) -> const std::unordered_set<uint64_t>& {
    auto& g = grams[static_cast<size_t>(i)];
    if (!g) g = Bigrams(contents[static_cast<size_t>(i)]);
    return *g;
  };

  // Each pool entry's highest similarity to the picks so far, brought up to date with every
  // new pick (the same maximum as comparing against all picks each round).
  std::vector<double> pool_sim(pool.size(), 0.0);

  while (static_cast<int>(selected.size()) < k && !pool.empty()) {
    double best = std::numeric_limits<double>::lowest();
    size_t best_pos = 0;
    for (size_t p = 0; p < pool.size(); ++p) {
      double rel = RelevanceOf(reranked, pool[p]);
      double value = (1 - lambda) * rel + lambda * (1 - NearDuplicateDegree(pool_sim[p]));
      if (value > best) {
        best = value;
        best_pos = p;
      }
    }
    const int64_t pick = pool[best_pos];
    selected.push_back(pick);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best_pos));
    pool_sim.erase(pool_sim.begin() + static_cast<std::ptrdiff_t>(best_pos));
    if (!in_range(pick) || static_cast<int>(selected.size()) >= k) continue;
    for (size_t p = 0; p < pool.size(); ++p) {
      if (!in_range(pool[p])) continue;
      double sim = JaccardOfBigrams(bigrams_of(pool[p]), bigrams_of(pick));
      pool_sim[p] = std::max(pool_sim[p], sim);
    }
  }
  return selected;
}

std::vector<std::string> RecallNamespaces(const std::string& ns) {
  if (ns.empty()) return {""};
  if (ns == kShared) return {kShared};
  return {ns, kShared};
}

std::vector<Candidate> SelectCandidates(std::vector<Candidate> found, size_t max,
                                        size_t* filtered_out) {
  // Later duplicates go; the own namespace is searched first, so its copy stays.
  std::vector<Candidate> unique;
  std::unordered_set<std::string> seen;
  for (auto& c : found) {
    if (!seen.insert(c.memory.id).second) continue;
    unique.push_back(std::move(c));
  }
  // Raw episodes and dialogue do not answer questions, unless they are all there is.
  size_t raw = 0;
  for (const auto& c : unique) raw += IsRawCategory(c.memory.category) ? 1 : 0;
  if (raw > 0 && raw < unique.size()) {
    std::erase_if(unique, [](const Candidate& c) { return IsRawCategory(c.memory.category); });
  } else {
    raw = 0;
  }
  if (filtered_out) *filtered_out = raw;
  if (unique.size() <= max) return unique;

  // More than fit: take the own and the shared ranked lists in turns, so that a shared memory
  // that answers the query is not cut just because the agent has many memories of its own.
  std::vector<Candidate*> own, shared;
  for (auto& c : unique) (c.from_shared ? shared : own).push_back(&c);
  std::vector<Candidate> out;
  out.reserve(max);
  size_t i = 0, j = 0;
  while (out.size() < max && (i < own.size() || j < shared.size())) {
    if (i < own.size()) out.push_back(std::move(*own[i++]));
    if (out.size() < max && j < shared.size()) out.push_back(std::move(*shared[j++]));
  }
  return out;
}

std::string EncodeRecallResults(const std::vector<store::RecallResult>& results) {
  return EncodeJSON(store::ToJSONList(results));
}

std::optional<std::vector<store::RecallResult>> DecodeRecallResults(std::string_view bytes) {
  Json j = Json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::vector<store::RecallResult> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return std::nullopt;
  for (const auto& item : j) {
    if (!item.is_object()) return std::nullopt;
    store::RecallResult r;
    JsonDecoder d(item);
    d.Get("id", r.id).Get("content", r.content).Get("category", r.category);
    d.Get("score", r.score).Get("timestamp", r.timestamp);
    if (!d.ok()) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

RecallPipeline::RecallPipeline(RecallDeps deps) : deps_(std::move(deps)) {}

TimePoint RecallPipeline::Now() const {
  return deps_.clock ? deps_.clock->Now() : SystemClock::Get().Now();
}

void RecallPipeline::Background(const char* name, std::function<void()> fn) {
  if (deps_.runner) {
    deps_.runner->Spawn(name, std::move(fn));
  } else {
    fn();
  }
}

void RecallPipeline::InParallel(size_t n, const std::function<void(size_t)>& fn) {
  struct Piece {
    std::atomic<bool> claimed{false};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  std::shared_ptr<Piece[]> pieces(new Piece[n]);
  // Pieces 1 … n−1 are offered to the runner; whichever side claims a piece first runs it. The
  // caller waits only for pieces a worker has already started, so a busy runner never delays a
  // recall, and `fn` outlives every call of it.
  if (deps_.runner) {
    for (size_t i = 1; i < n; ++i) {
      deps_.runner->Spawn("recall-search", [pieces, i, f = &fn] {
        Piece& p = pieces[i];
        if (p.claimed.exchange(true)) return;
        (*f)(i);
        {
          std::lock_guard lock(p.mu);
          p.done = true;
        }
        p.cv.notify_all();
      });
    }
  }
  for (size_t i = 0; i < n; ++i) {
    Piece& p = pieces[i];
    if (!p.claimed.exchange(true)) {
      fn(i);
      continue;
    }
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, [&] { return p.done; });
  }
}

void RecallPipeline::ExplainSimilarity(const std::vector<float>& query,
                                       const std::vector<store::RecallResult>& results,
                                       RecallExplanation& explain) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.id);
  auto vectors = deps_.store->StoredVectors(ids);
  if (!vectors.ok()) return;
  for (size_t i = 0; i < ids.size() && i < vectors->size(); ++i) {
    if ((*vectors)[i].empty()) continue;
    explain.by_id[ids[i]].vector_similarity = store::CosineSim(query, (*vectors)[i]);
  }
}

void RecallPipeline::IncrementRecallCount(const std::vector<store::RecallResult>& results) {
  if (!deps_.store) return;
  std::vector<std::string> ids;
  ids.reserve(results.size());
  for (const auto& r : results) {
    if (!r.id.empty()) ids.push_back(r.id);
  }
  (void)deps_.store->RecordRecalls(ids, FormatRFC3339(Now()), store::kFreshnessVerified);
}

Result<std::vector<store::RecallResult>> RecallPipeline::Recall(const std::string& query,
                                                                const std::string& ns, int top_k,
                                                                double diversity,
                                                                RecallExplanation* explain,
                                                                RecallEffects effects) {
  if (top_k < 1) top_k = 10;
  const bool record = effects == RecallEffects::kRecord;
  const bool use_cache = record && !explain;
  const RecallCacheKey key{query, ns, top_k, diversity};

  // 1. A cached answer.
  if (deps_.cache_get && use_cache) {
    if (auto bytes = deps_.cache_get(key)) {
      if (auto cached = DecodeRecallResults(*bytes)) {
        Background("recall-count", [this, all = *cached] { IncrementRecallCount(all); });
        auto results = FilterRawCategories(std::move(*cached));
        if (deps_.record_hit && !results.empty()) deps_.record_hit(query, ns);
        return results;
      }
    }
  }

  std::optional<uint64_t> epoch;
  if (deps_.cache_epoch && use_cache) epoch = deps_.cache_epoch();

  // 2. The query vector.
  if (!deps_.encode) return Status::Error("recall encode: no embedder");
  auto vec = deps_.encode(query);
  if (!vec.ok()) return vec.status().Wrap("recall encode");

  // 3-4. Candidates from each namespace, searched at the same time; a failing namespace
  // contributes nothing.
  std::vector<Candidate> found;
  if (deps_.store) {
    const std::vector<std::string> spaces = RecallNamespaces(ns);
    std::vector<Result<std::vector<store::MemoryRecord>>> hits(
        spaces.size(), Status::Error("not searched"));
    InParallel(spaces.size(), [&](size_t i) {
      const auto t0 = std::chrono::steady_clock::now();
      hits[i] = deps_.store->Search(kMemories, *vec, kCandidatesPerNamespace, spaces[i]);
      if (deps_.observe_search) deps_.observe_search(std::chrono::steady_clock::now() - t0);
    });
    for (size_t i = 0; i < spaces.size(); ++i) {
      if (!hits[i].ok()) continue;
      const bool from_shared = spaces[i] == kShared && ns != kShared;
      for (auto& m : *hits[i]) found.push_back(Candidate{std::move(m), from_shared});
    }
  }

  // 5-8. De-duplicate, drop raw categories, keep the best 50.
  size_t filtered = 0;
  std::vector<Candidate> cands = SelectCandidates(std::move(found), kMaxCandidates, &filtered);
  if (filtered > 0) {
    Logf("[recall] filtered {} raw episode/dialogue candidates, {} remain", filtered,
         cands.size());
  }
  if (cands.empty()) {
    if (deps_.record_miss && record) deps_.record_miss(query, ns);
    return std::vector<store::RecallResult>{};
  }

  // 9. Keyword fusion into the store's quality estimate.
  std::vector<double> keyword(cands.size()), fused(cands.size());
  std::vector<std::string> contents(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) {
    contents[i] = cands[i].memory.content;
    keyword[i] = ComputeBM25Score(query, contents[i]);
    fused[i] = 0.3 * keyword[i] + 0.7 * cands[i].memory.quality_score;
  }

  // 10. Rerank; without a ranker every candidate gets the neutral relevance.
  Ranking ranking;
  if (deps_.rerank) {
    ranking = deps_.rerank(query, contents, 2 * top_k);
  } else {
    for (size_t i = 0; i < cands.size(); ++i) {
      ranking.results.push_back(
          store::RerankResult{static_cast<int64_t>(i), kNeutralRelevance, contents[i]});
    }
  }
  // A candidate that names the rare identifiers of the query (a host, a tool, a port) gains
  // relevance; the ranker judges wording, and across languages identifiers are what match.
  const std::vector<double> identifier = IdentifierOverlap(query, contents);
  for (auto& r : ranking.results) {
    if (r.index >= 0 && r.index < static_cast<int64_t>(cands.size())) {
      r.score += kIdentifierWeight * identifier[r.index];
    }
  }
  std::stable_sort(ranking.results.begin(), ranking.results.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  const std::vector<store::RerankResult>& reranked = ranking.results;
  if (explain) {
    explain->ranker = RankerName(ranking.ranker);
    explain->fallback_reason = ranking.fallback_reason;
  }

  // 11-12. Diversity selection and the results.
  std::vector<int64_t> picks = MMRSelect(reranked, contents, 2 * top_k, diversity);
  std::vector<store::RecallResult> results;
  for (size_t p = 0; p < picks.size() && static_cast<int>(p) < top_k; ++p) {
    int64_t pos = picks[p];
    if (pos < 0 || pos >= static_cast<int64_t>(cands.size())) continue;
    const auto& m = cands[pos].memory;
    store::RecallResult r;
    r.id = m.id;
    r.content = m.content;
    r.category = m.category;
    const double relevance = RelevanceOf(reranked, pos);
    r.score = 0.3 * fused[pos] + 0.7 * relevance;
    r.timestamp = FormatRFC3339(m.created_at);
    if (explain) {
      ScoreExplanation& x = explain->by_id[r.id];
      x.source = cands[pos].from_shared ? "shared" : "namespace";
      x.quality_score = m.quality_score;
      x.keyword_score = keyword[pos];
      x.fused_score = fused[pos];
      x.identifier_score = identifier[pos];
      x.rerank_score = relevance - kIdentifierWeight * identifier[pos];
      x.mmr_position = static_cast<int>(p) + 1;
    }
    results.push_back(std::move(r));
  }

  if (explain && deps_.store) ExplainSimilarity(*vec, results, *explain);

  // 13. A thin answer is widened through the graph.
  if (results.size() < 5 && deps_.graph) {
    auto more = deps_.graph->ExpandFromResults(results, ns, 1);
    std::unordered_set<std::string> ids;
    for (const auto& r : results) ids.insert(r.id);
    for (auto& r : more) {
      if (!ids.insert(r.id).second) continue;
      if (explain) explain->by_id[r.id].source = "graph";
      results.push_back(std::move(r));
    }
  }

  // 14. Equal texts are shown once.
  {
    std::unordered_set<std::string> texts;
    std::erase_if(results,
                  [&](const store::RecallResult& r) { return !texts.insert(r.content).second; });
  }

  // 15. Cache the answer.
  if (deps_.cache_set && use_cache) deps_.cache_set(key, EncodeRecallResults(results), epoch);
  if (!record) return results;

  std::vector<std::string> ids;
  for (const auto& r : results) {
    if (!r.id.empty()) ids.push_back(r.id);
  }

  // 16. Prefetch what is usually recalled next.
  if (deps_.prefetch) {
    if (!ids.empty() && deps_.corecall_record && deps_.corecall_collect) {
      deps_.corecall_record(ids, ns);
      std::vector<std::string> next = deps_.corecall_collect(ids);
      if (!next.empty()) {
        std::vector<store::RecallResult> push;
        for (auto& id : next) {
          store::RecallResult r;
          r.id = std::move(id);
          push.push_back(std::move(r));
        }
        deps_.prefetch->PushPrefetch("", push);
      }
    }
  }

  // 17. The local mirror's counts.
  if (deps_.mirror_count_recall) {
    for (const auto& id : ids) deps_.mirror_count_recall(id);
  }

  if (deps_.record_hit && !results.empty()) deps_.record_hit(query, ns);

  // 18. The store's counts, in the background.
  Background("recall-count", [this, results] { IncrementRecallCount(results); });

  // 19. Co-recall, once per recall.
  if (!deps_.prefetch && deps_.corecall_record && !ids.empty()) {
    Background("corecall", [this, ids, ns] { deps_.corecall_record(ids, ns); });
  }
  return results;
}

}  // namespace tamri::retrieval
