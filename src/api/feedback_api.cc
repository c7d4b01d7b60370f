/*
 * Turns feedback about a memory into store updates and serves a memory's version history. The
 * feedback handlers share one decoder, refuse a bad body or an empty required field with 400, and
 * then call the store. Around the store sit optional helpers, each used only when its pointer is
 * set, so the store alone is enough to run the endpoints. Deprecation and a successful correction
 * also drop cached recalls. Correction does the most: after writing its reply it sends notices and
 * then tells dependent memories.
 */
#include "api/feedback_api.h"

#include "common/log.h"
#include "common/text.h"
#include "governance/eventbus.h"
#include "integrations/ws_bus.h"
#include "retrieval/search_cache.h"
#include "selfopt/causal.h"
#include "selfopt/dashboard.h"
#include "selfopt/metrics.h"
#include "selfopt/quality_monitor.h"
#include "selfopt/vprop.h"

namespace tamri::api {

namespace {

// Stands in as the source when a correction names none; an empty string counts as none.
constexpr const char* kDefaultCorrectionSource = "yoral_correction";
// Serves both as the registered route and as the prefix that Versions cuts from the path, so the
// two stay in step.
constexpr const char* kVersionsPrefix = "/api/v1/memory/";

// One shape for all the feedback bodies. A field the client leaves out stays empty, and the
// handler checks those it needs.
struct FeedbackRequest {
  std::string memory_id;
  std::string reason;
  std::string new_content;
  std::string source;
};

// False when the body is not a JSON object or a field has the wrong type. A missing field is not
// an error here. The decoder remembers a failure, so the single check at the end covers all four
// reads.
bool Decode(const http::Request& r, FeedbackRequest& req) {
  auto body = ParseJSONObject(r.body);
  if (!body.ok()) return false;
  JsonDecoder d(*body);
  d.Get("memory_id", req.memory_id).Get("reason", req.reason);
  d.Get("new_content", req.new_content).Get("source", req.source);
  return d.ok();
}

}  // namespace

// Deprecate and Correct call this after the store call. Dropping the cache earlier would let a
// recall running in between refill it with the old content. Mark leaves the cache alone.
void FeedbackAPI::InvalidateRecalls() {
  // The memory's namespace is not known here; "shared" drops every cached recall.
  if (deps_.cache) deps_.cache->Invalidate("shared");
}

// Shared body of MarkUseful and MarkNotUseful; `useful` picks the decision id, the outcome and the
// store counter.
void FeedbackAPI::Mark(const http::Request& r, http::Response& w, bool useful) {
  FeedbackRequest req;
  if (!Decode(r, req)) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  if (req.memory_id.empty()) {
    http::RespondError(w, 400, "memory_id required");
    return;
  }
  // Comes before the quality check and the gauge sync, so that both read the dashboard after this
  // vote.
  if (deps_.dashboard) deps_.dashboard->RecordFeedback(useful);
  if (deps_.vprop) {
    // The decision id joins the vote and the memory: a useful vote for "m1" gives "useful_m1", the
    // opposite vote "notuseful_m1". Repeated votes of one kind therefore share an id.
    deps_.vprop->RecordDecision((useful ? "useful_" : "notuseful_") + req.memory_id,
                                {req.memory_id}, "user_feedback", useful ? "success" : "failure",
                                "");
  }
  if (useful) {
    deps_.store->IncrementUseful(req.memory_id);
  } else {
    deps_.store->IncrementNotUseful(req.memory_id);
  }
  if (deps_.dashboard && deps_.monitor) {
    auto counters = deps_.dashboard->Counters();
    // The second argument is the total of both kinds of vote: 7 useful and 3 not useful give 10.
    auto flagged = deps_.monitor->Check(req.memory_id,
                                        counters.useful_count + counters.not_useful_count,
                                        deps_.dashboard->QualityScore());
    // A flag leads to a log line and nothing else; the client gets the same reply either way.
    if (flagged) {
      Logf("[quality] low-quality memory flagged: id={} score={:.2f} status={}",
           flagged->memory_id, flagged->score, flagged->status);
    }
  }
  // The dashboard's rates, the deprecations per day among them, go to the gauges.
  if (deps_.dashboard && deps_.metrics) deps_.metrics->SyncFromDashboard(deps_.dashboard->Metrics());
  http::RespondJSON(w, 200, Json{{"memory_id", req.memory_id}, {"status", "ok"}});
}

// The reason is optional and reaches the store empty when the client gives none.
void FeedbackAPI::Deprecate(const http::Request& r, http::Response& w) {
  FeedbackRequest req;
  if (!Decode(r, req)) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  if (req.memory_id.empty()) {
    http::RespondError(w, 400, "memory_id required");
    return;
  }
  if (deps_.dashboard) deps_.dashboard->RecordDeprecation();
  (void)deps_.store->SoftDelete(req.memory_id, req.reason);
  InvalidateRecalls();
  http::RespondJSON(w, 200, Json{{"memory_id", req.memory_id}, {"status", "deprecated"}});
}

void FeedbackAPI::FillVersionHistory(const std::string& memory_id, const std::string&,
                                     const std::string&, const std::string& source) {
  // Without a WebSocket bus this is a no-op, and Correct still goes on to the event bus.
  if (!deps_.ws) return;
  OJson data;
  data["memory_id"] = memory_id;
  data["new_version"] = 1;
  data["reason"] = source;
  deps_.ws->Broadcast("memory.updated", data);
}

// The status of the store update decides the reply and whether the cascade runs; the notices
// between them do not depend on it.
void FeedbackAPI::Correct(const http::Request& r, http::Response& w) {
  FeedbackRequest sent;
  if (!Decode(r, sent)) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  if (sent.memory_id.empty() || sent.new_content.empty()) {
    http::RespondError(w, 400, "memory_id and new_content required");
    return;
  }
  // The dashboard, the store and the causal trace get this value with the default filled in, while
  // the notice below gets sent.source.
  const std::string source = sent.source.empty() ? kDefaultCorrectionSource : sent.source;
  if (deps_.dashboard) deps_.dashboard->RecordCorrection(source);
  if (deps_.vprop) {
    deps_.vprop->RecordDecision("correct_" + sent.memory_id, {sent.memory_id}, "user_correct",
                                "success", "");
  }
  Status s = deps_.store->UpdateMemoryContent(sent.memory_id, sent.new_content, source);
  if (!s.ok()) {
    // A failed update keeps the cached recalls.
    http::RespondError(w, 500, "correct failed: " + s.message());
  } else {
    InvalidateRecalls();
    http::RespondJSON(w, 200, Json{{"memory_id", sent.memory_id}, {"status", "corrected"}});
  }

  // Correction notices, whatever the outcome, with the fields as the client sent them.
  FillVersionHistory(sent.memory_id, "", sent.new_content, sent.source);
  if (deps_.events) {
    deps_.events->Publish("memory.updated", Json{{"memory_id", sent.memory_id},
                                                 {"new_version", 0},
                                                 {"reason", "corrected"}});
  }

  // The cascade: the correction becomes a version in the causal trace, and every memory that
  // depends on the corrected one is told that its source changed.
  if (s.ok() && deps_.causal) {
    deps_.causal->RecordVersion(sent.memory_id, sent.new_content, source, "manual_correction");
    deps_.causal->AddDependency(sent.memory_id, sent.memory_id + "_old");
    for (const auto& dep : deps_.causal->GetAffected(sent.memory_id)) {
      // Without a WebSocket bus the loop stops at its first dependent, but the version and the
      // dependency above are already recorded.
      if (!deps_.ws) break;
      OJson data;
      data["memory_id"] = dep;
      data["new_version"] = 0;
      // A correction of "m1" reaches its dependents with the reason "cascade_from_m1".
      data["reason"] = "cascade_from_" + sent.memory_id;
      deps_.ws->Broadcast("memory.updated", data);
    }
  }
}

// Methods other than GET get a plain-text 404, as if the route did not exist.
void FeedbackAPI::Versions(const http::Request& r, http::Response& w) {
  if (r.method != "GET") {
    http::RespondText(w, 404, "404 page not found");
    return;
  }
  std::string id = r.PathParam("id");
  // Fallback for when the router supplies no "id" parameter. "/api/v1/memory/m1/versions" leaves
  // "m1/versions" and then "m1"; "/api/v1/memory/m1/" also ends as "m1". "/api/v1/memory/" leaves
  // nothing and is answered with 400.
  if (id.empty() && StartsWith(r.path, kVersionsPrefix)) {
    std::string rest = r.path.substr(std::string_view(kVersionsPrefix).size());
    if (EndsWith(rest, "/versions")) rest.resize(rest.size() - std::string_view("/versions").size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    id = rest;
  }
  if (id.empty()) {
    http::RespondError(w, 400, "id required");
    return;
  }
  auto history = deps_.store->GetVersionHistory(id);
  if (!history.ok()) {
    http::RespondError(w, 500, "get versions failed: " + history.message());
    return;
  }
  Json reply{{"count", history->size()}, {"memory_id", id}};
  // Set explicitly so that an empty history is sent as [] and not as null.
  reply["versions"] = Json::array();
  for (auto& v : *history) reply["versions"].push_back(std::move(v));
  http::RespondJSON(w, 200, reply);
}

// The handlers keep a reference to `api`, so it must outlive the router.
void RegisterFeedbackRoutes(http::Router& router, FeedbackAPI& api) {
  auto bind = [&api](void (FeedbackAPI::*fn)(const http::Request&, http::Response&)) {
    return [&api, fn](const http::Request& r, http::Response& w) { (api.*fn)(r, w); };
  };
  router.Handle("/api/v1/feedback/useful", bind(&FeedbackAPI::MarkUseful));
  router.Handle("/api/v1/feedback/not-useful", bind(&FeedbackAPI::MarkNotUseful));
  router.Handle("/api/v1/feedback/deprecate", bind(&FeedbackAPI::Deprecate));
  router.Handle("/api/v1/feedback/correct", bind(&FeedbackAPI::Correct));
  router.Handle(kVersionsPrefix, bind(&FeedbackAPI::Versions));
}

}  // namespace tamri::api
