// The event surfaces of a running tamrid: the WebSocket route behind the API key, the endpoint
// description, the webhook subscriptions made at start, the task pipeline and passive validation.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Service;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

// Opens a WebSocket to `path`; returns the HTTP status of the handshake reply (101 on success).
int Handshake(int port, const std::string& path, const std::string& key) {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  ws.set_option(websocket::stream_base::decorator([&key](websocket::request_type& req) {
    if (!key.empty()) req.set("X-API-Key", key);
    req.set("X-Agent-ID", "ws-e2e");
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1", path, ec);
  int status = static_cast<int>(res.result_int());
  if (!ec) ws.close(websocket::close_code::normal, ec);
  return status;
}

TEST(EventsProcess, WebSocketNeedsTheKeyAndHubsAreWired) {
  auto svc = Service::Start();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(svc->process().WaitForStderr("[pipeline] 自动化流程引擎启动"));

  EXPECT_EQ(Handshake(svc->port(), "/api/v1/ws/hermes", ""), 401);
  EXPECT_EQ(Handshake(svc->port(), "/api/v1/ws/hermes", "wrong"), 401);
  EXPECT_EQ(Handshake(svc->port(), "/api/v1/ws/hermes", Service::kApiKey), 101);
  EXPECT_TRUE(svc->process().WaitForStderr("[ws] agent hermes connected (1 total)"));
  EXPECT_EQ(Handshake(svc->port(), "/api/v1/ws/", Service::kApiKey), 101);
  EXPECT_TRUE(svc->process().WaitForStderr("[ws] agent anonymous connected (1 total)"));

  const auto& c = svc->client();
  auto d = c.Get("/api/v1/ws", Service::Auth());
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body,
            R"({"status":"ok","protocol":"websocket","endpoint":"/api/v1/ws/{agent_id}"})");

  auto list = c.Get("/api/v1/eventbus/list", Service::Auth());
  EXPECT_EQ(list.body, "{\"cache.invalidate\":[\"self\"]}\n");
  auto bad = c.Post("/api/v1/eventbus/subscribe",
                    R"({"event_type":"memory.committed","callback_url":"file:///etc/passwd"})",
                    Service::Auth());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid callback_url\"}\n");

  auto stats = c.Get("/api/v1/admin/pipeline", Service::Auth());
  EXPECT_EQ(stats.status, 200);
  Json s = Json::parse(stats.body);
  for (const char* k : {"total", "pending", "running", "done", "failed"}) {
    EXPECT_TRUE(s.contains(k)) << k;
  }
  EXPECT_EQ(c.Get("/api/v1/validate/passive", Service::Auth()).status, 200);
  // That a commit's "cache.invalidate" reaches the "self" subscriber in process (its cached
  // answers dropped, no delivery over HTTP) is checked on the memory road, where recall works.
}

}  // namespace
}  // namespace tamri
