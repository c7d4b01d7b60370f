// The server against real sockets: malformed requests, body limits, handler failures, HEAD,
// keep-alive, graceful stop and WebSocket connections.
#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "common/log.h"
#include "http/client.h"
#include "tests/support/support.h"

namespace tamri::http {
namespace {

using namespace std::chrono_literals;
using tamri::testing::RawExchange;

std::mutex g_log_mu;
std::string* g_log = nullptr;
void Capture(std::string_view line) {
  std::lock_guard lock(g_log_mu);
  if (g_log) g_log->append(line).append("\n");
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, ServerOptions o = {}) {
    server_ = std::make_unique<Server>(std::move(h), o);
    ASSERT_TRUE(server_->Listen("127.0.0.1", "0").ok());
    port_ = server_->port();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void SetUp() override {
    std::lock_guard lock(g_log_mu);
    g_log = &log_;
    SetLogSinkForTest(Capture);
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown(2s);
      serving_.get();
    }
    SetLogSinkForTest(nullptr);
    std::lock_guard lock(g_log_mu);
    g_log = nullptr;
  }
  std::string Log() {
    std::lock_guard lock(g_log_mu);
    return log_;
  }
  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }

  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
  int port_ = 0;
  std::string log_;
  HttpClient client_;
};

Handler Echo() {
  return [](const Request& r, Response& w) {
    w.SetHeader("Access-Control-Allow-Origin", "o");
    if (r.path == "/throw") throw std::runtime_error("boom");
    Json v = {{"method", r.method}, {"path", r.path}, {"raw_path", r.raw_path},
              {"q", r.Query("q")},  {"body_len", r.body.size()}, {"agent", r.Header("x-agent-id")}};
    RespondJSON(w, 200, v);
  };
}

TEST_F(ServerTest, ReadsRequestsAndAnswersBadOnes) {
  ServerOptions o;
  o.body_limit = 1024;
  StartServer(Echo(), o);

  auto r = client_.Do({.method = "POST", .url = url("/a%20b/c?q=x+y%21"),
                       .headers = {{"X-Agent-ID", "hermes"}}, .body = std::string(1024, 'x')});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 200);
  Json v = Json::parse(r->body);
  EXPECT_EQ(v["path"], "/a b/c");
  EXPECT_EQ(v["raw_path"], "/a%20b/c");
  EXPECT_EQ(v["q"], "x y!");
  EXPECT_EQ(v["body_len"], 1024);
  EXPECT_EQ(v["agent"], "hermes");

  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 "},
      {"declared body too large",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'x'),
       "HTTP/1.1 413 "},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n500\r\n" +
           std::string(0x500, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 500 "},
  };
  for (const auto& c : cases) {
    std::string got = RawExchange(port_, c.bytes);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got;
  }
  std::string thrown = RawExchange(port_, cases[5].bytes);
  EXPECT_NE(thrown.find("\r\n\r\n{\"error\":\"internal server error\"}\n"), std::string::npos);
  EXPECT_NE(thrown.find("Access-Control-Allow-Origin"), std::string::npos) << thrown;
  EXPECT_NE(Log().find("boom"), std::string::npos);
  // The server is still healthy.
  EXPECT_EQ(client_.Get(url("/"), 5s)->status, 200);
}

TEST_F(ServerTest, KeepAliveHeadAndExpectContinue) {
  StartServer(Echo());
  // Two requests on one connection, the second a HEAD: same headers, no body.
  std::string got = RawExchange(port_,
                                "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                                "HEAD /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = got.find("HTTP/1.1 200");
  size_t second = got.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(second, std::string::npos) << got;
  std::string head = got.substr(second);
  EXPECT_NE(head.find("Content-Length: "), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  std::string cont = RawExchange(
      port_, "POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
             "Connection: close\r\n\r\nhi");
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << cont;
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInFlight) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  StartServer([&](const Request&, Response& w) {
    entered.set_value();
    released.wait();
    RespondText(w, 200, "done");
  });
  auto reply = std::async(std::launch::async, [&] {
    return RawExchange(port_, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { return server_->Shutdown(5s); });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);  // still waiting
  release.set_value();
  EXPECT_TRUE(stopping.get().ok());
  std::string got = reply.get();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(got.ends_with("done\n"));
  serving_.get();
  server_.reset();
}

TEST_F(ServerTest, ShutdownReportsTheDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  StartServer([&](const Request&, Response& w) {
    entered.set_value();
    released.wait();
    w.status = 200;
  });
  std::thread client([&] { RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1s); });
  entered.get_future().wait();
  Status st = server_->Shutdown(100ms);
  EXPECT_EQ(st.message(), "context deadline exceeded");
  release.set_value();
  client.join();
  serving_.get();
  server_.reset();
}

TEST_F(ServerTest, ListenReportsATakenPort) {
  StartServer(Echo());
  Server other(Echo());
  Status st = other.Listen("127.0.0.1", std::to_string(port_));
  EXPECT_EQ(st.message(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

TEST_F(ServerTest, WebSocketExchangesMessagesAndDropsSlowReaders) {
  std::mutex mu;
  std::shared_ptr<WebSocketConn> conn;
  std::condition_variable cv;
  std::vector<std::string> received;
  bool closed = false;
  ServerOptions o;
  o.websocket_queue_limit = 2;
  StartServer(
      [&](const Request& r, Response& w) {
        if (!r.websocket_upgrade) return RespondText(w, 400, "not an upgrade");
        w.status = 101;
        w.websocket = [&](std::shared_ptr<WebSocketConn> c) {
          c->OnMessage([&](const std::string& m) {
            std::lock_guard l(mu);
            received.push_back(m);
            cv.notify_all();
          });
          c->OnClose([&] {
            std::lock_guard l(mu);
            closed = true;
            cv.notify_all();
          });
          c->Send("hello");
          std::lock_guard l(mu);
          conn = c;
          cv.notify_all();
        };
      },
      o);

  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)));
  ws.handshake("127.0.0.1", "/ws");
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello");
  ws.write(net::buffer(std::string("from client")));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !received.empty() && conn; }));
    EXPECT_EQ(received[0], "from client");
  }

  // The client stops reading; big messages pile up until the queue overflows.
  const std::string big(4 << 20, 'x');
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) refused = !conn->Send(big);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(conn->Send("after"));
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return closed; }));
  }
  EXPECT_NE(Log().find("[ws] write error"), std::string::npos);
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

}  // namespace
}  // namespace tamri::http
