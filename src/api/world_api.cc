/*
 * Reads the world profile on GET and extends it on POST, refusing other methods with a 404. An
 * update is decoded completely before the world model sees it, and the model can still refuse it.
 */
#include "api/world_api.h"

namespace tamri::api {

void RegisterWorldRoutes(http::Router& router, integrations::WorldModel& world) {
  router.Handle("/api/v1/l3/worldmodel", [&world](const http::Request& req, http::Response& w) {
    if (req.method == "GET") {
      http::RespondJSON(w, 200, world.Snapshot());
      return;
    }
    if (req.method != "POST") {
      http::RespondText(w, 404, "404 page not found");
      return;
    }
    auto body = ParseJSONObject(req.body);
    if (!body.ok()) {
      http::RespondError(w, 400, "invalid body");
      return;
    }
    auto update = integrations::WorldUpdateFromJSON(*body);
    if (!update.ok()) {
      http::RespondError(w, 400, "invalid body: " + update.message());
      return;
    }
    // The reply is the profile returned by the update itself, so no second read is needed that
    // could show a later change.
    auto after = world.Update(*update);
    if (!after.ok()) {
      http::RespondError(w, 400, after.message());
      return;
    }
    http::RespondJSON(w, 200, *after);
  });
}

}  // namespace tamri::api
