/*
 * Lets HTTP clients add, remove and list the event bus's webhook subscriptions. Subscribe and
 * unsubscribe share one decoder, which writes the error reply itself, so their handlers just
 * return when it gives nothing. The bus is held by reference and must outlive the routes.
 */
#include "api/eventbus_api.h"

#include <optional>

namespace tamri::api {
namespace {

struct SubscriptionRequest {
  std::string event_type;
  std::string callback_url;
};

// Decodes {"event_type", "callback_url"}; answers 400 "invalid request body" when it cannot.
std::optional<SubscriptionRequest> DecodeSubscription(const http::Request& r, http::Response& w) {
  auto obj = ParseJSONObject(r.body);
  SubscriptionRequest req;
  if (obj.ok()) {
    JsonDecoder d(*obj);
    d.Get("event_type", req.event_type).Get("callback_url", req.callback_url);
    if (d.ok()) return req;
  }
  // Reached by a body that is not an object and by a field of the wrong type alike.
  http::RespondText(w, 400, "invalid request body");
  return std::nullopt;
}

}  // namespace

void RegisterEventBusRoutes(http::Router& router, governance::NetworkEventBus& bus) {
  router.Handle("/api/v1/eventbus/subscribe", [&bus](const http::Request& r, http::Response& w) {
    auto req = DecodeSubscription(r, w);
    if (!req) return;
    Status st = bus.Subscribe(req->event_type, req->callback_url);
    if (!st.ok()) {
      http::RespondError(w, 400, st.message());
      return;
    }
    http::RespondJSON(w, 200, Json{{"status", "subscribed"}});
  });
  router.Handle("/api/v1/eventbus/unsubscribe", [&bus](const http::Request& r, http::Response& w) {
    auto req = DecodeSubscription(r, w);
    if (!req) return;
    // No result is checked: removing a subscription that was never made also answers
    // "unsubscribed".
    bus.Unsubscribe(req->event_type, req->callback_url);
    http::RespondJSON(w, 200, Json{{"status", "unsubscribed"}});
  });
  router.Handle("/api/v1/eventbus/list", [&bus](const http::Request&, http::Response& w) {
    // Starts as an object so that having no subscribers gives {} rather than null.
    Json out = Json::object();
    for (const auto& [type, urls] : bus.ListSubscribers()) out[type] = urls;
    http::RespondJSON(w, 200, out);
  });
}

}  // namespace tamri::api
