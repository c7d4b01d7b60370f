/*
 * Checks the ranking helpers against small hand-worked inputs, then runs whole recalls over an
 * in-memory store. In the pipeline part a word-count vector stands for the embedding, keyword hits
 * for the ranker and a map for the result cache, so outcomes can be worked out by hand. The
 * fixture hands these over as a RecallDeps whose functions point back into the fixture, and a test
 * may replace members before it builds its pipeline. Recalls that find something may leave work on
 * the runner, so their tests wait for it to go idle before they end or read its counters.
 */
#include "retrieval/recall_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "common/utf8.h"
#include "store/mem_store.h"
#include "store/vector_index.h"

namespace tamri::retrieval {
namespace {

using store::RecallResult;
using store::RerankResult;

// The denominator counts every term, while hits come only from terms longer than one byte: "a
// cuda" has two terms and one usable hit, so 0.5. The limit is in bytes, which is why the single
// character 用, three bytes in UTF-8, still counts and "用 vim" reaches 2 of 2.
TEST(ComputeBM25Score, Table) {
  struct Case {
    const char* query;
    const char* doc;
    double want;
  } cases[] = {
      {"gpu driver", "GPU gpu and one Driver", 1.0},  // 3 hits over 2 terms, capped
      {"a cuda", "cuda toolkit", 0.5},                // one-byte term skipped but counted
      {"nginx port", "nginx listens", 0.5},
      {"redis", "nothing here", 0.0},
      {"", "anything", 0.0},
      // CJK text without spaces: character bigrams (服务 务器 器重 重启), a lone character itself.
      {"服务器重启", "昨天服务器重启了", 1.0},
      {"服务器 重启", "服务器", 2.0 / 3},
      {"服务器的端口？", "SSH 端口改成了 2222，服务器重启", 3.0 / 5},  // 服务 务器 端口 of 5
      {"Redis的端口", "redis 端口 6380", 2.0 / 3},                     // redis 端口 of 3
      {"用 vim", "他用 Vim", 1.0},
      {"port?", "port 6380", 1.0},        // punctuation trimmed from terms
      {"aaa", "aaaaaaa", 1.0},            // non-overlapping: 2 hits, capped
      {"ÄRGER", "ärger und ärger", 1.0},  // Unicode lower case
  };
  for (const auto& c : cases) {
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so fractions such as 2.0 / 3 need no
    // explicit tolerance.
    EXPECT_DOUBLE_EQ(ComputeBM25Score(c.query, c.doc), c.want) << c.query << " / " << c.doc;
  }
}

// Joiners survive only between letters or digits: "v1.2." keeps its inner dot and loses the last
// one. Lower-casing comes before the duplicate check, so "A100 a100" gives a single "a100". Text
// without ASCII letters or digits gives an empty list.
TEST(IdentifierTerms, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"Redis 的端口是 6380", {"redis", "6380"}},
      {"db-prod-1 and errors.go, v1.2.", {"db-prod-1", "and", "errors.go", "v1.2"}},
      {"a - b_ -x A100 a100", {"a100"}},  // single characters and dangling joiners are dropped
      {"线上服务器", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(IdentifierTerms(c.text), c.want) << c.text;
}

TEST(IdentifierOverlap, RareSharedTermsCountMost) {
  const std::vector<std::string> docs = {
      "Sentry 的告警只发给 owner",                     // sentry (rare)
      "the sampling rate of Sentry is 10 percent",     // sentry, rate
      "the rate limit is 100 requests per second",     // rate (common)
      "the rate of commits per day",                   // rate
      "部署在 gpu-01 上",                              // nothing
  };
  const auto got = IdentifierOverlap("Sentry 的采样 rate 是多少", docs);
  ASSERT_EQ(got.size(), docs.size());
  // Five documents: "sentry" is in two, giving log(1 + 5/3), about 0.98, and "rate" in three,
  // giving log(1 + 5/4), about 0.81. A document holding just the first name therefore gets about
  // 0.55, one holding just the second about 0.45, and one holding both 1.
  const double sentry = std::log(1 + 5.0 / 3), rate = std::log(1 + 5.0 / 4);
  EXPECT_DOUBLE_EQ(got[0], sentry / (sentry + rate));
  EXPECT_DOUBLE_EQ(got[1], 1.0);
  EXPECT_DOUBLE_EQ(got[2], rate / (sentry + rate));
  EXPECT_DOUBLE_EQ(got[4], 0.0);
  EXPECT_GT(got[0], got[2]);  // the rare name outweighs the common word
  // A query without identifiers, or no documents, gives nothing.
  EXPECT_EQ(IdentifierOverlap("采样率是多少", docs), std::vector<double>(docs.size(), 0.0));
  // With no documents the result is empty, not a zero: the list has one entry per document.
  EXPECT_TRUE(IdentifierOverlap("Sentry", {}).empty());
}

// A text shorter than two characters has no bigrams. Two such texts count as equal, so "a" and "b"
// give 1, while one against a longer text gives 0. "abc" and "abd" share "ab" out of three
// distinct bigrams, hence 1/3. Case is significant, unlike in the keyword score.
TEST(JaccardBigramSimilarity, Table) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"hello", "hello", 1.0}, {"a", "hello", 0.0}, {"a", "b", 1.0},     {"", "", 1.0},
      {"abc", "abd", 1.0 / 3}, {"ab", "AB", 0.0},   {"服务器", "服务", 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(JaccardBigramSimilarity(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

// The first two texts share 18 of 20 distinct bigrams, a similarity of 0.9 and so a near-duplicate
// degree of 0.8. At lambda 1 the second text is then worth 0.2 against 1 for the weather, which is
// chosen despite its relevance of 0.1.
TEST(MMRSelect, RelevanceOnlyKeepsRerankOrderAndNoveltyPicksLeastSimilar) {
  std::vector<std::string> contents = {"gpu driver version 550", "gpu driver version 551",
                                       "the weather is sunny"};
  std::vector<RerankResult> reranked = {{0, 0.9, ""}, {1, 0.8, ""}, {2, 0.1, ""}};
  EXPECT_EQ(MMRSelect(reranked, contents, 3, 0.0), (std::vector<int64_t>{0, 1, 2}));
  // Full novelty: the first pick is still the most relevant (all similarities are 0), the
  // second is the text least like it.
  EXPECT_EQ(MMRSelect(reranked, contents, 2, 1.0), (std::vector<int64_t>{0, 2}));
  // An empty pool gives an empty selection whatever k is, and a k below the pool size cuts the
  // selection short.
  EXPECT_TRUE(MMRSelect({}, contents, 3, 0.3).empty());
  EXPECT_EQ(MMRSelect(reranked, contents, 1, 0.3).size(), 1u);
  // Positions outside the candidate list are kept in the pool but never compared.
  std::vector<RerankResult> odd = {{7, 0.9, ""}, {0, 0.5, ""}};
  EXPECT_EQ(MMRSelect(odd, contents, 2, 0.5), (std::vector<int64_t>{7, 0}));
  // Equal values: the earlier pool entry wins.
  std::vector<RerankResult> tie = {{1, 0.5, ""}, {0, 0.5, ""}};
  EXPECT_EQ(MMRSelect(tie, {"x", "y"}, 1, 0.0), (std::vector<int64_t>{1}));
}

TEST(MMRSelect, DiversityDemotesOnlyNearDuplicates) {
  // Two distinct answers on one topic, a slightly less relevant unrelated text, and a near
  // copy of the best answer. At the default weight the distinct second answer keeps its place
  // ahead of the unrelated text; only the near copy drops to the end.
  std::vector<std::string> contents = {
      "staging redis listens on port 6380", "the staging redis was moved to 6380 in may",
      "the weather is sunny", "staging redis listens on port 6380!"};
  std::vector<RerankResult> reranked = {{0, 0.40, ""}, {3, 0.39, ""}, {1, 0.35, ""}, {2, 0.22, ""}};
  // Guards the premise of the next check: from a similarity above 0.5 the distinct answer would be
  // penalised too, and the expected order would no longer show what it is meant to show.
  ASSERT_LT(JaccardBigramSimilarity(contents[0], contents[1]), 0.5);
  // Once text 0 is picked, text 1 is worth 0.7 * 0.35 + 0.3 = 0.545 and text 2 0.7 * 0.22 + 0.3 =
  // 0.454. Text 3 shares 30 of 31 bigrams with text 0, a degree of about 0.94, and drops to about
  // 0.29 although its relevance is second best.
  EXPECT_EQ(MMRSelect(reranked, contents, 4, 0.3), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(MMRSelect(reranked, contents, 4, 0.0), (std::vector<int64_t>{0, 3, 1, 2}));
}

// "对话", "raw" and "episodic" are taken as raw categories here. The filter gives way when it would
// remove everything, so a namespace holding nothing but dialogue can still answer.
TEST(FilterRawCategories, KeepsEverythingWhenOnlyRawRemains) {
  std::vector<RecallResult> raw = {{"a", "x", "对话", 1, ""}, {"b", "y", "raw", 1, ""}};
  EXPECT_EQ(FilterRawCategories(raw).size(), 2u);
  std::vector<RecallResult> mixed = {{"a", "x", "episodic", 1, ""}, {"b", "y", "general", 1, ""}};
  auto kept = FilterRawCategories(mixed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "b");
}

// Sets just what SelectCandidates decides on: the id for duplicates, the category for the raw
// filter and the origin for taking turns.
Candidate Cand(std::string id, bool shared, std::string category = "general") {
  Candidate c;
  c.memory.id = std::move(id);
  c.memory.category = std::move(category);
  c.from_shared = shared;
  return c;
}

// Keeps the order of the candidates, so comparing the ids also checks the sequence in which they
// were chosen.
std::vector<std::string> Ids(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.memory.id);
  return out;
}

TEST(SelectCandidates, ConcatenationUpToTheLimitThenTurns) {
  // Few candidates: own first, then shared, duplicates keep the own copy.
  std::vector<Candidate> few = {Cand("o1", false), Cand("o2", false), Cand("o1", true),
                                Cand("s1", true)};
  auto got = SelectCandidates(few, 50);
  EXPECT_EQ(Ids(got), (std::vector<std::string>{"o1", "o2", "s1"}));
  // The id alone would not tell which copy of "o1" survived; the flag shows it is the one from the
  // own namespace.
  EXPECT_FALSE(got[0].from_shared);

  // Exactly at the limit nothing changes.
  std::vector<Candidate> at = {Cand("o1", false), Cand("o2", false), Cand("s1", true)};
  EXPECT_EQ(Ids(SelectCandidates(at, 3)), (std::vector<std::string>{"o1", "o2", "s1"}));

  // Past the limit the lists alternate; an id taken from the own list is skipped in shared.
  std::vector<Candidate> many = {Cand("o1", false), Cand("o2", false), Cand("o3", false),
                                 Cand("o1", true),  Cand("s1", true),  Cand("s2", true)};
  // Without the second "o1" five ids compete for four places. The turns go o1, s1 (the shared "o1"
  // is passed over without costing shared its turn), o2, s2, and o3 is left out.
  EXPECT_EQ(Ids(SelectCandidates(many, 4)), (std::vector<std::string>{"o1", "s1", "o2", "s2"}));
  // One list running out leaves the rest to the other.
  std::vector<Candidate> lopsided = {Cand("o1", false), Cand("o2", false), Cand("o3", false),
                                     Cand("s1", true)};
  EXPECT_EQ(Ids(SelectCandidates(lopsided, 3)), (std::vector<std::string>{"o1", "s1", "o2"}));
}

TEST(SelectCandidates, RawCategoriesAreDroppedUnlessNothingElseRemains) {
  // The same variable serves both calls: going from 1 back to 0 shows that the count is set
  // afresh, not added to. It is 0 in the second call because the raw candidates were kept after
  // all.
  size_t filtered = 0;
  auto got = SelectCandidates({Cand("a", false, "对话"), Cand("b", false)}, 50, &filtered);
  EXPECT_EQ(Ids(got), (std::vector<std::string>{"b"}));
  EXPECT_EQ(filtered, 1u);
  got = SelectCandidates({Cand("a", false, "对话"), Cand("b", false, "raw")}, 50, &filtered);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(filtered, 0u);
}

// "shared" is listed once for itself, so its memories are not searched twice. The empty namespace
// stays a single empty entry, without "shared" beside it, because that one search already covers
// everything.
TEST(RecallNamespaces, Table) {
  EXPECT_EQ(RecallNamespaces("claude-main"), (std::vector<std::string>{"claude-main", "shared"}));
  EXPECT_EQ(RecallNamespaces("shared"), (std::vector<std::string>{"shared"}));
  EXPECT_EQ(RecallNamespaces(""), (std::vector<std::string>{""}));
}

// Decoding rejects an object, text that is not JSON and a score of the wrong type, so a damaged
// cache entry reads as no entry instead of a partly filled answer.
TEST(RecallResultsCoding, RoundTripAndRejects) {
  std::vector<RecallResult> rs = {{"m1", "text <b>", "general", 0.25, "2026-01-01T00:00:00Z"}};
  auto back = DecodeRecallResults(EncodeRecallResults(rs));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].content, "text <b>");
  EXPECT_DOUBLE_EQ((*back)[0].score, 0.25);
  EXPECT_FALSE(DecodeRecallResults("{\"a\":1}").has_value());
  EXPECT_FALSE(DecodeRecallResults("not json").has_value());
  EXPECT_FALSE(DecodeRecallResults("[{\"score\":\"high\"}]").has_value());
  // An empty list is a valid answer and must stay distinct from a failure to decode.
  EXPECT_TRUE(DecodeRecallResults("[]").has_value());
}

// ---- the whole pipeline over the in-memory store ----

// A bag-of-words vector: each lower-cased word adds weight to one of 1024 slots. Texts sharing
// words are close; the ranking tests below only need that.
Result<std::vector<float>> WordVector(const std::string& text) {
  std::vector<float> v(store::kVectorDim, 0.0f);
  for (const auto& word : SplitFields(ToLowerUTF8(text))) {
    // Two words may land in one slot and then look alike to the store. std::hash need only agree
    // within one run of the program, so these vectors are comparable inside a run but not fit to
    // be stored as expected values.
    v[std::hash<std::string>{}(word) % v.size()] += 1.0f;
  }
  return v;
}

// The store's function reads encodes and embedder_down, which are declared after the store and so
// initialised later; it may be called only once the fixture is fully constructed.
struct PipelineFixture : ::testing::Test {
  PipelineFixture() : store([this](const std::string& t) { return Embed(t); }) {}

  // Shared by the store and the pipeline, so the counter can include calls from both. Compare it
  // with a value read earlier, not with a fixed number. Failed calls are counted as well.
  Result<std::vector<float>> Embed(const std::string& t) {
    ++encodes;
    if (embedder_down) return Status::Error("connection refused");
    return WordVector(t);
  }

  void Put(const std::string& id, const std::string& ns, const std::string& content,
           const std::string& category = "general") {
    store::MemoryRecord m;
    m.id = id;
    m.ns = ns;
    m.content = content;
    m.category = category;
    // A fatal assertion leaves just this helper, not the test that called it; the calling test
    // carries on with the failure recorded.
    ASSERT_TRUE(store.InsertMemory(m).ok());
  }

  // Each call returns a fresh set of functions, but they all capture the fixture, so pipelines
  // built from different calls share its cache, miss list and runner. Members not set here, such
  // as the graph, the prefetch pusher and the hit recorder, stay empty until a test fills them in.
  RecallDeps Deps() {
    RecallDeps d;
    d.store = &store;
    d.encode = [this](const std::string& t) { return Embed(t); };
    d.rerank = [this](const std::string& q, const std::vector<std::string>& docs, int top_n) {
      // Keeps the arguments of the latest call, which lets a test see exactly which candidates
      // reached the ranker and in what order.
      std::lock_guard lock(mu);
      reranked_docs = docs;
      rerank_top_n = top_n;
      // Keyword relevance, best first, at most top_n.
      std::vector<store::RerankResult> out;
      for (size_t i = 0; i < docs.size(); ++i) {
        // The index is the position in docs, and has to be set before sorting: afterwards it is
        // what ties a score to its candidate.
        out.push_back({static_cast<int64_t>(i), ComputeBM25Score(q, docs[i]), docs[i]});
      }
      // Stable, so candidates with equal keyword scores stay in the order the pipeline passed them
      // and the outcome does not vary.
      std::stable_sort(out.begin(), out.end(),
                       [](const auto& a, const auto& b) { return a.score > b.score; });
      if (out.size() > static_cast<size_t>(top_n)) out.resize(top_n);
      return Ranking{out, Ranker::kAPI, ""};
    };
    d.record_miss = [this](const std::string& q, const std::string& ns) {
      misses.push_back(q + " [" + ns + "]");
    };
    d.cache_get = [this](const RecallCacheKey& k) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      auto it = cache.find(Key(k));
      if (it == cache.end()) return std::nullopt;
      return it->second;
    };
    // The epoch is ignored: no cache_epoch is set in these dependencies, and nothing here
    // invalidates a namespace.
    d.cache_set = [this](const RecallCacheKey& k, const std::string& bytes,
                         std::optional<uint64_t>) {
      std::lock_guard lock(mu);
      cache[Key(k)] = bytes;
    };
    d.runner = &runner;
    return d;
  }

  // Covers every field of the cache key; leaving one out would make different questions share an
  // answer. std::to_string writes six decimals, enough to tell apart the diversities used here.
  static std::string Key(const RecallCacheKey& k) {
    return k.query + "|" + k.ns + "|" + std::to_string(k.top_k) + "|" +
           std::to_string(k.diversity);
  }

  static std::vector<std::string> IdsOf(const std::vector<store::RecallResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
  }

  store::MemLanceClient store;
  // Members are destroyed in reverse order, so the mutex, the lists and the cache below go before
  // the runner. A task still running at that point would use them after their end, which is why
  // tests with background work call WaitIdle first.
  TaskRunner runner;
  std::atomic<int> encodes{0};
  bool embedder_down = false;
  // Taken by the ranker and the two cache functions, for the ranker's recorded arguments and the
  // cache map.
  std::mutex mu;
  std::vector<std::string> reranked_docs;
  int rerank_top_n = 0;
  std::vector<std::string> misses;
  std::map<std::string, std::string> cache;
};

TEST_F(PipelineFixture, SharedMemoryCompetesWithManyOwnMemories) {
  // With at most 50 candidates per namespace, the own search can fill the whole limit of 50 by
  // itself. The one shared memory makes 51, and taking turns gives it a place that plain
  // concatenation would deny it.
  for (int i = 0; i < 60; ++i) {
    Put("own" + std::to_string(i), "claude-main",
        "gpu driver note number " + std::to_string(i) + " from the build log");
  }
  Put("shared-answer", "shared", "the gpu driver version is 550");
  RecallPipeline p(Deps());
  auto got = p.Recall("gpu driver version", "claude-main", 10, 0.3);
  ASSERT_TRUE(got.ok()) << got.message();
  auto ids = IdsOf(*got);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "shared-answer"), ids.end());
  EXPECT_EQ(reranked_docs.size(), 50u);
  // It answers the query best, so it comes first.
  EXPECT_EQ(ids.front(), "shared-answer");
  runner.WaitIdle(std::chrono::seconds(10));
}

TEST_F(PipelineFixture, NamedIdentifiersLiftTheAnswerOverASlightlyPreferredText) {
  Put("answer", "claude-main", "Prometheus scrapes every 15 seconds");
  Put("other", "claude-main", "nginx 的 access log 每天切割一次");
  RecallDeps d = Deps();
  // A ranker that prefers the other text by a little.
  d.rerank = [](const std::string&, const std::vector<std::string>& docs, int) {
    std::vector<store::RerankResult> out;
    for (size_t i = 0; i < docs.size(); ++i) {
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      const bool nginx = docs[i].rfind("nginx", 0) == 0;
      out.push_back({static_cast<int64_t>(i), nginx ? 0.30 : 0.25, docs[i]});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return Ranking{out, Ranker::kAPI, ""};
  };
  RecallPipeline p(d);
  auto got = p.Recall("Prometheus 多久抓取一次指标？", "claude-main", 10, 0.3);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(IdsOf(*got), (std::vector<std::string>{"answer", "other"}));
  runner.WaitIdle(std::chrono::seconds(10));
}

TEST_F(PipelineFixture, FewCandidatesAreOwnThenSharedAsFound) {
  Put("o1", "claude-main", "gpu driver crashed");
  Put("o2", "claude-main", "gpu fan is loud");
  Put("s1", "shared", "gpu driver version is 550");
  // Its id differs from "o2", so de-duplication by id keeps both and the ranker sees four
  // documents; the equal texts are merged later, in the answer.
  Put("dup", "shared", "gpu fan is loud");  // same text as o2: one result
  Put("other", "hermes-main", "gpu driver in another namespace");
  RecallPipeline p(Deps());
  auto got = p.Recall("gpu driver", "claude-main", 0, 0.0);
  ASSERT_TRUE(got.ok());
  // Own namespace's list, then shared's, as the store ranked them; nothing else.
  ASSERT_EQ(reranked_docs.size(), 4u);
  // Compared as sets because the order inside a namespace is up to the store's ranking; what
  // matters is that the first two come from the own namespace and the last two from shared.
  EXPECT_EQ(std::set<std::string>(reranked_docs.begin(), reranked_docs.begin() + 2),
            (std::set<std::string>{"gpu driver crashed", "gpu fan is loud"}));
  EXPECT_EQ(std::set<std::string>(reranked_docs.begin() + 2, reranked_docs.end()),
            (std::set<std::string>{"gpu driver version is 550", "gpu fan is loud"}));
  EXPECT_EQ(rerank_top_n, 20);  // top K 0 means 10
  EXPECT_EQ(got->size(), 3u);   // the two equal texts give one result
  for (const auto& r : *got) {
    // Put supplies no time, so a timestamp has to be filled in on the way to the result.
    EXPECT_FALSE(r.timestamp.empty());
    EXPECT_GE(r.score, 0.0);
  }
  runner.WaitIdle(std::chrono::seconds(10));
}

TEST_F(PipelineFixture, NothingFoundRecordsOneMissAndCachesNothing) {
  RecallPipeline p(Deps());
  auto got = p.Recall("gpu driver", "claude-main", 5, 0.3);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  // One entry although two namespaces were searched: the miss belongs to the recall, under the
  // namespace that was asked. It is read without waiting for the runner, so it must be recorded by
  // the time Recall returns.
  EXPECT_EQ(misses, (std::vector<std::string>{"gpu driver [claude-main]"}));
  EXPECT_TRUE(cache.empty());
}

TEST_F(PipelineFixture, EmbeddingFailureIsTheOnlyErrorAndRecordsNoMiss) {
  Put("o1", "claude-main", "gpu driver crashed");
  // Switched after Put because the store was built on the same Embed.
  embedder_down = true;
  RecallPipeline p(Deps());
  auto got = p.Recall("gpu driver", "claude-main", 5, 0.3);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "recall encode: connection refused");
  // A failed embedding says nothing about what the memory holds, so it must not count as a gap.
  EXPECT_TRUE(misses.empty());
}

TEST_F(PipelineFixture, RawOnlyStoreStillAnswers) {
  Put("d1", "claude-main", "we talked about the gpu driver", "对话");
  RecallPipeline p(Deps());
  auto got = p.Recall("gpu driver", "claude-main", 5, 0.3);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(IdsOf(*got), (std::vector<std::string>{"d1"}));
  runner.WaitIdle(std::chrono::seconds(10));
}

TEST_F(PipelineFixture, RepeatedRecallIsServedFromTheCacheAndDependsOnLimit) {
  // Twelve memories are enough to fill both limits, 5 and 10, so the sizes below reflect the limit
  // and not a shortage. The texts differ in their number and are therefore not merged as equal.
  for (int i = 0; i < 12; ++i) {
    Put("m" + std::to_string(i), "claude-main", "gpu note " + std::to_string(i));
  }
  RecallPipeline p(Deps());
  auto first = p.Recall("gpu note", "claude-main", 5, 0.3);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 5u);
  int before = encodes.load();
  // Follows at once, without waiting for the runner, so the first answer has to be in the cache
  // before its Recall returns.
  auto again = p.Recall("gpu note", "claude-main", 5, 0.3);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(encodes.load(), before);  // no embedding on a hit
  EXPECT_EQ(IdsOf(*again), IdsOf(*first));
  // Another limit is another question.
  auto wider = p.Recall("gpu note", "claude-main", 10, 0.3);
  ASSERT_TRUE(wider.ok());
  EXPECT_EQ(wider->size(), 10u);
  EXPECT_GT(encodes.load(), before);
  runner.WaitIdle(std::chrono::seconds(10));
}

struct CountingExpander : GraphExpander {
  std::vector<store::RecallResult> ExpandFromResults(const std::vector<store::RecallResult>& rs,
                                                     const std::string&, int max_hops) override {
    ++calls;
    hops = max_hops;
    // Echoing the input lets a test check that the pipeline merges by what it already has, and
    // adds just the new entry.
    std::vector<store::RecallResult> out = rs;  // already present: not added twice
    store::RecallResult extra;
    extra.id = "graph-1";
    extra.content = "[graph] gpu --[uses]--> cuda";
    out.push_back(extra);
    return out;
  }
  int calls = 0;
  int hops = 0;
};

TEST_F(PipelineFixture, ThinAnswersAreWidenedThroughTheGraph) {
  // The cases lie on either side of the point where an answer counts as thin: three results call
  // the graph, five do not.
  struct Case {
    int memories;
    int want_calls;
  } cases[] = {{3, 1}, {5, 0}};
  for (const auto& c : cases) {
    store::MemLanceClient fresh([](const std::string& t) { return WordVector(t); });
    for (int i = 0; i < c.memories; ++i) {
      store::MemoryRecord m;
      m.id = "m" + std::to_string(i);
      m.ns = "claude-main";
      m.content = "gpu fact " + std::to_string(i);
      ASSERT_TRUE(fresh.InsertMemory(m).ok());
    }
    CountingExpander graph;
    RecallDeps d = Deps();
    d.store = &fresh;
    // Both rounds ask the same question and share the fixture's cache, so with reading enabled the
    // second would be served the first round's answer and would not reach its own store.
    d.cache_get = nullptr;
    d.graph = &graph;
    RecallPipeline p(d);
    auto got = p.Recall("gpu fact", "claude-main", 10, 0.3);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(graph.calls, c.want_calls) << c.memories;
    if (c.want_calls) {
      EXPECT_EQ(graph.hops, 1);
      EXPECT_EQ(got->size(), static_cast<size_t>(c.memories + 1));
      EXPECT_EQ(got->back().id, "graph-1");
    }
    // Waits inside the loop because the store and the expander belong to this round and are
    // destroyed at its end.
    runner.WaitIdle(std::chrono::seconds(10));
  }
}

TEST_F(PipelineFixture, ExplainedRecallShowsEachScoreAndBypassesTheCache) {
  Put("o1", "claude-main", "gpu driver crashed");
  Put("s1", "shared", "gpu driver version is 550");
  Put("o2", "claude-main", "gpu fan is loud");
  CountingExpander graph;
  RecallDeps d = Deps();
  d.graph = &graph;
  RecallPipeline p(d);
  auto plain = p.Recall("gpu driver", "claude-main", 10, 0.3);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(cache.size(), 1u);
  // "[]" decodes as a valid empty answer, so serving it by mistake would show at once as a wrong
  // result count.
  cache.begin()->second = "[]";  // a cached answer that an explained recall must not serve

  RecallExplanation e;
  auto got = p.Recall("gpu driver", "claude-main", 10, 0.3, &e);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 4u);  // three memories and the graph's one
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->second, "[]");  // nor is it written
  EXPECT_EQ(e.ranker, "api");
  for (size_t i = 0; i < got->size(); ++i) {
    const auto& r = (*got)[i];
    ASSERT_TRUE(e.by_id.count(r.id)) << r.id;
    const ScoreExplanation& x = e.by_id[r.id];
    if (r.id == "graph-1") {
      EXPECT_EQ(x.source, "graph");
      // A graph result was not ranked and carries only its source, so the score checks below do
      // not apply to it.
      continue;
    }
    EXPECT_EQ(x.source, r.id == "s1" ? "shared" : "namespace") << r.id;
    // Place in the answer and place in the selection agree because graph results are appended
    // after the selected memories.
    EXPECT_EQ(x.mmr_position, static_cast<int>(i) + 1) << r.id;
    EXPECT_DOUBLE_EQ(x.keyword_score, ComputeBM25Score("gpu driver", r.content)) << r.id;
    EXPECT_DOUBLE_EQ(x.fused_score, 0.3 * x.keyword_score + 0.7 * x.quality_score) << r.id;
    ASSERT_TRUE(x.vector_similarity.has_value()) << r.id;
    EXPECT_DOUBLE_EQ(*x.vector_similarity,
                     store::CosineSim(*WordVector("gpu driver"), *WordVector(r.content)))
        << r.id;
    // The final score blends the fused score with the relevance after the identifier bonus. For
    // "o1", which has both query words, that relevance is 1.0 + 0.2 * 1 = 1.2, so it is not capped
    // at 1.
    EXPECT_DOUBLE_EQ(r.score, 0.3 * x.fused_score +
                                  0.7 * (x.rerank_score + kIdentifierWeight * x.identifier_score))
        << r.id;
  }
  // "o1" contains both words, 2/2, and "o2" just "gpu", 1/2.
  EXPECT_GT(e.by_id["o1"].keyword_score, e.by_id["o2"].keyword_score);
  runner.WaitIdle(std::chrono::seconds(10));
}

// The in-memory store, counting the recalls it is told of.
struct CountingStore : store::MemLanceClient {
  CountingStore() : MemLanceClient([](const std::string& t) { return WordVector(t); }) {}
  Status RecordRecalls(const std::vector<std::string>& ids, const std::string& at,
                       const std::string& freshness) override {
    // Counts ids, not calls, so one batch for two memories adds 2. The call is still passed on,
    // and the store behaves as usual.
    recorded += static_cast<int>(ids.size());
    return MemLanceClient::RecordRecalls(ids, at, freshness);
  }
  std::atomic<int> recorded{0};
};

struct CountingPusher : PrefetchPusher {
  void PushPrefetch(const std::string&, const std::vector<store::RecallResult>&) override {
    ++pushes;
  }
  // Atomic because the push may come from one of the runner's threads.
  std::atomic<int> pushes{0};
};

TEST_F(PipelineFixture, RecallWithoutEffectsLeavesNoTrace) {
  CountingStore counted;
  for (const char* id : {"o1", "o2"}) {
    store::MemoryRecord m;
    m.id = id;
    m.ns = "claude-main";
    m.content = std::string("gpu driver note ") + id;
    ASSERT_TRUE(counted.InsertMemory(m).ok());
  }
  std::atomic<int> traces{0};
  CountingPusher pusher;
  RecallDeps d = Deps();
  d.store = &counted;
  d.prefetch = &pusher;
  d.record_hit = [&](const std::string&, const std::string&) { ++traces; };
  d.record_miss = [&](const std::string&, const std::string&) { ++traces; };
  // Copied out before the member is replaced; a wrapper that called d.cache_get itself would no
  // longer reach the fixture's function.
  auto cache_get = d.cache_get;
  d.cache_get = [&, cache_get](const RecallCacheKey& k) {
    ++traces;
    return cache_get(k);
  };
  d.corecall_record = [&](const std::vector<std::string>&, const std::string&) { ++traces; };
  // Returning the given ids leaves the prefetch something to push, without which its counter could
  // not tell the two modes apart.
  d.corecall_collect = [](const std::vector<std::string>& ids) { return ids; };
  d.mirror_count_recall = [&](const std::string&) { ++traces; };
  RecallPipeline p(d);

  // A finding query and one that finds nothing, each twice: no counts, cache, co-recall,
  // prefetch or gap record, and the same answer both times.
  for (const char* query : {"gpu driver", "weather"}) {
    // The explanation is left null on purpose: an explained recall bypasses the cache anyway, and
    // the check would then not show that kNone does so by itself.
    auto first = p.Recall(query, "claude-main", 5, 0.5, nullptr, RecallEffects::kNone);
    auto second = p.Recall(query, "claude-main", 5, 0.5, nullptr, RecallEffects::kNone);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(IdsOf(*first), IdsOf(*second)) << query;
  }
  // Must come before the zero checks, or a trace left by a task still in the queue would go
  // unnoticed.
  runner.WaitIdle(std::chrono::seconds(10));
  EXPECT_EQ(traces.load(), 0);
  EXPECT_EQ(counted.recorded.load(), 0);
  EXPECT_EQ(pusher.pushes.load(), 0);
  EXPECT_TRUE(cache.empty());

  // The same recall with its effects leaves every one of them.
  ASSERT_TRUE(p.Recall("gpu driver", "claude-main", 5, 0.5).ok());
  runner.WaitIdle(std::chrono::seconds(10));
  EXPECT_GE(traces.load(), 4);  // cache read, co-recall, mirror counts, hit
  // One per returned memory, where the prefetch below is a single push for the whole answer.
  EXPECT_EQ(counted.recorded.load(), 2);
  EXPECT_EQ(pusher.pushes.load(), 1);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tamri::retrieval
