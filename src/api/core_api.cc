/*
 * Handles committing, recalling, feedback, bootstrap and statistics over one memory store. A
 * commit picks a namespace, encodes the text, then either merges it into a near-identical memory
 * or stores it as an episode for distillation. A recall asks the retrieval pipeline, falls back to
 * the graph's text search and, except in keyword mode, tops up thin answers from "shared".
 * Follow-up work goes to the task runner, or runs inline when there is none. Several collaborators
 * in deps_ are optional and tested before use; the store and the pipeline must be set.
 */
#include "api/core_api.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "distill/engine.h"
#include "distill/rules.h"
#include "governance/conflicts.h"
#include "governance/eventbus.h"
#include "graph/graph_store.h"
#include "retrieval/embedder.h"
#include "retrieval/reranker.h"
#include "retrieval/search_cache.h"
#include "selfopt/dashboard.h"
#include "selfopt/flow.h"
#include "selfopt/metrics.h"
#include "selfopt/validator.h"
#include "selfopt/vprop.h"

namespace tamri::api {

namespace {

constexpr const char* kShared = "shared";
constexpr const char* kMemories = "memories";
constexpr int kDupCandidates = 5;
// Lowest cosine similarity at which CommitWith treats two differing texts as the same memory:
// 0.985 merges, 0.97 does not.
constexpr double kNearDupSimilarity = 0.98;
// Counted in bytes, not characters: Chinese text at three bytes a character has about 66
// characters scanned, and a keyword cut by the boundary does not match.
constexpr size_t kKeywordScanBytes = 200;
constexpr int kValidationMemories = 50;
// An answer with two results is thin and may gain up to kTopUpCount more; one with three is left
// alone.
constexpr size_t kTopUpBelow = 3;
constexpr int kTopUpCount = 5;
// Given to each topped-up result as it stands; it is not derived from the search.
constexpr double kTopUpScore = 0.5;
constexpr int kBootstrapSize = 10;
constexpr size_t kDecisionIDs = 5;
constexpr const char* kDistillNote =
    "content queued for distillation, will appear in recall after processing";

// Compared with the whole category; a match decides the namespace before the content is looked at.
const char* const kSharedCategories[] = {
    "配置",           "system_fact", "user_pref", "proj_context",
    "infrastructure", "project",     "环境",      "工具"};
// Matched as case-sensitive substrings: "docker" is found inside "dockerfile", but not in
// "Docker".
const char* const kSharedKeywords[] = {
    "Yoral",      "sudo密码", "sudo 密码", "密码是", "GPU",      "显存",    "内存",  "服务器",
    "网络",       "端口",     "Ollama",    "CUDA",   "NVIDIA",   "systemd", "nginx", "docker",
    "prometheus", "lancedb",  "设计文档",  "技术栈", "项目路径", "项目结构"};

// Reply objects are written with their keys in byte order; records inside keep their own order.
OJson ResultsJSON(const std::vector<store::RecallResult>& results) {
  return store::ToJSONList(results);
}

// One timed stage of a debug recall. An empty detail is left out of the JSON.
struct StepInfo {
  std::string step;
  std::string status;
  int64_t latency_ms = 0;
  std::string detail;
};

OJson ToJSON(const StepInfo& s) {
  OJson j;
  j["step"] = s.step;
  j["status"] = s.status;
  j["latency_ms"] = s.latency_ms;
  if (!s.detail.empty()) j["detail"] = s.detail;
  return j;
}

// Uses the steady clock, so a change of wall time cannot distort a latency. Fractions are cut off:
// 0.9 ms reads as 0.
int64_t MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

// Decodes a request body into an object; false when it is not one.
bool ParseBody(const http::Request& r, Json& out) {
  auto parsed = ParseJSONObject(r.body);
  if (!parsed.ok()) return false;
  out = std::move(*parsed);
  return true;
}

// Zero and empty fields mean "not given". The handlers fill them in later, through EffectiveLimit
// and AgentNamespace among others.
struct RecallRequest {
  std::string query;
  int64_t limit = 0;
  int64_t top_k = 0;
  std::string ns;
  std::string agent_id;
  double diversity = 0;
  std::string mode;
  bool explain = false;
};

// Missing keys are accepted, so each caller has to check for an empty query itself.
bool DecodeRecall(const http::Request& r, RecallRequest& req) {
  Json body;
  if (!ParseBody(r, body)) return false;
  JsonDecoder d(body);
  d.Get("query", req.query).Get("limit", req.limit).Get("top_k", req.top_k);
  d.Get("namespace", req.ns).Get("agent_id", req.agent_id).Get("diversity", req.diversity);
  d.Get("mode", req.mode).Get("explain", req.explain);
  return d.ok();
}

// How a result's score was made: the pipeline's account when it has one; results added after
// it are the top-up from "shared" and the graph's text search.
Json ExplainResult(const store::RecallResult& r, const retrieval::RecallExplanation& e) {
  auto it = e.by_id.find(r.id);
  if (it == e.by_id.end()) {
    return Json{{"source", r.category == "graph_fallback" ? "graph_fallback" : "shared_top_up"}};
  }
  const retrieval::ScoreExplanation& x = it->second;
  // A graph hit reports only its origin, without any scores.
  if (x.source == "graph") return Json{{"source", "graph"}};
  Json out{{"fused_score", x.fused_score},
           {"identifier_score", x.identifier_score},
           {"keyword_score", x.keyword_score},
           {"mmr_position", x.mmr_position},
           {"quality_score", x.quality_score},
           {"ranker", e.ranker},
           {"rerank_score", x.rerank_score},
           {"source", x.source}};
  // The key is left out when there is no similarity, so a reader can tell "none" from 0.
  if (x.vector_similarity) out["vector_similarity"] = *x.vector_similarity;
  return out;
}

// Adds the explanation of each result and of the whole answer to a recall reply.
void AddExplanation(OJson& reply, const std::vector<store::RecallResult>& results,
                    const retrieval::RecallExplanation& e) {
  OJson& list = reply["results"];
  // Explanations are attached by index, so `results` must be the very list the reply was built
  // from, in the same order. The is_array test covers an answer whose "results" is null.
  for (size_t i = 0; i < results.size() && list.is_array(); ++i) {
    list[i]["explain"] = ExplainResult(results[i], e);
  }
  Json whole{{"cache", "bypassed"}, {"ranker", e.ranker}};
  if (!e.fallback_reason.empty()) whole["fallback_reason"] = e.fallback_reason;
  // The reply's keys stay in byte order.
  OJson out;
  // OJson keeps insertion order, so a key added now would land at the end. The reply is rebuilt
  // instead, with "explain" placed before the first greater key: count, mode, results becomes
  // count, explain, mode, results.
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (!out.contains("explain") && it.key() > "explain") out["explain"] = whole;
    out[it.key()] = std::move(it.value());
  }
  // Needed when no key sorts after "explain", because the loop then never inserted it.
  if (!out.contains("explain")) out["explain"] = std::move(whole);
  reply = std::move(out);
}

// Takes `limit`, then `top_k`, then 10, skipping values below 1: limit 0 with top_k 20 gives 20,
// and limit -5 alone gives 10. The cap is applied before the narrowing cast, so a huge request
// cannot overflow int, nor can the 2 * limit in RecallDebug.
int EffectiveLimit(const RecallRequest& req) {
  int64_t limit = req.limit;
  if (limit < 1) limit = req.top_k;
  if (limit < 1) limit = 10;
  return static_cast<int>(std::min<int64_t>(limit, 100000));
}

// Graph rows are loosely typed: a missing or null field reads as empty text, and a non-string
// value is formatted rather than dropped.
std::string TextOf(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return FormatValue(*it);
}

}  // namespace

// Matching by prefix puts a whole family of agents into one namespace: "hermes" and "hermes-2"
// both map to "hermes-main", while "bot7" gets its own "bot7-main".
std::string AgentNamespace(const std::string& agent_id) {
  if (agent_id.empty()) return "default-main";
  if (StartsWith(agent_id, "hermes")) return "hermes-main";
  if (StartsWith(agent_id, "openclaw")) return "openclaw-main";
  return agent_id + "-main";
}

// Tests the category first, then the start of the content, and falls back to the agent's own
// namespace. For agent "bot7", category "project" gives "shared" whatever the text, "nginx
// restarted" gives "shared" by keyword, and "likes tea" in another category gives "bot7-main".
std::string ClassifyNamespace(const std::string& category, const std::string& agent_id,
                              const std::string& content) {
  for (const char* c : kSharedCategories) {
    if (category == c) return kShared;
  }
  // The shortest keyword, "GPU", has three bytes, so shorter content cannot match.
  if (content.size() > 2) {
    std::string_view head(content.data(), std::min(content.size(), kKeywordScanBytes));
    for (const char* k : kSharedKeywords) {
      if (head.find(k) != std::string_view::npos) return kShared;
    }
  }
  return AgentNamespace(agent_id);
}

// Sums in double to limit rounding over long float vectors. If the lengths differ, only the common
// leading part counts. Example: {3,4} and {6,8} give dot 50 and squared norms 25 and 100, so 50 /
// sqrt(2500) = 1.
double CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  size_t n = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  // An all-zero or empty vector has no direction; returning 0 avoids dividing by zero and keeps it
  // below any duplicate threshold.
  if (na == 0 || nb == 0) return 0;
  return dot / std::sqrt(na * nb);
}

// Turns graph rows into recall results in their given order, skipping rows that are not objects.
std::vector<store::RecallResult> ConvertFallbackResults(const std::vector<Json>& rows) {
  std::vector<store::RecallResult> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    store::RecallResult r;
    auto pr = row.find("pagerank");
    // Only a floating-point pagerank becomes the score; a row without one gets the middle value
    // 0.5.
    r.score = (pr != row.end() && pr->is_number_float()) ? pr->get<double>() : 0.5;
    r.id = TextOf(row, "id");
    std::string name = TextOf(row, "name"), relation = TextOf(row, "relation");
    std::string source = TextOf(row, "source"), target = TextOf(row, "target");
    // A row named "n" reads "[graph] n: a --[uses]--> b"; without a name it reads "[graph] a
    // --[uses]--> b".
    if (!name.empty()) {
      r.content = fmt::format("[graph] {}: {} --[{}]--> {}", name, source, relation, target);
    } else {
      r.content = fmt::format("[graph] {} --[{}]--> {}", source, relation, target);
    }
    // ExplainResult recognises these results by this exact category, so the two strings must
    // change together.
    r.category = "graph_fallback";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<store::RecallResult> GraphExpanderAdapter::ExpandFromResults(
    const std::vector<store::RecallResult>& results, const std::string& ns, int max_hops) {
  // Without a graph the expansion is simply empty, so callers need no test of their own.
  if (!graph_) return {};
  return graph_->ExpandFromResults(results, ns, max_hops);
}

// The second initialiser reads deps_, not the moved-from parameter, so deps_ must be declared
// before trust_update_ in the class. The task captures the graph pointer alone rather than `this`.
CoreAPI::CoreAPI(CoreDeps deps)
    : deps_(std::move(deps)), trust_update_(deps_.runner, "trust-scores", [graph = deps_.graph] {
        if (!graph) return;
        Status s = graph->UpdateEdgeTrustScores();
        if (!s.ok()) Logf("[tamrid] update trust scores: {}", s.message());
      }) {}

// With no runner the function runs on the caller's thread before this returns, so a task must be
// correct both inline and deferred. Tasks that capture `this` also need the CoreAPI to outlive
// them.
void CoreAPI::Background(const char* name, std::function<void()> fn) {
  if (deps_.runner) {
    deps_.runner->Spawn(name, std::move(fn));
  } else {
    fn();
  }
}

void CoreAPI::InvalidateRecalls(const std::string& ns) {
  if (deps_.cache) deps_.cache->Invalidate(ns);
}

// ---- commit ----

void CoreAPI::Commit(const http::Request& r, http::Response& w) {
  CommitRequest req;
  Json body;
  bool decoded = ParseBody(r, body);
  if (decoded) {
    JsonDecoder d(body);
    d.Get("agent_id", req.agent_id).Get("namespace", req.ns).Get("content", req.content);
    d.Get("category", req.category);
    decoded = d.ok();
  }
  if (!decoded) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  // CommitWith fills in the namespace on its own copy, while the events need the request as the
  // client sent it.
  CommitRequest sent = req;
  CommitWith(std::move(req), w);
  PublishCommitEvents(sent);
}

void CoreAPI::PublishCommitEvents(const CommitRequest& sent) {
  // Events go out only for a namespace the client named; one chosen by ClassifyNamespace is not
  // published.
  if (!deps_.events || sent.ns.empty()) return;
  // Captures copies, so the task depends neither on the request nor on this object.
  Background("commit-events", [events = deps_.events, sent] {
    events->Publish("cache.invalidate", Json{{"namespace", sent.ns}, {"reason", "commit"}});
    events->Publish("memory.committed",
                    Json{{"agent_id", sent.agent_id}, {"namespace", sent.ns}, {"memory_id", ""}});
  });
}

// Decides what becomes of one commit. Text that cannot be encoded is stored with a warning (201),
// a duplicate is merged (200), and anything else is stored, checked for contradictions and handed
// to distillation (201). A failed episode insert answers 500 and ends the commit on each of these
// paths.
void CoreAPI::CommitWith(CommitRequest req, http::Response& w) {
  if (req.agent_id.empty() || req.content.empty()) {
    http::RespondError(w, 400, "agent_id and content required");
    return;
  }
  if (req.ns.empty()) req.ns = ClassifyNamespace(req.category, req.agent_id, req.content);
  if (req.category.empty()) req.category = store::kCategoryGeneral;

  // The episode is stored once it is known whether it goes to distillation (it does unless it
  // merges into a memory or cannot be encoded), so an accepted one is stored already queued.
  std::string episode_id;
  // On failure the 500 reply is already written when this returns false, so callers only have to
  // return. On success it sets episode_id, which the replies use.
  auto store_episode = [&](bool queued) {
    auto episode =
        queued ? deps_.store->InsertQueuedEpisode(req.agent_id, req.ns, req.content, req.category)
               : deps_.store->InsertEpisode(req.agent_id, req.ns, req.content, req.category);
    if (!episode.ok()) {
      http::RespondError(w, 500, "insert episode: " + episode.message());
      return false;
    }
    episode_id = *episode;
    return true;
  };

  // A missing embedder is turned into an error result so that it takes the same path as a failed
  // encoding.
  auto vec = deps_.embedder ? deps_.embedder->EncodeSingle(req.content)
                            : Result<std::vector<float>>(Status::Error("no embedder"));
  if (!vec.ok()) {
    // Without a vector neither duplicates nor contradictions can be looked up, so the text is only
    // kept as an unqueued episode.
    if (!store_episode(false)) return;
    http::RespondJSON(w, 201,
                      Json{{"episode_id", episode_id},
                           {"status", "ok"},
                           {"warning", "encode failed: " + vec.message()}});
    return;
  }

  std::vector<store::MemoryRecord> candidates;
  // A failed search is tolerated: the candidates stay empty and the text is treated as new.
  if (auto found = deps_.store->Search(kMemories, *vec, kDupCandidates, req.ns); found.ok()) {
    candidates = std::move(*found);
  }

  for (const auto& c : candidates) {
    const char* reason = nullptr;
    // Equal text is settled without the embedder. Otherwise the candidate is encoded again for the
    // comparison, so a commit costs at most kDupCandidates extra encodings. The embedder cannot be
    // null here, since `vec` came from it.
    if (c.content == req.content) {
      reason = "exact_dup";
    } else if (!c.content.empty()) {
      auto cv = deps_.embedder->EncodeSingle(c.content);
      if (cv.ok() && CosineSimilarity(*vec, *cv) >= kNearDupSimilarity) reason = "near_dup";
    }
    // The first candidate that qualifies takes the merge; later ones are not compared.
    if (!reason) continue;
    // The episode goes in before the merge, so if it cannot be stored the existing memory stays
    // untouched.
    if (!store_episode(false)) return;
    MergeMemory(c.id, req.content, req.ns);
    http::RespondJSON(w, 200,
                      Json{{"episode_id", episode_id},
                           {"memory_id", c.id},
                           {"reason", reason},
                           {"status", "merged"}});
    return;
  }

  // Accepted for distillation: stored queued before the reply, so that a restart distils it even
  // when the process stops before the background hand-over.
  if (!store_episode(deps_.distill && distill::HardRulesPass(req.content))) return;

  // Contradictions with the nearest memories are reported and enter the conflict list.
  std::vector<std::string> conflicts;
  // No duplicates are left at this point, as the loop above returns on the first. A contradiction
  // is named in the reply even when there is no conflict list to add it to.
  for (const auto& c : candidates) {
    if (!governance::IsContradiction(req.content, c.content)) continue;
    conflicts.push_back(c.content);
    if (deps_.conflicts) deps_.conflicts->AddPending(req.content, c.content);
  }

  if (deps_.validator) {
    // Content and namespace are copied because `req` is gone by the time a deferred task runs.
    Background("passive-validation", [this, content = req.content, ns = req.ns] {
      std::vector<float> zeros(store::kVectorDim, 0.0f);
      auto mems = deps_.store->Search(kMemories, zeros, kValidationMemories, ns);
      if (!mems.ok() || mems->empty()) return;
      std::vector<selfopt::MemoryForValidation> items;
      for (const auto& m : *mems) items.push_back({m.id, m.content, m.quality_score});
      deps_.validator->Validate(content, items);
    });
  }

  // The memory_id is empty because this path has created only an episode, not a memory.
  Json reply{{"distill_note", kDistillNote},
             {"episode_id", episode_id},
             {"memory_id", ""},
             {"status", "ok"}};
  if (!conflicts.empty()) reply["conflicts"] = conflicts;
  http::RespondJSON(w, 201, reply);

  // Queued after the reply is filled in, so even an inline run cannot alter the answer.
  Background("distill-handover", [this, episode_id, req] {
    // A distiller takes over the episode entirely. Only without one does the flow get a
    // "graph_update", and then just for content that passes the hard rules.
    if (deps_.distill) {
      deps_.distill->AutoDistillTrigger(episode_id, req.content, req.category, req.ns,
                                        req.agent_id);
      return;
    }
    if (!distill::HardRulesPass(req.content)) return;
    if (deps_.flow) {
      deps_.flow->Enqueue("graph_update", Json{{"episode_id", episode_id}, {"namespace", req.ns}});
    }
  });
}

void CoreAPI::MergeMemory(const std::string& id, const std::string& content,
                          const std::string& ns) {
  // The increments apply to the stored values: a search result carries neither of them.
  auto merged = deps_.store->MergeDuplicate(id, content);
  if (!merged.ok()) Logf("[tamrid] merge duplicate: {}", merged.message());
  // Runs whether or not the merge succeeded, so cached recalls for the namespace are dropped in
  // both cases.
  InvalidateRecalls(ns);
}

// Decodes the whole batch before storing anything, so one malformed item rejects all of it with
// nothing written. Items are only stored as episodes: there is no encoding, duplicate check or
// distillation hand-over here. A missing or null "items" counts as an empty batch.
void CoreAPI::BatchCommit(const http::Request& r, http::Response& w) {
  Json body;
  std::vector<CommitRequest> items;
  bool ok = ParseBody(r, body);
  if (ok) {
    auto it = body.find("items");
    if (it != body.end() && !it->is_null()) {
      if (!it->is_array()) {
        ok = false;
      } else {
        for (const auto& item : *it) {
          // A null item counts as an object without fields and keeps its place, so ids line up
          // with items by position.
          if (item.is_null()) {
            items.emplace_back();
            continue;
          }
          if (!item.is_object()) {
            ok = false;
            break;
          }
          CommitRequest c;
          JsonDecoder d(item);
          d.Get("agent_id", c.agent_id).Get("namespace", c.ns).Get("content", c.content);
          d.Get("category", c.category);
          if (!d.ok()) {
            ok = false;
            break;
          }
          items.push_back(std::move(c));
        }
      }
    }
  }
  if (!ok) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  std::vector<std::string> ids;
  for (auto& c : items) {
    if (c.category.empty()) c.category = store::kCategoryGeneral;
    if (c.ns.empty()) c.ns = ClassifyNamespace(c.category, c.agent_id, c.content);
    auto id = deps_.store->InsertEpisode(c.agent_id, c.ns, c.content, c.category);
    if (!id.ok()) {
      // Episodes inserted before the failing one stay stored: a failure at the third item leaves
      // two.
      http::RespondError(w, 500, "batch insert failed at " + c.agent_id + ": " + id.message());
      return;
    }
    ids.push_back(*id);
  }
  Json reply{{"count", ids.size()}, {"status", "ok"}};
  // An empty batch answers "ids": null rather than [].
  reply["ids"] = ids.empty() ? Json(nullptr) : Json(ids);
  http::RespondJSON(w, 201, reply);
}

// ---- recall ----

void CoreAPI::Recall(const http::Request& r, http::Response& w) {
  RecallRequest req;
  if (!DecodeRecall(r, req)) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  if (req.query.empty()) {
    http::RespondError(w, 400, "query required");
    return;
  }
  const int limit = EffectiveLimit(req);
  const std::string ns = req.ns.empty() ? AgentNamespace(req.agent_id) : req.ns;
  // An explicit 0 cannot be told from an absent value, so both become 0.3.
  const double diversity = req.diversity > 0 ? req.diversity : 0.3;
  // Other names are not rejected: an unknown mode skips the pipeline, and its answer can come only
  // from the top-up.
  const std::string mode = req.mode.empty() ? "hybrid" : req.mode;

  auto fallback = [&] {
    std::vector<Json> rows;
    if (deps_.graph) rows = deps_.graph->FallbackTextSearch(req.query, ns, limit);
    return ConvertFallbackResults(rows);
  };

  retrieval::RecallExplanation explanation;
  // A null pointer means no explanation was asked for; the same pointer later decides whether
  // AddExplanation runs.
  retrieval::RecallExplanation* explain = req.explain ? &explanation : nullptr;

  if (mode == "keyword") {
    auto got = deps_.pipeline->Recall(req.query, ns, limit, diversity, explain);
    std::vector<store::RecallResult> results;
    // This mode turns to the graph on an empty answer too, while the modes below do so only when
    // the pipeline fails.
    if (!got.ok() || got->empty()) {
      results = fallback();
    } else {
      results = std::move(*got);
      // Keyword mode runs no search of its own: it rescores what the pipeline returned. The stable
      // sort keeps the pipeline's order among ties, so scores 0, 2, 2 come out as second, third,
      // first.
      for (auto& x : results) x.score = retrieval::ComputeBM25Score(req.query, x.content);
      std::stable_sort(results.begin(), results.end(),
                       [](const auto& a, const auto& b) { return a.score > b.score; });
      if (results.size() > static_cast<size_t>(limit)) results.resize(limit);
    }
    OJson reply;
    reply["count"] = results.size();
    reply["mode"] = "keyword";
    reply["results"] = ResultsJSON(results);
    if (explain) AddExplanation(reply, results, *explain);
    http::RespondJSON(w, 200, reply);
    // Returns before the top-up, the dashboard and decision records and the trust update, so none
    // of them apply to this mode.
    return;
  }

  std::vector<store::RecallResult> results;
  bool null_results = true;  // an unknown mode answers "results": null when nothing is found
  if (mode == "semantic" || mode == "hybrid") {
    auto got = deps_.pipeline->Recall(req.query, ns, limit, diversity, explain);
    if (!got.ok()) {
      results = fallback();
      // A pipeline failure becomes a 500 only if the graph finds nothing either; otherwise the
      // answer is a 200 marked by the X-Fallback header.
      if (results.empty()) {
        http::RespondError(w, 500, "recall failed: " + got.message());
        return;
      }
      w.SetHeader("X-Fallback", "graph");
    } else {
      results = std::move(*got);
    }
    null_results = false;
  }

  // Thin answers are topped up from "shared".
  if (results.size() < kTopUpBelow && ns != kShared && deps_.embedder) {
    auto vec = deps_.embedder->EncodeSingle(req.query);
    if (vec.ok()) {
      auto shared = deps_.store->Search(kMemories, *vec, kTopUpCount, kShared);
      if (shared.ok()) {
        std::unordered_set<std::string> have;
        for (const auto& x : results) have.insert(x.id);
        for (const auto& m : *shared) {
          // The insert both tests and records the id, so a memory already in the answer is not
          // listed twice.
          if (!have.insert(m.id).second) continue;
          results.push_back(store::RecallResult{m.id, m.content, m.category, kTopUpScore, ""});
          null_results = false;
        }
      }
    }
  }

  // Judged after the fallback and the top-up, so an answer made only of "shared" memories still
  // counts as a hit.
  const bool hit = !results.empty();
  if (deps_.dashboard) deps_.dashboard->RecordRecall(hit);
  if (deps_.vprop) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < results.size() && i < kDecisionIDs; ++i) ids.push_back(results[i].id);
    // The first argument joins query and namespace: "gpu" in "bot7-main" gives
    // "recall_gpu_bot7-main".
    deps_.vprop->RecordDecision("recall_" + req.query + "_" + ns, ids, "auto_recall",
                                hit ? "success" : "failure", "");
  }

  OJson reply;
  reply["count"] = results.size();
  reply["results"] = null_results ? OJson(nullptr) : ResultsJSON(results);
  if (explain) AddExplanation(reply, results, *explain);
  http::RespondJSON(w, 200, reply);

  // Requested once the reply is filled in; the task itself was set up in the constructor.
  if (deps_.graph) trust_update_.Request();
}

// Walks through the stages by hand instead of calling the pipeline, timing each: encode, search,
// rerank, MMR. It has no graph fallback and no top-up, and records nothing, so its results can
// differ from those of Recall.
void CoreAPI::RecallDebug(const http::Request& r, http::Response& w) {
  const auto t0 = std::chrono::steady_clock::now();
  RecallRequest req;
  if (!DecodeRecall(r, req)) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  if (req.query.empty()) {
    http::RespondError(w, 400, "query required");
    return;
  }
  const int limit = EffectiveLimit(req);
  const std::string ns = req.ns.empty() ? AgentNamespace(req.agent_id) : req.ns;
  std::vector<StepInfo> steps;
  auto steps_json = [&] {
    OJson a = OJson::array();
    for (const auto& s : steps) a.push_back(ToJSON(s));
    return a;
  };
  // Early exits still answer 200 with the steps taken so far, so the caller sees which stage ended
  // the run.
  auto reply_empty = [&] {
    OJson reply;
    reply["results"] = OJson::array();
    reply["steps"] = steps_json();
    reply["total_ms"] = MillisSince(t0);
    http::RespondJSON(w, 200, reply);
  };

  // encode
  auto t = std::chrono::steady_clock::now();
  auto vec = deps_.embedder ? deps_.embedder->EncodeSingle(req.query)
                            : Result<std::vector<float>>(Status::Error("no embedder"));
  if (!vec.ok()) {
    steps.push_back({"encode", "error", MillisSince(t), vec.message()});
    reply_empty();
    return;
  }
  steps.push_back({"encode", "ok", MillisSince(t), fmt::format("dim={}", vec->size())});

  // ann_search
  t = std::chrono::steady_clock::now();
  std::vector<std::string> spaces = {ns};
  // Keeps a request for "shared" itself from searching that namespace twice and doubling its
  // candidates.
  if (ns != kShared) spaces.push_back(kShared);
  std::vector<store::MemoryRecord> cands;
  for (const auto& space : spaces) {
    auto found = deps_.store->Search(kMemories, *vec, retrieval::kCandidatesPerNamespace, space);
    // A namespace whose search fails adds no candidates; the other one still counts.
    if (!found.ok()) continue;
    for (auto& m : *found) cands.push_back(std::move(m));
  }
  if (cands.empty()) {
    steps.push_back({"ann_search", "ok", MillisSince(t), "0 candidates"});
    reply_empty();
    return;
  }
  steps.push_back({"ann_search", "ok", MillisSince(t),
                   fmt::format("{} candidates from {} namespaces", cands.size(), spaces.size())});

  // rerank
  t = std::chrono::steady_clock::now();
  // Kept parallel to `cands`: the positions used by the ranking and the MMR picks index both
  // lists, so neither may be reordered or filtered from here on.
  std::vector<std::string> contents;
  for (const auto& c : cands) contents.push_back(c.content);
  retrieval::Ranking ranking;
  if (deps_.reranker) {
    // Asks for twice the limit so that MMR has alternatives to choose from: limit 10 ranks up to
    // 20, and the final loop considers 10 picks.
    ranking = deps_.reranker->Rank(req.query, contents, 2 * limit);
  } else {
    // Without a reranker all candidates keep their search order with one neutral score, and the
    // reason set below makes the step report "fallback".
    for (size_t i = 0; i < contents.size(); ++i) {
      ranking.results.push_back(
          {static_cast<int64_t>(i), retrieval::kNeutralRelevance, contents[i]});
    }
    ranking.fallback_reason = "no reranker";
  }
  std::vector<store::RerankResult> reranked = std::move(ranking.results);
  // The step names the ranker that answered, and why the ones before it did not.
  std::string detail = fmt::format("ranker={}", retrieval::RankerName(ranking.ranker));
  if (!reranked.empty()) detail += fmt::format(", top_score={:.4f}", reranked[0].score);
  if (!ranking.fallback_reason.empty()) detail += " (" + ranking.fallback_reason + ")";
  steps.push_back(
      {"rerank", ranking.fallback_reason.empty() ? "ok" : "fallback", MillisSince(t), detail});

  // mmr
  t = std::chrono::steady_clock::now();
  // The diversity is used as sent: unlike in Recall, an absent value stays 0.0.
  auto picks = retrieval::MMRSelect(reranked, contents, 2 * limit, req.diversity);
  steps.push_back({"mmr", "ok", MillisSince(t),
                   fmt::format("diversity={:.1f}, final={}", req.diversity, picks.size())});

  std::vector<store::RecallResult> results;
  for (size_t p = 0; p < picks.size() && static_cast<int>(p) < limit; ++p) {
    int64_t pos = picks[p];
    // A position outside the candidate list would read out of bounds, so it is skipped; it still
    // uses up one of the `limit` picks.
    if (pos < 0 || pos >= static_cast<int64_t>(cands.size())) continue;
    const auto& m = cands[pos];
    results.push_back(store::RecallResult{m.id, m.content, m.category,
                                          retrieval::RelevanceOf(reranked, pos),
                                          FormatRFC3339(m.created_at)});
  }
  OJson reply;
  reply["count"] = results.size();
  reply["query"] = req.query;
  reply["results"] = ResultsJSON(results);
  reply["steps"] = steps_json();
  reply["total_ms"] = MillisSince(t0);
  http::RespondJSON(w, 200, reply);
}

void CoreAPI::Bootstrap(const http::Request& r, http::Response& w) {
  // An absent agent_id is passed to the store as an empty string, not rejected.
  auto top = deps_.store->GetTopByQuality(r.Query("agent_id"), kBootstrapSize);
  if (!top.ok()) {
    http::RespondError(w, 500, "bootstrap failed: " + top.message());
    return;
  }
  OJson reply;
  reply["count"] = top->size();
  reply["results"] = store::ToJSONList(*top);
  reply["strategy"] = "importance_ranked";
  http::RespondJSON(w, 200, reply);
}

// Passes the store's report through unchanged and updates the gauges as a side effect. A missing
// or non-numeric total leaves its gauge as it was.
void CoreAPI::Stats(const http::Request&, http::Response& w) {
  auto stats = deps_.store->Stats();
  if (!stats.ok()) {
    http::RespondError(w, 500, "stats failed: " + stats.message());
    return;
  }
  // A number sets a gauge, integer or real: only the sidecar's report carries these keys.
  if (deps_.metrics && stats->is_object()) {
    if (auto it = stats->find("total_memories"); it != stats->end() && it->is_number()) {
      deps_.metrics->total_memories().Set(it->get<double>());
    }
    if (auto it = stats->find("total_episodes"); it != stats->end() && it->is_number()) {
      deps_.metrics->total_episodes().Set(it->get<double>());
    }
  }
  http::RespondJSON(w, 200, *stats);
}

void CoreAPI::Feedback(const http::Request& r, http::Response& w) {
  Json body;
  std::string memory_id;
  // A body with only a memory_id is therefore counted as "not useful".
  bool useful = false;
  bool ok = ParseBody(r, body);
  if (ok) {
    JsonDecoder d(body);
    d.Get("memory_id", memory_id).Get("useful", useful);
    ok = d.ok();
  }
  if (!ok) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  if (memory_id.empty()) {
    http::RespondError(w, 400, "memory_id required");
    return;
  }
  Json fields = Json::object();
  // Exactly one of the two counters is touched. The marker takes the place of a value, so the
  // handler need not read the current count first.
  fields[useful ? "useful_count" : "not_useful_count"] = store::IncNumberMarker();
  Status s = deps_.store->Update(kMemories, memory_id, fields);
  if (!s.ok()) {
    http::RespondError(w, 500, "feedback update failed: " + s.message());
    return;
  }
  http::RespondJSON(w, 200, Json{{"status", "ok"}});
}

void RegisterCoreRoutes(http::Router& router, CoreAPI& api) {
  // Wraps a member function as a route handler. The API object is held by reference and must
  // outlive the router. None of these handlers looks at the HTTP method.
  auto bind = [&api](void (CoreAPI::*fn)(const http::Request&, http::Response&)) {
    return [&api, fn](const http::Request& r, http::Response& w) { (api.*fn)(r, w); };
  };
  router.Handle("/api/v1/commit", bind(&CoreAPI::Commit));
  router.Handle("/api/v1/recall", bind(&CoreAPI::Recall));
  router.Handle("/api/v1/recall/debug", bind(&CoreAPI::RecallDebug));
  router.Handle("/api/v1/feedback", bind(&CoreAPI::Feedback));
  router.Handle("/api/v1/bootstrap", bind(&CoreAPI::Bootstrap));
  router.Handle("/api/v1/stats", bind(&CoreAPI::Stats));
  router.Handle("/api/v1/batch-commit", bind(&CoreAPI::BatchCommit));
}

}  // namespace tamri::api
