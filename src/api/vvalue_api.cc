/*
 * Records decisions with their outcome and reads back the values that result for decisions and
 * memories. Writing goes through one route, which checks types first and sizes second before it
 * calls the propagator; the two reading routes ask the same propagator directly. The propagator
 * and the clock are captured by reference and must outlive the router.
 */
#include "api/vvalue_api.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/ids.h"
#include "common/json.h"

namespace tamri::api {
namespace {

// What one decision may carry: every id and text is kept (and written to Redis) as given.
constexpr size_t kMaxMemoryIDs = 1000;
// Counted in bytes, not characters, and inclusive: 256 passes and 257 is refused.
constexpr size_t kMaxTextBytes = 256;

// An empty text when the decision is within the limits, else the error to answer.
std::string CheckLimits(const std::vector<std::string>& memory_ids, const std::string& action,
                        const std::string& outcome, const std::string& parent_id) {
  // Checked first, so the loop over the ids never runs for more than 1000 of them.
  if (memory_ids.size() > kMaxMemoryIDs) {
    return fmt::format("memory_ids: at most {} ids", kMaxMemoryIDs);
  }
  for (const auto& id : memory_ids) {
    if (id.size() > kMaxTextBytes) {
      return fmt::format("memory_ids: an id is longer than {} bytes", kMaxTextBytes);
    }
  }
  // Going through pointers avoids copying the three texts. They share one message, so the answer
  // does not tell which of them was too long.
  for (const auto* text : {&action, &outcome, &parent_id}) {
    if (text->size() > kMaxTextBytes) {
      return fmt::format("action, outcome and parent_id: at most {} bytes each", kMaxTextBytes);
    }
  }
  return "";
}

}  // namespace

void RegisterVValueRoutes(http::Router& router, selfopt::VPropagator& vprop, const Clock& clock) {
  router.Handle("/api/v1/vvalue/decisions", [&vprop](const http::Request&, http::Response& w) {
    // Starting from an explicit array gives [] when nothing has been recorded.
    OJson list = OJson::array();
    for (const auto& d : vprop.ListRecentDecisions(20)) list.push_back(selfopt::ToJSON(d));
    http::RespondJSON(w, 200, list);
  });
  router.Handle("/api/v1/vvalue/memory/", [&vprop](const http::Request& req, http::Response& w) {
    static constexpr std::string_view kPrefix = "/api/v1/vvalue/memory/";
    // The id is everything after the prefix, so ".../memory/m1" gives "m1", and a path that ends
    // at the prefix gives an empty id and a 400.
    std::string id = req.path.size() > kPrefix.size() ? req.path.substr(kPrefix.size()) : "";
    if (id.empty()) {
      http::RespondError(w, 400, "memory_id required");
      return;
    }
    Json out{{"memory_id", id}, {"v_value", vprop.GetMemVValue(id)}};
    http::RespondJSON(w, 200, out);
  });
  router.Handle(
      "/api/v1/trace/vprop", [&vprop, &clock](const http::Request& req, http::Response& w) {
        std::vector<std::string> memory_ids;
        std::string action, outcome, parent_id;
        auto obj = ParseJSONObject(req.body);
        bool ok = obj.ok();
        if (ok) {
          JsonDecoder d(*obj);
          d.Get("memory_ids", memory_ids)
              .Get("action", action)
              .Get("outcome", outcome)
              .Get("parent_id", parent_id);
          ok = d.ok();
        }
        // A body that does not decode and a list that is missing or empty share one answer, so no
        // decision is recorded without a memory.
        if (!ok || memory_ids.empty()) {
          http::RespondError(w, 400, "memory_ids and outcome required");
          return;
        }
        if (std::string err = CheckLimits(memory_ids, action, outcome, parent_id); !err.empty()) {
          http::RespondError(w, 400, err);
          return;
        }
        // The id is made from the clock only after all checks have passed, so refused requests use
        // none up.
        vprop.RecordDecision(NewClockID("trace", clock), memory_ids, action, outcome, parent_id);
        http::RespondJSON(w, 200, Json{{"status", "propagated"}});
      });
}

}  // namespace tamri::api
