// The event endpoints: webhook subscriptions, task-pipeline counts, passive-validation records,
// and WebSocket push through the real server with Beast clients.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <thread>

#include "api/eventbus_api.h"
#include "api/pipeline_api.h"
#include "api/validate_api.h"
#include "api/ws_api.h"
#include "http/server.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

http::Response Call(const http::Router& router, const std::string& path, std::string body = "") {
  return tamri::testing::ServeInProcess(router, "POST", path, body);
}

TEST(EventBusRoutesTest, SubscribeUnsubscribeList) {
  TaskRunner runner;
  ManualClock clock;
  governance::NetworkEventBus bus(runner, clock);
  http::Router router;
  RegisterEventBusRoutes(router, bus);
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  };
  // The rows share one bus and run in order; the final list shows what the earlier ones left. The
  // refused file URL and the undecodable bodies left nothing, while unsubscribing from "never"
  // left an empty entry for that type.
  for (const auto& c : std::vector<Case>{
           {"/api/v1/eventbus/subscribe", "not json", 400, "invalid request body\n"},
           {"/api/v1/eventbus/subscribe", R"({"event_type": 5})", 400, "invalid request body\n"},
           {"/api/v1/eventbus/unsubscribe", "[]", 400, "invalid request body\n"},
           {"/api/v1/eventbus/subscribe", R"({"event_type":"t","callback_url":"file:///x"})", 400,
            "{\"error\":\"invalid callback_url\"}\n"},
           {"/api/v1/eventbus/subscribe",
            R"({"event_type":"t","callback_url":"http://127.0.0.1:1/h","extra":1})", 200,
            "{\"status\":\"subscribed\"}\n"},
           {"/api/v1/eventbus/subscribe", R"({"event_type":"t","callback_url":"self"})", 200,
            "{\"status\":\"subscribed\"}\n"},
           {"/api/v1/eventbus/unsubscribe", R"({"event_type":"never","callback_url":"x"})", 200,
            "{\"status\":\"unsubscribed\"}\n"},
           {"/api/v1/eventbus/list", "", 200,
            "{\"never\":[],\"t\":[\"http://127.0.0.1:1/h\",\"self\"]}\n"},
       }) {
    http::Response w = Call(router, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(w.body, c.reply) << c.path << " " << c.body;
  }
}

TEST(SelfOptRoutesTest, PipelineStatsAndValidationRecords) {
  TaskRunner runner;
  ManualClock clock;
  selfopt::Pipeline pipeline(runner, clock);
  selfopt::PassiveValidator validator(clock);
  http::Router router;
  RegisterPipelineRoutes(router, pipeline);
  RegisterValidateRoutes(router, validator);

  EXPECT_EQ(Call(router, "/api/v1/validate/passive").body, "[]\n");
  // The first task is processed at once and ends as failed. The second is enqueued after that call
  // and stays pending, so the total is 1 + 1 = 2.
  pipeline.Enqueue("graph_update", nullptr);
  pipeline.ProcessQueue();
  pipeline.Enqueue("gap_fill", nullptr);
  EXPECT_EQ(Call(router, "/api/v1/admin/pipeline").body,
            "{\"done\":0,\"failed\":1,\"pending\":1,\"running\":0,\"total\":2}\n");

  // The memory's text occurs in the validated answer, which makes one hit for m1 and a record at
  // level 1.
  validator.Validate("the cache lives in Redis", {{"m1", "lives in Redis", 0.5}});
  Json recs = Json::parse(Call(router, "/api/v1/validate/passive").body);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["memory_id"], "m1");
  EXPECT_EQ(recs[0]["level"], 1);
  EXPECT_EQ(recs[0]["passive_hits"], 1);
  // The manual clock has not been moved, so the time can be compared exactly.
  EXPECT_EQ(recs[0]["last_seen"], FormatRFC3339Nano(clock.Now()));
}

// A Beast client connected to one agent's WebSocket route.
class Client {
 public:
  // Connects and completes the upgrade before returning; a failure throws and so fails the test.
  Client(int port, const std::string& path) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws_.handshake("127.0.0.1", path);
  }
  // Drops the socket without a closing handshake. The error code overload keeps the destructor
  // from throwing, also when Close has already run.
  ~Client() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  // Blocks until one whole message has arrived, so call it once for each message expected.
  // Messages come in order, which lets a test prove that something was not delivered by checking
  // what comes next.
  std::string Read() {
    beast::flat_buffer buf;
    ws_.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  std::string ReadType() { return Json::parse(Read())["type"]; }
  void Close() { ws_.close(websocket::close_code::normal); }

 private:
  // Declared before the stream that runs on it, so it is built first and destroyed last.
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
};

// Runs the WebSocket routes behind a real server on its own thread. A test calls Start, connects
// clients, waits until the bus has registered them, and then pushes through bus_ directly.
class WSRoutesTest : public ::testing::Test {
 protected:
  void Start(http::ServerOptions o = {}) {
    RegisterWSRoutes(router_, bus_);
    server_ = std::make_unique<http::Server>(
        [this](const http::Request& r, http::Response& w) {
          // The handler's request is const, so the router gets a copy it may change.
          http::Request copy = r;
          router_.Serve(copy, w);
        },
        o);
    // Port 0 lets the system pick a free one. Listening comes before the thread starts, so port()
    // is valid once Start returns.
    ASSERT_TRUE(server_->Listen("127.0.0.1", "0").ok());
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      // Shutdown must come first: it makes Serve return, which get() then waits for. A test that
      // never calls Start has no server to stop.
      server_->Shutdown(2s);
      serving_.get();
    }
  }
  // Waits until the agent has `n` registered connections.
  bool WaitConnections(const std::string& agent, size_t n) {
    // Registration and removal happen on the server's side and may lag behind the client's call,
    // hence the polling. The check is for equality, so it serves for a falling count as well as a
    // rising one.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (bus_.ConnectionCount(agent) == n) return true;
      std::this_thread::yield();
    }
    return false;
  }
  int port() { return server_->port(); }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::future<Status> serving_;
  // Declared last so it is destroyed first: connections it still holds must be released while
  // the server's I/O context exists.
  integrations::WSBus bus_;
};

TEST_F(WSRoutesTest, RoutesPushesByAgentAndBroadcastsToAll) {
  Start();
  Client system(port(), "/api/v1/ws/system");
  Client hermes1(port(), "/api/v1/ws/hermes");
  Client hermes2(port(), "/api/v1/ws/hermes");
  // An empty agent in the path is registered as "anonymous".
  Client anon(port(), "/api/v1/ws/");
  // Without these waits a push could come before its connection is registered and be dropped.
  ASSERT_TRUE(WaitConnections("system", 1));
  ASSERT_TRUE(WaitConnections("hermes", 2));
  ASSERT_TRUE(WaitConnections("anonymous", 1));

  bus_.Push("system", "conflict.resolved", Json{{"conflict_id", "c1"}, {"resolution", "kept"}});
  bus_.Push("nobody", "gap.filled", Json{{"filled_count", 1}});  // dropped, never queued
  bus_.Broadcast("trigger.fired", Json{{"action", "consolidate"}, {"trigger_id", "t1"}});
  EXPECT_EQ(system.Read(),
            "{\"payload\":{\"conflict_id\":\"c1\",\"resolution\":\"kept\"},"
            "\"type\":\"conflict.resolved\"}\n");
  EXPECT_EQ(system.ReadType(), "trigger.fired");
  // The others' first message is the broadcast: the push to "system" never reached them.
  EXPECT_EQ(hermes1.ReadType(), "trigger.fired");
  EXPECT_EQ(hermes2.ReadType(), "trigger.fired");
  EXPECT_EQ(anon.ReadType(), "trigger.fired");

  bus_.Push("hermes", "memory.updated", Json{{"memory_id", "m"}});
  EXPECT_EQ(hermes1.ReadType(), "memory.updated");
  EXPECT_EQ(hermes2.ReadType(), "memory.updated");

  // One of the agent's connections closes; pushes still reach the other.
  hermes1.Close();
  ASSERT_TRUE(WaitConnections("hermes", 1));
  bus_.Push("hermes", "memory.updated", Json{{"memory_id", "m2"}});
  EXPECT_EQ(Json::parse(hermes2.Read())["payload"]["memory_id"], "m2");

  // Prefetch without an agent goes to every connection, the results as the payload.
  integrations::WSPrefetchAdapter prefetch(bus_);
  store::RecallResult r;
  r.id = "mem_1";
  prefetch.PushPrefetch("", {r});
  // The hermes pushes skipped this client, so its next message after the broadcast is the
  // prefetch.
  Json msg = Json::parse(anon.Read());
  EXPECT_EQ(msg["type"], "prefetch.push");
  EXPECT_EQ(msg["payload"][0]["id"], "mem_1");
  EXPECT_EQ(system.ReadType(), "prefetch.push");
  prefetch.PushPrefetch("system", {r});
  EXPECT_EQ(system.ReadType(), "prefetch.push");
}

// Overflows one connection's queue and checks that just that one is dropped. The limit is two
// queued messages, each 512 KiB here; the loop keeps pushing because socket buffers take in the
// first ones, and gives up after 400 pushes, about 200 MiB, if the client is still connected.
TEST_F(WSRoutesTest, ClientThatStopsReadingIsDropped) {
  http::ServerOptions o;
  o.websocket_queue_limit = 2;
  Start(o);
  Client slow(port(), "/api/v1/ws/slow");
  Client other(port(), "/api/v1/ws/other");
  ASSERT_TRUE(WaitConnections("slow", 1));
  ASSERT_TRUE(WaitConnections("other", 1));
  const Json big = std::string(512 << 10, 'x');
  for (int i = 0; i < 400 && bus_.ConnectionCount("slow") == 1; ++i) bus_.Push("slow", "big", big);
  EXPECT_EQ(bus_.ConnectionCount("slow"), 0u);
  bus_.Broadcast("trigger.fired", Json::object());
  EXPECT_EQ(other.ReadType(), "trigger.fired");
  EXPECT_EQ(bus_.ConnectionCount(), 1u);
}

// The bare path answers a plain GET with a description, while a plain GET on an agent's path gets
// 400 and registers no connection.
TEST_F(WSRoutesTest, DescriptionAndRefusedUpgrade) {
  Start();
  http::HttpClient client;
  std::string base = "http://127.0.0.1:" + std::to_string(port());
  auto d = client.Get(base + "/api/v1/ws", 10s);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(d->body,
            R"({"status":"ok","protocol":"websocket","endpoint":"/api/v1/ws/{agent_id}"})");
  auto plain = client.Get(base + "/api/v1/ws/hermes", 10s);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(bus_.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace tamri::api
