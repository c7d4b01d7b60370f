#pragma once

// The shared contract suite of the memory store interface. Every store runs it with its own
// parameters (the points where the stores differ in ways callers can observe):
//
//   #include "store/lancedb_contract.h"
//   INSTANTIATE_TEST_SUITE_P(Mine, LanceDBContract, ::testing::Values(MyParams()),
//                            ContractParamName);
//
// Include it in exactly one test file per test executable.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/time.h"
#include "store/lancedb.h"
#include "store/vector_index.h"

namespace tamri::store::contract {

// What a store under test is built from.
struct StoreEnv {
  EmbedFunc embed;
  const Clock* clock = nullptr;
  std::string dir;  // a fresh directory for this test, removed afterwards
};

enum class VersionOrder { kOldestFirst, kNewestFirst, kNone };

struct ContractParams {
  std::string name;
  std::function<std::unique_ptr<LanceDB>(const StoreEnv&)> make;

  // InsertMemory computes the vector from the content, ignoring the record's own vector.
  bool insert_recomputes_vector = false;
  // A second InsertMemory with the same id replaces the first (else it fails).
  bool duplicate_insert_replaces = false;
  // The search score is cosine × importance (importance changed through Update).
  bool score_uses_importance = false;
  // Search results carry the namespace and creation time besides id, content, category.
  bool search_fills_namespace_and_time = false;
  // A namespace filter with characters other than ASCII letters, digits, '-', '_' is an error.
  bool search_validates_namespace = false;
  // Soft deletes leave tombstones that GetAuditLog lists (also for unknown ids).
  bool keeps_audit_log = false;
  // Forgetting candidates carry id, content, namespace, last_recalled_at, created_at,
  // recall_count and tier; with this, also importance, least recently in use first.
  bool forgetting_maps_full = false;
  // Stats: "memory_count" includes soft-deleted memories; the backend label; a tombstone count.
  bool stats_counts_deleted = false;
  std::string backend_label;
  bool stats_has_tombstones = false;
  // GetTopByQuality orders by quality; what a limit of 0 yields at most.
  bool top_by_quality_ordered = false;
  int64_t top_by_quality_zero_limit = 1;
  VersionOrder version_order = VersionOrder::kOldestFirst;
  // UpdateMemoryContent of an unknown id still records a history entry (version 1).
  bool content_update_unknown_id_records_version = false;
  // Update with the recall fields keeps "last_recalled_at" (visible in forgetting candidates).
  bool update_keeps_recall_time = false;
  // GetSkillCandidates selects (else always empty).
  bool skill_candidates = false;
  // Backup copies can be verified and restored, and StoredVectors gives the live vectors.
  bool restores_backups = false;
};

inline std::string ContractParamName(const ::testing::TestParamInfo<ContractParams>& info) {
  return info.param.name;
}

// A unit vector along the given axes with the given weights (normalised).
inline std::vector<float> Vec(std::initializer_list<std::pair<int, float>> parts) {
  std::vector<float> v(kVectorDim, 0.0f);
  double n = 0;
  for (auto [i, w] : parts) n += static_cast<double>(w) * w;
  n = std::sqrt(n);
  for (auto [i, w] : parts) v[i] = static_cast<float>(w / n);
  return v;
}

class LanceDBContract : public ::testing::TestWithParam<ContractParams> {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamri-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    StoreEnv env;
    env.embed = [this](const std::string& text) { return Embed(text); };
    env.clock = &clock_;
    env.dir = dir_;
    store_ = GetParam().make(env);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const ContractParams& P() const { return GetParam(); }

  // The test embedder: texts registered by Put map to their vectors, other texts to a fixed
  // pseudo-random unit vector of their own; fails while `down_` is set.
  Result<std::vector<float>> Embed(const std::string& text) {
    if (down_) return Status::Error("embed: connection refused");
    std::lock_guard lock(mu_);
    if (auto it = vectors_.find(text); it != vectors_.end()) return it->second;
    std::vector<float> v(kVectorDim);
    uint64_t h = std::hash<std::string>{}(text) | 1;
    double n = 0;
    for (auto& f : v) {
      h ^= h << 13;
      h ^= h >> 7;
      h ^= h << 17;
      f = static_cast<float>(static_cast<int64_t>(h % 2001) - 1000) / 1000.0f;
      n += static_cast<double>(f) * f;
    }
    for (auto& f : v) f = static_cast<float>(f / std::sqrt(n));
    return v;
  }

  void Learn(const std::string& content, const std::vector<float>& vec) {
    std::lock_guard lock(mu_);
    vectors_[content] = vec;
  }

  // Inserts a memory whose vector is `vec`, both as carried and as embedded from its content.
  Status Put(const std::string& id, const std::string& ns, const std::string& content,
             const std::vector<float>& vec, double quality = 0.5,
             const std::string& tier = "normal") {
    Learn(content, vec);
    MemoryRecord m;
    m.id = id;
    m.agent_id = "agent";
    m.ns = ns;
    m.content = content;
    m.category = "general";
    m.vector = vec;
    m.tier = tier;
    m.quality_score = quality;
    return store_->InsertMemory(m);
  }

  std::vector<std::string> SearchIds(const std::vector<float>& q, int64_t k,
                                     const std::string& ns = "") {
    auto r = store_->Search("memories", q, k, ns);
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const auto& m : *r) ids.push_back(m.id);
    }
    return ids;
  }
  std::set<std::string> ListIds(const std::string& ns = "", int64_t k = 2000) {
    auto ids = SearchIds(std::vector<float>(kVectorDim, 0.0f), k, ns);
    return {ids.begin(), ids.end()};
  }

  ManualClock clock_;
  std::atomic<bool> down_{false};
  std::mutex mu_;
  std::map<std::string, std::vector<float>> vectors_;
  std::string dir_;
  std::unique_ptr<LanceDB> store_;
};

TEST_P(LanceDBContract, EmptyStoreSearchesEmpty) {
  EXPECT_TRUE(SearchIds(Vec({{0, 1}}), 10).empty());
  EXPECT_TRUE(ListIds().empty());
  EXPECT_TRUE(ListIds("shared").empty());
}

TEST_P(LanceDBContract, SearchRanksBestFirstWithinTopK) {
  ASSERT_TRUE(Put("far", "a-main", "far text", Vec({{0, -1}, {1, 1}})).ok());
  ASSERT_TRUE(Put("best", "a-main", "best text", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("near", "a-main", "near text", Vec({{0, 0.8f}, {1, 0.6f}})).ok());
  ASSERT_TRUE(Put("mid", "shared", "mid text", Vec({{0, 0.5f}, {2, 0.5f}})).ok());

  EXPECT_EQ(SearchIds(Vec({{0, 1}}), 10), (std::vector<std::string>{"best", "near", "mid", "far"}));
  EXPECT_EQ(SearchIds(Vec({{0, 1}}), 2), (std::vector<std::string>{"best", "near"}));
  EXPECT_EQ(SearchIds(Vec({{0, 1}}), 10, "a-main"),
            (std::vector<std::string>{"best", "near", "far"}));
  EXPECT_TRUE(SearchIds(Vec({{0, 1}}), 0).empty());

  auto r = store_->Search("memories", Vec({{0, 1}}), 1, "");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const MemoryRecord& m = r->front();
  EXPECT_EQ(m.id, "best");
  EXPECT_EQ(m.content, "best text");
  EXPECT_EQ(m.category, "general");
  EXPECT_TRUE(m.vector.empty());
  if (P().search_fills_namespace_and_time) {
    EXPECT_EQ(m.ns, "a-main");
    EXPECT_EQ(FormatRFC3339(m.created_at), FormatRFC3339(clock_.Now()));
    EXPECT_DOUBLE_EQ(m.importance, 1.0);  // the stored importance of a new memory
  } else {
    EXPECT_EQ(m.ns, "");
    EXPECT_TRUE(IsZeroTime(m.created_at));
  }
}

TEST_P(LanceDBContract, NamespaceFilterMatchesExactly) {
  ASSERT_TRUE(Put("s1", "shared", "one", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("s2", "Shared", "two", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("u1", "ns_1", "three", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("u2", "nsX1", "four", Vec({{0, 1}})).ok());
  EXPECT_EQ(ListIds("shared"), (std::set<std::string>{"s1"}));
  EXPECT_EQ(ListIds("Shared"), (std::set<std::string>{"s2"}));
  EXPECT_EQ(ListIds("ns_1"), (std::set<std::string>{"u1"}));  // '_' is no wildcard
  EXPECT_EQ(ListIds(""), (std::set<std::string>{"s1", "s2", "u1", "u2"}));
  EXPECT_TRUE(ListIds("nobody").empty());

  for (std::string bad : {"a.b", "ns_%", "x' OR '1'='1", "共享", "a b"}) {
    auto r = store_->Search("memories", Vec({{0, 1}}), 10, bad);
    if (P().search_validates_namespace) {
      EXPECT_FALSE(r.ok()) << bad;
    } else {
      ASSERT_TRUE(r.ok()) << bad;
      EXPECT_TRUE(r->empty()) << bad;
    }
  }
}

TEST_P(LanceDBContract, ZeroVectorListsLiveMemoriesUpToTopK) {
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(
        Put("m" + std::to_string(i), "a-main", "text " + std::to_string(i), Vec({{i, 1}})).ok());
  }
  ASSERT_TRUE(store_->SoftDelete("m3", "manual_delete").ok());
  EXPECT_EQ(SearchIds(std::vector<float>(kVectorDim, 0.0f), 4, "a-main").size(), 4u);
  EXPECT_EQ(ListIds("a-main"), (std::set<std::string>{"m0", "m1", "m2", "m4", "m5", "m6"}));
}

TEST_P(LanceDBContract, SoftDeleteHidesFromEveryRead) {
  ASSERT_TRUE(Put("keep", "a-main", "keep me", Vec({{0, 1}}), 0.9).ok());
  ASSERT_TRUE(Put("gone", "a-main", "delete me", Vec({{0, 1}}), 0.95).ok());
  ASSERT_TRUE(store_->SoftDelete("gone", "manual_delete").ok());
  ASSERT_TRUE(store_->SoftDelete("never-existed", "auto_forget").ok());

  EXPECT_EQ(SearchIds(Vec({{0, 1}}), 10), (std::vector<std::string>{"keep"}));
  auto top = store_->GetTopByQuality("agent", 10);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(top->front().id, "keep");
  auto cand = store_->GetCandidatesForForgetting();
  ASSERT_TRUE(cand.ok());
  ASSERT_EQ(cand->size(), 1u);
  EXPECT_EQ((*cand)[0]["id"], "keep");

  auto stats = store_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["memory_count"], P().stats_counts_deleted ? 2 : 1);
  EXPECT_EQ((*stats)["backend"], P().backend_label);
  if (P().stats_has_tombstones) {
    EXPECT_EQ((*stats)["tombstone_count"], 2);
  }

  auto audit = store_->GetAuditLog(100);
  ASSERT_TRUE(audit.ok());
  if (!P().keeps_audit_log) {
    EXPECT_TRUE(audit->empty());
    return;
  }
  ASSERT_EQ(audit->size(), 2u);
  EXPECT_EQ((*audit)[0]["original_id"], "never-existed");  // newest first
  EXPECT_EQ((*audit)[0]["reason"], "auto_forget");
  EXPECT_EQ((*audit)[1]["original_id"], "gone");
  EXPECT_EQ((*audit)[1]["reason"], "manual_delete");
  EXPECT_EQ((*audit)[1]["id"].get<std::string>().rfind("tomb_", 0), 0u);
  EXPECT_EQ((*audit)[1]["deleted_at"], FormatRFC3339(clock_.Now()));
  auto one = store_->GetAuditLog(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
}

TEST_P(LanceDBContract, MemoryEmbeddedWhileEmbedderDownScoresZero) {
  ASSERT_TRUE(Put("pos", "a-main", "positive", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("neg", "a-main", "negative", Vec({{0, -1}})).ok());
  down_ = true;
  MemoryRecord m;
  m.id = "blind";
  m.ns = "a-main";
  m.content = "written while the embedder is down";
  m.category = "distilled";
  m.tier = "normal";
  ASSERT_TRUE(store_->InsertMemory(m).ok());
  down_ = false;
  EXPECT_EQ(SearchIds(Vec({{0, 1}}), 10), (std::vector<std::string>{"pos", "blind", "neg"}));
  EXPECT_EQ(SearchIds(Vec({{0, -1}}), 10), (std::vector<std::string>{"neg", "blind", "pos"}));
}

TEST_P(LanceDBContract, InsertedVectorComesFromContentOrRecord) {
  Learn("embeds along axis one", Vec({{1, 1}}));
  MemoryRecord m;
  m.id = "m";
  m.ns = "a-main";
  m.content = "embeds along axis one";
  m.vector = Vec({{0, 1}});
  ASSERT_TRUE(store_->InsertMemory(m).ok());
  ASSERT_TRUE(Put("other", "a-main", "other", Vec({{0, 0.7f}, {1, 0.7f}})).ok());
  const std::string first = P().insert_recomputes_vector ? "m" : "other";
  EXPECT_EQ(SearchIds(Vec({{1, 1}}), 1), (std::vector<std::string>{first}));
}

TEST_P(LanceDBContract, DuplicateIdReplacesOrFails) {
  ASSERT_TRUE(Put("dup", "a-main", "first", Vec({{0, 1}})).ok());
  Status s = Put("dup", "b-main", "second", Vec({{1, 1}}));
  if (P().duplicate_insert_replaces) {
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(ListIds("a-main").empty());
    auto r = store_->Search("memories", Vec({{1, 1}}), 10, "");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().content, "second");
  } else {
    EXPECT_FALSE(s.ok());
    auto r = store_->Search("memories", Vec({{0, 1}}), 10, "");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().content, "first");
  }
}

TEST_P(LanceDBContract, ScoreWeighsImportanceWhereTheStoreDoes) {
  ASSERT_TRUE(Put("a", "a-main", "a", Vec({{0, 0.9f}, {1, 0.436f}})).ok());
  ASSERT_TRUE(Put("b", "a-main", "b", Vec({{0, 0.6f}, {1, 0.8f}})).ok());
  ASSERT_TRUE(store_->Update("memories", "a", Json{{"importance", 0.5}}).ok());
  EXPECT_EQ(SearchIds(Vec({{0, 1}}), 10), P().score_uses_importance
                                              ? (std::vector<std::string>{"b", "a"})
                                              : (std::vector<std::string>{"a", "b"}));
  // An importance of 0 or less counts as 1.
  ASSERT_TRUE(store_->Update("memories", "a", Json{{"importance", 0.0}}).ok());
  EXPECT_EQ(SearchIds(Vec({{0, 1}}), 10), (std::vector<std::string>{"a", "b"}));
}

TEST_P(LanceDBContract, VersionHistoryOfCorrections) {
  ASSERT_TRUE(Put("m", "a-main", "v1", Vec({{0, 1}})).ok());
  ASSERT_TRUE(store_->UpdateMemoryContent("m", "v2", "yoral_correction").ok());
  auto h = store_->GetVersionHistory("m");
  ASSERT_TRUE(h.ok());
  if (P().version_order == VersionOrder::kNone) {
    EXPECT_TRUE(h->empty());
    return;
  }
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0]["version"], 2);
  EXPECT_EQ((*h)[0]["content"], "v2");
  EXPECT_EQ((*h)[0]["source"], "yoral_correction");
  EXPECT_EQ((*h)[0]["reason"], "corrected");
  EXPECT_EQ((*h)[0]["timestamp"], FormatRFC3339(clock_.Now()));

  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store_->UpdateMemoryContent("m", "v3", "consolidate").ok());
  h = store_->GetVersionHistory("m");
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 2u);
  const bool newest_first = P().version_order == VersionOrder::kNewestFirst;
  EXPECT_EQ((*h)[newest_first ? 0 : 1]["version"], 3);
  EXPECT_EQ((*h)[newest_first ? 1 : 0]["version"], 2);
  auto r = store_->Search("memories", Vec({{0, 1}}), 1, "");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().content, "v3");

  auto none = store_->GetVersionHistory("unknown");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(store_->UpdateMemoryContent("unknown", "x", "s").ok());
  none = store_->GetVersionHistory("unknown");
  ASSERT_TRUE(none.ok());
  if (P().content_update_unknown_id_records_version) {
    ASSERT_EQ(none->size(), 1u);
    EXPECT_EQ((*none)[0]["version"], 1);
  } else {
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(ListIds(), (std::set<std::string>{"m"}));
}

TEST_P(LanceDBContract, CorrectionReembedsUnlessEmbedderFails) {
  ASSERT_TRUE(Put("m", "a-main", "about axis zero", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("o", "a-main", "halfway", Vec({{0, 0.7f}, {1, 0.7f}})).ok());
  Learn("about axis one", Vec({{1, 1}}));
  ASSERT_TRUE(store_->UpdateMemoryContent("m", "about axis one", "fix").ok());
  EXPECT_EQ(SearchIds(Vec({{1, 1}}), 1), (std::vector<std::string>{"m"}));

  down_ = true;
  ASSERT_TRUE(store_->UpdateMemoryContent("m", "about something else", "fix").ok());
  down_ = false;
  EXPECT_EQ(SearchIds(Vec({{1, 1}}), 1), (std::vector<std::string>{"m"}));  // old vector kept
}

TEST_P(LanceDBContract, UpdateOfRecallFields) {
  ASSERT_TRUE(Put("m", "a-main", "m", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("n", "a-main", "n", Vec({{1, 1}})).ok());
  EXPECT_TRUE(store_->Update("episodes", "m", Json{{"recall_count", 5}}).ok());
  const std::string t = FormatRFC3339(clock_.Now() + std::chrono::hours(1));
  ASSERT_TRUE(store_
                  ->Update("memories", "m",
                           Json{{"recall_count", Json{{"$inc", "1"}}},
                                {"last_recalled_at", t},
                                {"freshness", "verified"}})
                  .ok());
  ASSERT_TRUE(
      store_->Update("memories", "missing", Json{{"recall_count", Json{{"$inc", "1"}}}}).ok());
  store_->IncrementUseful("m");
  store_->IncrementNotUseful("m");
  store_->IncrementUseful("missing");

  if (!P().forgetting_maps_full) return;  // recall counts are not visible otherwise
  auto cand = store_->GetCandidatesForForgetting();
  ASSERT_TRUE(cand.ok());
  ASSERT_EQ(cand->size(), 2u);
  // Never-recalled memories ("" sorts first) come before recalled ones.
  const Json& n = (*cand)[0];
  const Json& m = (*cand)[1];
  EXPECT_EQ(n["id"], "n");
  EXPECT_EQ(m["id"], "m");
  EXPECT_EQ(m["recall_count"], 2);  // the update and the useful mark
  EXPECT_EQ(m["last_recalled_at"], P().update_keeps_recall_time ? t : "");
  EXPECT_EQ(m["namespace"], "a-main");
  EXPECT_EQ(m["content"], "m");
  EXPECT_EQ(m["tier"], "normal");
  EXPECT_EQ(m["importance"], 1.0);
}

TEST_P(LanceDBContract, RecordRecallsCountsEachIdLikeUpdate) {
  ASSERT_TRUE(Put("m", "a-main", "m", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("n", "a-main", "n", Vec({{1, 1}})).ok());
  const std::string t = FormatRFC3339(clock_.Now() + std::chrono::hours(1));
  EXPECT_TRUE(store_->RecordRecalls({"m", "missing", "n", "m"}, t, "verified").ok());
  EXPECT_TRUE(store_->RecordRecalls({}, t, "verified").ok());

  if (!P().forgetting_maps_full) return;  // recall counts are not visible otherwise
  auto cand = store_->GetCandidatesForForgetting();
  ASSERT_TRUE(cand.ok());
  std::map<std::string, Json> by_id;
  for (const auto& c : *cand) by_id[c["id"].get<std::string>()] = c;
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id["m"]["recall_count"], 2);
  EXPECT_EQ(by_id["n"]["recall_count"], 1);
  EXPECT_EQ(by_id["n"]["last_recalled_at"], P().update_keeps_recall_time ? t : "");
  // The forgetting pass's records carry the same counts and times.
  auto records = store_->GetForgettingRecords();
  ASSERT_TRUE(records.ok()) << records.message();
  ASSERT_EQ(records->size(), 2u);
  for (const ForgetRecord& r : *records) {
    EXPECT_EQ(r.recall_count, r.id == "m" ? 2 : 1);
    EXPECT_EQ(FormatRFC3339(r.last_recalled_at),
              P().update_keeps_recall_time ? t : FormatRFC3339(kZeroTime));
  }
}

TEST_P(LanceDBContract, ForgettingCandidatesSkipCoreAndDeleted) {
  for (int i = 0; i < 105; ++i) {
    ASSERT_TRUE(Put("m" + std::to_string(i), "a-main", "t" + std::to_string(i), Vec({{i % 50, 1}}),
                    0.5, i == 0 ? "core" : "normal")
                    .ok());
  }
  ASSERT_TRUE(store_->SoftDelete("m1", "auto_forget").ok());
  auto cand = store_->GetCandidatesForForgetting();
  ASSERT_TRUE(cand.ok());
  EXPECT_EQ(cand->size(), 103u);
  for (const Json& c : *cand) {
    EXPECT_NE(c["id"], "m0");
    EXPECT_NE(c["id"], "m1");
    EXPECT_EQ(c.size(), P().forgetting_maps_full ? 8u : 7u);
    EXPECT_EQ(c["created_at"], FormatRFC3339(clock_.Now()));
  }
  // The consolidation passes read the same memories in the same order as plain records.
  auto plain = store_->GetConsolidationCandidates();
  ASSERT_TRUE(plain.ok()) << plain.message();
  ASSERT_EQ(plain->size(), cand->size());
  for (size_t i = 0; i < plain->size(); ++i) {
    const CandidateRecord& c = (*plain)[i];
    EXPECT_EQ(c.id, (*cand)[i]["id"]);
    EXPECT_EQ(c.ns, "a-main");
    EXPECT_EQ(c.content, "t" + c.id.substr(1));
    EXPECT_EQ(c.category, "general");
    EXPECT_EQ(FormatRFC3339(c.created_at), FormatRFC3339(clock_.Now()));
  }
  // And the forgetting pass as plain records too.
  auto records = store_->GetForgettingRecords();
  ASSERT_TRUE(records.ok()) << records.message();
  ASSERT_EQ(records->size(), cand->size());
  for (size_t i = 0; i < records->size(); ++i) {
    const ForgetRecord& r = (*records)[i];
    EXPECT_EQ(r.id, (*cand)[i]["id"]);
    EXPECT_EQ(r.ns, "a-main");
    EXPECT_EQ(r.content, "t" + r.id.substr(1));
    EXPECT_EQ(r.tier, "normal");
    EXPECT_EQ(r.recall_count, 0);
    EXPECT_TRUE(IsZeroTime(r.last_recalled_at));
    EXPECT_EQ(FormatRFC3339(r.created_at), FormatRFC3339(clock_.Now()));
  }
}

TEST_P(LanceDBContract, TopByQualityAndSkillCandidates) {
  ASSERT_TRUE(Put("low", "a-main", "low", Vec({{0, 1}}), 0.2).ok());
  ASSERT_TRUE(Put("high", "b-main", "high", Vec({{1, 1}}), 0.9).ok());
  ASSERT_TRUE(Put("mid", "a-main", "mid", Vec({{2, 1}}), 0.75).ok());
  auto top = store_->GetTopByQuality("someone-else", 2);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 2u);
  if (P().top_by_quality_ordered) {
    EXPECT_EQ((*top)[0].id, "high");
    EXPECT_EQ((*top)[1].id, "mid");
    EXPECT_EQ((*top)[0].ns, "b-main");
    EXPECT_EQ((*top)[0].content, "high");
  }
  auto zero = store_->GetTopByQuality("", 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(static_cast<int64_t>(zero->size()),
            std::min<int64_t>(3, P().top_by_quality_zero_limit));

  for (int i = 0; i < 3; ++i) store_->IncrementUseful("high");
  store_->IncrementUseful("mid");
  store_->IncrementUseful("low");
  auto skills = store_->GetSkillCandidates(1, 10);
  ASSERT_TRUE(skills.ok());
  if (!P().skill_candidates) {
    EXPECT_TRUE(skills->empty());
    return;
  }
  ASSERT_EQ(skills->size(), 2u);  // "low" is below quality 0.7
  EXPECT_EQ((*skills)[0].id, "high");
  EXPECT_EQ((*skills)[0].recall_count, 3);
  EXPECT_EQ((*skills)[1].id, "mid");
  skills = store_->GetSkillCandidates(2, 10);
  ASSERT_TRUE(skills.ok());
  EXPECT_EQ(skills->size(), 1u);
}

// Memories read by id come back live, in the order asked, with their stored fields.
TEST_P(LanceDBContract, GetMemoriesReadsLiveRowsByIdInOrder) {
  ASSERT_TRUE(Put("a", "a-main", "alpha", Vec({{0, 1}}), 0.9, "core").ok());
  ASSERT_TRUE(Put("b", "b-main", "beta", Vec({{1, 1}})).ok());
  ASSERT_TRUE(Put("gone", "a-main", "gone", Vec({{2, 1}})).ok());
  ASSERT_TRUE(store_->SoftDelete("gone", "test").ok());
  store_->IncrementUseful("a");
  store_->IncrementUseful("a");
  auto got = store_->GetMemories({"b", "gone", "unknown", "a"});
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 2u);
  const MemoryRecord& b = (*got)[0];
  const MemoryRecord& a = (*got)[1];
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.content, "beta");
  EXPECT_EQ(b.ns, "b-main");
  EXPECT_EQ(b.agent_id, "agent");
  EXPECT_EQ(b.category, "general");
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.tier, "core");
  EXPECT_EQ(a.recall_count, 2);
  auto none = store_->GetMemories({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A merged duplicate raises the stored version by 1 and the stored importance by 0.05 (capped at
// 1), whatever the caller knows of them; the merged wording replaces the content.
TEST_P(LanceDBContract, MergeRaisesStoredVersionAndImportance) {
  Learn("The db lives on b7.", Vec({{0, 1}}));
  ASSERT_TRUE(Put("m", "a-main", "the db lives on b7", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("other", "a-main", "other", Vec({{1, 1}})).ok());
  struct Step {
    double importance_before;  // set first through Update where the store keeps importance
    int merges;
    double importance_after;
  };
  // A store that does not keep a written importance starts every memory at 1.
  const std::vector<Step> steps =
      P().score_uses_importance
          ? std::vector<Step>{{0.5, 1, 0.55}, {0.5, 2, 0.6}, {0.98, 1, 1.0}, {0.98, 2, 1.0}}
          : std::vector<Step>{{1.0, 1, 1.0}, {1.0, 2, 1.0}};
  int64_t version = 1;
  for (const auto& s : steps) {
    if (P().score_uses_importance) {
      ASSERT_TRUE(store_->Update("memories", "m", Json{{"importance", s.importance_before}}).ok());
    }
    MergedMemory got;
    for (int i = 0; i < s.merges; ++i) {
      auto r = store_->MergeDuplicate("m", "The db lives on b7.");
      ASSERT_TRUE(r.ok()) << r.message();
      got = *r;
      EXPECT_EQ(got.version, ++version);
    }
    EXPECT_NEAR(got.importance, s.importance_after, 1e-9)
        << s.importance_before << " merged " << s.merges << " times";
  }
  // The merged memory is still the best match for its own text, with the new wording.
  auto r = store_->Search("memories", Vec({{0, 1}}), 1, "a-main");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().id, "m");
  EXPECT_EQ(r->front().content, "The db lives on b7.");

  EXPECT_FALSE(store_->MergeDuplicate("nope", "x").ok());
  ASSERT_TRUE(store_->SoftDelete("other", "manual_delete").ok());
  EXPECT_FALSE(store_->MergeDuplicate("other", "x").ok());
}

TEST_P(LanceDBContract, ConcurrentMergesEachCount) {
  ASSERT_TRUE(Put("m", "a-main", "text", Vec({{0, 1}})).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(store_->MergeDuplicate("m", "text").ok());
    });
  }
  for (auto& t : threads) t.join();
  auto r = store_->MergeDuplicate("m", "text");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->version, 42);
}

// The durable distillation queue: accepted episodes are listed oldest first until they are
// distilled, by InsertDerived (with their memories) or by the plain mark.
TEST_P(LanceDBContract, QueuedEpisodesUntilDistilled) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    auto id = store_->InsertEpisode("agent-" + std::to_string(i), "a-main",
                                    "episode " + std::to_string(i), "note");
    ASSERT_TRUE(id.ok()) << id.message();
    ids.push_back(*id);
  }
  auto queued_ids = [this] {
    auto q = store_->QueuedEpisodes();
    EXPECT_TRUE(q.ok()) << q.message();
    std::vector<std::string> out;
    if (q.ok()) {
      for (const auto& e : *q) out.push_back(e.id);
    }
    return out;
  };
  EXPECT_TRUE(queued_ids().empty()) << "committed is not yet accepted for distillation";
  for (int i : {2, 0, 3}) ASSERT_TRUE(store_->MarkEpisodeQueued(ids[i]).ok());
  ASSERT_TRUE(store_->MarkEpisodeQueued("ep_unknown").ok());
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{ids[0], ids[2], ids[3]}));
  auto q = store_->QueuedEpisodes();
  ASSERT_TRUE(q.ok());
  const EpisodeRecord& first = q->front();
  EXPECT_EQ(first.agent_id, "agent-0");
  EXPECT_EQ(first.ns, "a-main");
  EXPECT_EQ(first.content, "episode 0");
  EXPECT_EQ(first.category, "note");

  std::vector<MemoryRecord> facts(2);
  for (int i = 0; i < 2; ++i) {
    facts[i].id = "fact" + std::to_string(i);
    facts[i].agent_id = "agent-0";
    facts[i].ns = "f-main";
    facts[i].content = "fact " + std::to_string(i);
    facts[i].category = "distilled";
    facts[i].tier = "normal";
    facts[i].derived_from = ids[0];
  }
  auto statuses = store_->InsertDerived(ids[0], facts);
  ASSERT_EQ(statuses.size(), 2u);
  for (const auto& s : statuses) EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ListIds("f-main"), (std::set<std::string>{"fact0", "fact1"}));
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{ids[2], ids[3]}));

  ASSERT_TRUE(store_->MarkEpisodeDistilled(ids[3]).ok());
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{ids[2]}));
  // An episode that yielded no memory is distilled too.
  EXPECT_TRUE(store_->InsertDerived(ids[2], {}).empty());
  EXPECT_TRUE(queued_ids().empty());

  // An episode stored already queued is listed like one marked afterwards.
  clock_.Advance(std::chrono::seconds(1));
  auto accepted = store_->InsertQueuedEpisode("agent-4", "a-main", "episode 4", "note");
  ASSERT_TRUE(accepted.ok()) << accepted.message();
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{*accepted}));
  q = store_->QueuedEpisodes();
  ASSERT_TRUE(q.ok() && q->size() == 1);
  EXPECT_EQ(q->front().content, "episode 4");
  EXPECT_EQ(q->front().agent_id, "agent-4");
}

TEST_P(LanceDBContract, EpisodesGetUniqueIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = store_->InsertEpisode("agent", "a-main", "episode text", "general");
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(id->rfind("ep_", 0), 0u);
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 5u);
  auto stats = store_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["episode_count"], 5);
}

TEST_P(LanceDBContract, HostileTextIsStoredVerbatim) {
  const std::vector<std::string> ids = {"x'; DROP TABLE memories;--", "quote\"d", "100%_done",
                                        "记忆-一"};
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(
        Put(ids[i], "a-main", ids[i] + " ' \" ; % _ 内容", Vec({{static_cast<int>(i), 1}})).ok())
        << ids[i];
  }
  EXPECT_EQ(ListIds("a-main"), std::set<std::string>(ids.begin(), ids.end()));
  auto r = store_->Search("memories", Vec({{0, 1}}), 1, "a-main");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().content, ids[0] + " ' \" ; % _ 内容");
  ASSERT_TRUE(store_->SoftDelete(ids[0], "manual_delete").ok());
  ASSERT_TRUE(store_->UpdateMemoryContent(ids[3], "改正 ' ;", "s").ok());
  EXPECT_EQ(ListIds("a-main"), std::set<std::string>(ids.begin() + 1, ids.end()));
}

TEST_P(LanceDBContract, ConcurrentReadersAndWritersLoseNothing) {
  constexpr int kWriters = 4, kPerWriter = 40;
  ASSERT_TRUE(Put("hot", "shared", "hot", Vec({{0, 1}}), 0.9).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> search_errors{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (!stop) {
        auto res = store_->Search("memories", Vec({{r, 1}}), 20, r == 0 ? "" : "w1-main");
        if (!res.ok()) search_errors++;
        (void)store_->Stats();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string ns = "w" + std::to_string(w) + "-main";
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string id = ns + "-" + std::to_string(i);
        EXPECT_TRUE(
            Put(id, ns, "content of " + id, Vec({{(w * kPerWriter + i) % kVectorDim, 1}})).ok());
        store_->IncrementUseful("hot");
        if (i % 4 == 3) {
          EXPECT_TRUE(store_->SoftDelete(id, "manual_delete").ok());
        }
        if (i % 5 == 0) {
          EXPECT_TRUE(store_->UpdateMemoryContent(id, "new " + id, "s").ok());
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(search_errors.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    const std::string ns = "w" + std::to_string(w) + "-main";
    EXPECT_EQ(ListIds(ns).size(), static_cast<size_t>(kPerWriter - kPerWriter / 4)) << ns;
  }
  if (P().skill_candidates) {
    auto skills = store_->GetSkillCandidates(1, 10);
    ASSERT_TRUE(skills.ok());
    ASSERT_EQ(skills->size(), 1u);
    EXPECT_EQ(skills->front().recall_count, kWriters * kPerWriter);
  }
}

// A backup taken before changes, deletions and corrections brings back exactly what the store
// held: the live memories with their contents and vectors, versions and the deletion audit.
TEST_P(LanceDBContract, RestoreBringsBackTheBackedUpState) {
  ASSERT_TRUE(Put("a", "a-main", "alpha", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("b", "b-main", "beta", Vec({{1, 1}})).ok());
  ASSERT_TRUE(Put("c", "a-main", "gamma", Vec({{2, 1}})).ok());
  Learn("alpha corrected", Vec({{3, 1}}));
  ASSERT_TRUE(store_->UpdateMemoryContent("a", "alpha corrected", "yoral_correction").ok());
  ASSERT_TRUE(store_->SoftDelete("c", "manual_delete").ok());
  const std::string copy = dir_ + "/copy";
  if (!P().restores_backups) {
    // Whether or not it can write a copy, a store that cannot restore says so.
    (void)store_->Backup(copy);
    EXPECT_FALSE(store_->RestoreFrom(copy).ok());
    return;
  }
  auto history = store_->GetVersionHistory("a");
  auto audit = store_->GetAuditLog(100);
  ASSERT_TRUE(history.ok() && audit.ok());
  ASSERT_TRUE(store_->Backup(copy).ok());
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(store_->VerifyBackup(copy).ok());

  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(store_->UpdateMemoryContent("a", "alpha again", "consolidate").ok());
  ASSERT_TRUE(store_->SoftDelete("b", "merged_into_a").ok());
  ASSERT_TRUE(Put("d", "a-main", "delta", Vec({{4, 1}})).ok());

  ASSERT_TRUE(store_->RestoreFrom(copy).ok());
  EXPECT_EQ(ListIds(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(SearchIds(Vec({{3, 1}}), 1), (std::vector<std::string>{"a"}));
  EXPECT_EQ(SearchIds(Vec({{1, 1}}), 1, "b-main"), (std::vector<std::string>{"b"}));
  auto top = store_->Search("memories", Vec({{3, 1}}), 1, "");
  ASSERT_TRUE(top.ok() && !top->empty());
  EXPECT_EQ(top->front().content, "alpha corrected");
  EXPECT_EQ(store_->GetVersionHistory("a").value(), *history);
  EXPECT_EQ(store_->GetAuditLog(100).value(), *audit);
  auto vecs = store_->StoredVectors({"a", "c", "d", "unknown"});
  ASSERT_TRUE(vecs.ok());
  ASSERT_EQ(vecs->size(), 4u);
  EXPECT_EQ((*vecs)[0], Vec({{3, 1}}));
  EXPECT_TRUE((*vecs)[1].empty());  // deleted at the backup
  EXPECT_TRUE((*vecs)[2].empty());  // inserted after it
  EXPECT_TRUE((*vecs)[3].empty());
  // The restored store goes on working.
  ASSERT_TRUE(Put("e", "a-main", "epsilon", Vec({{5, 1}})).ok());
  EXPECT_EQ(SearchIds(Vec({{5, 1}}), 1), (std::vector<std::string>{"e"}));
}

// A damaged or foreign copy is refused before anything is replaced.
TEST_P(LanceDBContract, RestoreRefusesDamagedCopies) {
  if (!P().restores_backups) GTEST_SKIP() << "the store cannot restore";
  ASSERT_TRUE(Put("a", "a-main", "alpha", Vec({{0, 1}})).ok());
  const std::string good = dir_ + "/good";
  ASSERT_TRUE(store_->Backup(good).ok());
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 100u);
  const std::map<std::string, std::string> damaged = {
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"empty", ""},
      {"foreign", "SQLite format 3 but not really, and not JSON either"},
  };
  ASSERT_TRUE(Put("b", "a-main", "beta", Vec({{1, 1}})).ok());
  for (const auto& [name, content] : damaged) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_FALSE(store_->VerifyBackup(path).ok()) << name;
    EXPECT_FALSE(store_->RestoreFrom(path).ok()) << name;
    EXPECT_EQ(ListIds(), (std::set<std::string>{"a", "b"})) << name;
  }
  EXPECT_FALSE(store_->RestoreFrom(dir_ + "/missing").ok());
  EXPECT_EQ(ListIds(), (std::set<std::string>{"a", "b"}));
}

}  // namespace tamri::store::contract
