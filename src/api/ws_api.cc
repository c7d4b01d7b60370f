/*
 * Accepts WebSocket connections and keeps each one registered on the bus under its agent name
 * until it closes. The handler only prepares the upgrade; the bus is touched later, in the
 * callback that receives the connection.
 */
#include "api/ws_api.h"

#include "common/log.h"

namespace tamri::api {

void RegisterWSRoutes(http::Router& router, integrations::WSBus& bus) {
  router.Handle("/api/v1/ws/", [&bus](const http::Request& r, http::Response& w) {
    static constexpr std::string_view kPrefix = "/api/v1/ws/";
    std::string agent = r.path.size() > kPrefix.size() ? r.path.substr(kPrefix.size()) : "";
    if (agent.empty()) agent = "anonymous";
    if (!r.websocket_upgrade) {
      Logf("[ws] upgrade error: not a websocket handshake");
      http::RespondText(w, 400, "Bad Request");
      return;
    }
    w.status = 101;
    w.websocket = [&bus, agent](std::shared_ptr<http::WebSocketConn> conn) {
      // The close callback is stored in the connection, so a shared pointer inside it would make
      // the connection keep itself alive.
      std::weak_ptr<http::WebSocketConn> weak = conn;
      conn->OnMessage([](const std::string&) {});  // clients' messages are not acted on
      conn->OnClose([&bus, agent, weak] {
        if (auto c = weak.lock()) bus.Unregister(agent, c);
      });
      // Registering comes after the callbacks are set, so a later close finds its way to
      // Unregister.
      bus.Register(agent, conn);
      // A connection that ended before its close callback was installed is dropped here.
      if (conn->closed()) bus.Unregister(agent, conn);
    };
  });
  router.Handle("/api/v1/ws", [](const http::Request&, http::Response& w) {
    w.status = 200;
    w.SetHeader("Content-Type", "application/json");
    w.body = R"({"status":"ok","protocol":"websocket","endpoint":"/api/v1/ws/{agent_id}"})";
  });
}

}  // namespace tamri::api
