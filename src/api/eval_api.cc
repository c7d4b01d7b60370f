/*
 * Serves the recall evaluator over HTTP: it runs a set of queries, lists past runs and generates a
 * query set. Handlers decode the body where they need one, call the evaluator they hold by
 * reference, and turn its result into JSON, so the evaluator must outlive the routes. Requests
 * that cannot be decoded get a 400 before the evaluator is called.
 */
#include "api/eval_api.h"

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tamri::api {

namespace {

constexpr const char* kGenerateNote = "4类别×3难度=12条金标查询，通过 recall 自动获取 expected_ids";

struct RunRequest {
  std::vector<retrieval::EvalQuery> queries;
  std::string model;
  std::string ns;
};

// Gives no value when the body, a top-level field or a single query has the wrong shape, so one
// bad entry rejects the whole request.
std::optional<RunRequest> DecodeRun(const std::string& body) {
  auto obj = ParseJSONObject(body);
  if (!obj.ok()) return std::nullopt;
  RunRequest req;
  Json queries;
  JsonDecoder d(*obj);
  d.Get("queries", queries).Get("model", req.model).Get("namespace", req.ns);
  // An absent "queries" leaves the value null, which the loop treats as an empty list; the
  // evaluator then decides what to do with no queries.
  if (!d.ok() || !(queries.is_null() || queries.is_array())) return std::nullopt;
  for (const Json& q : queries) {
    if (!q.is_object()) return std::nullopt;
    retrieval::EvalQuery eq;
    JsonDecoder qd(q);
    qd.Get("query", eq.query).Get("expected_ids", eq.expected_ids);
    if (!qd.ok()) return std::nullopt;
    req.queries.push_back(std::move(eq));
  }
  return req;
}

}  // namespace

void RegisterEvalRoutes(http::Router& router, retrieval::RecallEvaluator& eval) {
  router.Handle("/api/v1/eval/run", [&eval](const http::Request& r, http::Response& w) {
    auto req = DecodeRun(r.body);
    if (!req) return http::RespondError(w, 400, "invalid body");
    auto run = eval.Run(req->queries, req->model, req->ns);
    if (!run.ok()) {
      // Only the evaluator's own bad-request code blames the caller; other failures become 500.
      const int status = run.status().code() == retrieval::RecallEvaluator::kBadRequest ? 400 : 500;
      return http::RespondError(w, status, run.message());
    }
    http::RespondJSON(w, 200, retrieval::ToJSON(*run));
  });
  router.Handle("/api/v1/eval/history", [&eval](const http::Request&, http::Response& w) {
    auto h = eval.GetHistory();
    OJson runs = OJson::array();
    for (const auto& run : h.runs) runs.push_back(retrieval::ToJSON(run));
    OJson out;
    out["count"] = h.runs.size();
    out["runs"] = std::move(runs);
    if (!h.trend.empty()) out["trend"] = h.trend;
    http::RespondJSON(w, 200, out);
  });
  router.Handle("/api/v1/eval/generate", [&eval](const http::Request& r, http::Response& w) {
    auto obj = ParseJSONObject(r.body);
    std::string ns;
    int count = 0;  // read for the caller's sake; all twelve queries are always generated
    if (obj.ok()) {
      JsonDecoder d(*obj);
      // Decoding count still checks it: a value of the wrong type gets a 400.
      d.Get("namespace", ns).Get("count", count);
      if (!d.ok()) obj = d.status();
    }
    if (!obj.ok()) return http::RespondError(w, 400, "invalid body");
    OJson queries = OJson::array();
    for (const auto& g : eval.Generate(ns)) {
      OJson q;
      q["query"] = g.query;
      q["expected_ids"] = g.expected_ids;
      q["category"] = g.category;
      q["difficulty"] = g.difficulty;
      queries.push_back(std::move(q));
    }
    OJson out;
    // Taken before the move below empties the array.
    out["count"] = queries.size();
    out["note"] = kGenerateNote;
    out["queries"] = std::move(queries);
    http::RespondJSON(w, 200, out);
  });
}

}  // namespace tamri::api
