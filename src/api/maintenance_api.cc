/*
 * Turns HTTP calls into calls on the forgetting, gap, trigger and tuning objects and writes their
 * results as JSON. RegisterMaintenanceRoutes hands each group of routes the objects it needs, and
 * the handlers keep only pointers or references to them, so those objects must outlive the
 * router's last request. MakeGapNotices works the other way round: it builds the callbacks that
 * carry gap changes out to connected clients and the event bus.
 */
#include "api/maintenance_api.h"

#include "common/json.h"
#include "common/text.h"
#include "governance/eventbus.h"
#include "governance/forgetter.h"
#include "integrations/ws_bus.h"
#include "selfopt/gap_detector.h"
#include "selfopt/trigger_manager.h"
#include "selfopt/tuner.h"

namespace tamri::api {
namespace {

constexpr const char* kSystemAgent = "system";

// Decodes a body holding one text field; false when it does not decode.
bool DecodeText(const http::Request& r, const char* key, std::string& out) {
  auto body = ParseJSONObject(r.body);
  if (!body.ok()) return false;
  JsonDecoder d(*body);
  // A missing key is not a decode error: "{}" passes here and a caller that needs the value must
  // test for empty itself, while {"topic":1} fails on its type.
  d.Get(key, out);
  return d.ok();
}

// The handlers capture the pointers by value, because deps refers to a parameter of
// RegisterMaintenanceRoutes that is gone once that function returns.
void RegisterForgetRoutes(http::Router& router, const MaintenanceDeps& deps) {
  router.Handle(
      "/api/v1/admin/forget", [pass = deps.forget](const http::Request&, http::Response& w) {
        auto report = pass->Run();
        if (!report.ok()) {
          http::RespondError(w, 500, report.message());
          return;
        }
        http::RespondJSON(
            w, 200,
            Json{{"status", "ok"}, {"scanned", report->scanned}, {"forgotten", report->forgotten}});
      });

  router.Handle("/api/v1/admin/forgetter/type",
                [f = deps.forgetter](const http::Request& r, http::Response& w) {
                  // Only POST changes the type. With another method the body is not even read, so
                  // a GET carrying an agent_type still reports the current one.
                  if (r.method == "POST") {
                    std::string type;
                    if (!DecodeText(r, "agent_type", type)) {
                      http::RespondText(w, 400, "invalid request body");
                      return;
                    }
                    // The limit counts bytes, not characters: 64 bytes pass and 65 are refused.
                    if (type.size() > kMaxAgentTypeBytes) {
                      http::RespondText(w, 400, "agent_type too long");
                      return;
                    }
                    f->SetType(std::move(type));
                  }
                  // A POST falls through to here, so its reply reads the type and rate back from
                  // the forgetter instead of echoing the request.
                  auto [type, rate] = f->Type();
                  http::RespondJSON(w, 200, Json{{"agent_type", type}, {"decay_rate", rate}});
                });
}

void RegisterGapRoutes(http::Router& router, selfopt::GapDetector& gaps) {
  router.Handle("/api/v1/gaps", [&gaps](const http::Request&, http::Response& w) {
    auto list = gaps.List();
    OJson items = OJson::array();
    int64_t open = 0;
    for (const auto& g : list) {
      items.push_back(selfopt::GapJSON(g));
      // Counted from the same list as "count", so the two figures agree: one gap that has been
      // closed gives count 1 and open 0.
      open += g.closed ? 0 : 1;
    }
    OJson reply;
    reply["count"] = list.size();
    reply["gaps"] = std::move(items);
    reply["open"] = open;
    http::RespondJSON(w, 200, reply);
  });

  router.Handle("/api/v1/gaps/detect", [&gaps](const http::Request& r, http::Response& w) {
    std::string topic;
    if (!DecodeText(r, "topic", topic)) {
      http::RespondError(w, 400, "invalid body");
      return;
    }
    if (topic.empty()) {
      http::RespondError(w, 400, "topic required");
      return;
    }
    if (topic.size() > selfopt::GapDetector::kMaxTopicBytes) {
      http::RespondError(w, 400, "topic too long");
      return;
    }
    // A gap comes back only from the miss that opens it, which answers 201. Misses before that,
    // and repeats while the gap is already open, answer 200 with "tracking".
    if (auto gap = gaps.RecordMiss(topic)) {
      OJson reply;
      reply["gap"] = selfopt::GapJSON(*gap);
      reply["status"] = "gap_detected";
      http::RespondJSON(w, 201, reply);
      return;
    }
    http::RespondJSON(w, 200, Json{{"status", "tracking"}, {"topic", topic}});
  });

  router.Handle("/api/v1/gaps/close/", [&gaps](const http::Request& r, http::Response& w) {
    static constexpr std::string_view kPrefix = "/api/v1/gaps/close/";
    // The topic is everything after the prefix, further slashes included: ".../close/a/b" closes
    // "a/b". A path that is just the prefix gives an empty topic and the 400 below.
    std::string topic = r.path.size() > kPrefix.size() ? r.path.substr(kPrefix.size()) : "";
    if (topic.empty()) {
      http::RespondError(w, 400, "topic required");
      return;
    }
    // Closing can be repeated: a topic that is unknown or already closed gets the same "closed"
    // reply.
    gaps.Close(topic);
    http::RespondJSON(w, 200, Json{{"status", "closed"}, {"topic", topic}});
  });

  router.Handle("/api/v1/gaps/repair", [&gaps](const http::Request&, http::Response& w) {
    auto report = gaps.RepairAll();
    http::RespondJSON(w, 200,
                      Json{{"status", "repaired"},
                           {"repaired", report.repaired},
                           {"pending_manual", report.pending_manual},
                           {"consolidation_triggered", report.consolidation_triggered}});
  });
}

void RegisterTriggerRoutes(http::Router& router, selfopt::TriggerManager& triggers) {
  router.Handle("/api/v1/triggers", [&triggers](const http::Request&, http::Response& w) {
    auto list = triggers.List();
    OJson items = OJson::array();
    for (const auto& t : list) items.push_back(selfopt::TriggerJSON(t));
    OJson reply;
    reply["count"] = list.size();
    reply["triggers"] = std::move(items);
    http::RespondJSON(w, 200, reply);
  });

  router.Handle("/api/v1/triggers/fire", [&triggers](const http::Request& r, http::Response& w) {
    std::string id;
    if (!DecodeText(r, "trigger_id", id)) {
      http::RespondError(w, 400, "invalid body");
      return;
    }
    // Fire reports an id it does not know by returning false; a body without trigger_id arrives
    // here as an empty id.
    if (!triggers.Fire(id)) {
      http::RespondError(w, 404, "trigger not found");
      return;
    }
    http::RespondJSON(w, 200, Json{{"status", "fired"}, {"trigger_id", id}});
  });

  router.Handle("/api/v1/admin/triggers/", [&triggers](const http::Request& r, http::Response& w) {
    static constexpr std::string_view kPrefix = "/api/v1/admin/triggers/";
    // "t_gap/pause" splits into an id and an action; "t_gap/pause/now" gives three parts and is
    // refused. substr throws on a path shorter than the prefix, so this handler counts on being
    // reached only below it.
    auto parts = Split(std::string_view(r.path).substr(kPrefix.size()), "/");
    if (parts.size() != 2 || (parts[1] != "pause" && parts[1] != "resume")) {
      http::RespondText(w, 404, "404 page not found");
      return;
    }
    const std::string& id = parts[0];
    const bool pause = parts[1] == "pause";
    // An unknown trigger gets a JSON 404, unlike the plain-text 404 above for a path of the wrong
    // shape.
    if (!(pause ? triggers.Pause(id) : triggers.Resume(id))) {
      http::RespondError(w, 404, "trigger not found");
      return;
    }
    http::RespondJSON(w, 200, Json{{"status", pause ? "paused" : "resumed"}, {"trigger_id", id}});
  });
}

void RegisterTuningRoutes(http::Router& router, selfopt::Tuner& tuner,
                          std::function<std::map<std::string, double>()> metrics) {
  router.Handle("/api/v1/tuning/status", [&tuner](const http::Request&, http::Response& w) {
    OJson history = OJson::array();
    for (const auto& e : tuner.History()) history.push_back(selfopt::TuningEventJSON(e));
    OJson reply;
    reply["config"] = selfopt::TuningConfigJSON(tuner.Config());
    reply["history"] = std::move(history);
    http::RespondJSON(w, 200, reply);
  });

  router.Handle("/api/v1/tuning/run", [&tuner, metrics](const http::Request&, http::Response& w) {
    // The metrics are read anew for each run. The returned events are the changes this run made,
    // so an empty list means the configuration stayed as it was.
    auto events = tuner.AutoTune(metrics());
    if (events.empty()) {
      http::RespondJSON(w, 200, Json{{"status", "no_changes_needed"}});
      return;
    }
    OJson items = OJson::array();
    for (const auto& e : events) items.push_back(selfopt::TuningEventJSON(e));
    OJson reply;
    reply["count"] = events.size();
    reply["events"] = std::move(items);
    reply["status"] = "tuned";
    http::RespondJSON(w, 200, reply);
  });

  router.Handle("/api/v1/tuning/analytics", [metrics](const http::Request&, http::Response& w) {
    auto m = metrics();
    Json reply;
    reply["metrics"] = m;
    // Suggestions come from the same reading that is returned as "metrics", so the two halves of
    // the reply match. The tuner is not involved and nothing is changed.
    reply["suggestions"] = selfopt::TuningSuggestions(m);
    http::RespondJSON(w, 200, reply);
  });
}

}  // namespace

// gaps, triggers and tuner are dereferenced right here and must not be null. forget, forgetter and
// metrics are first used when a request arrives, but have to be set by then.
void RegisterMaintenanceRoutes(http::Router& router, MaintenanceDeps deps) {
  RegisterForgetRoutes(router, deps);
  RegisterGapRoutes(router, *deps.gaps);
  RegisterTriggerRoutes(router, *deps.triggers);
  RegisterTuningRoutes(router, *deps.tuner, deps.metrics);
}

// The callbacks hold references to ws and events, so both must outlive the returned object and its
// copies.
selfopt::GapNotices MakeGapNotices(integrations::WSBus& ws, governance::NetworkEventBus& events) {
  selfopt::GapNotices n;
  n.opened = [&ws](const selfopt::Gap& g) {
    ws.Push(kSystemAgent, "gap.detected",
            Json{{"query", g.topic}, {"gap_type", g.type}, {"suggestion", "threshold_reached"}});
  };
  n.filled = [&ws, &events](const selfopt::Gap& g) {
    // The callback runs for one gap at a time, hence the fixed 1. The key is "filled_count" for
    // clients but "count" in the published event.
    ws.Push(kSystemAgent, "gap.filled", Json{{"filled_count", 1}, {"topic", g.topic}});
    events.Publish("gap.filled", Json{{"count", 1}, {"topic", g.topic}});
  };
  n.broadcast = [&ws](const std::string& type, const Json& payload) {
    ws.Broadcast(type, payload);
  };
  return n;
}

}  // namespace tamri::api
