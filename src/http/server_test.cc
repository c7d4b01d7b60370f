// The server against real sockets: malformed and hostile requests, header and body limits, the
// gate before the body, handler failures, HEAD, keep-alive, the connection cap, running out of
// descriptors, the reserved lane, graceful stop and WebSocket connections.
#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/log.h"
#include "http/client.h"
#include "http/file_server.h"
#include "tests/support/support.h"

namespace tamri::http {
namespace {

using namespace std::chrono_literals;
using tamri::testing::RawExchange;

// Guards g_log and the string it points to: lines arrive from whichever thread logs, while the
// test thread reads the same string through Log().
std::mutex g_log_mu;
std::string* g_log = nullptr;
// The sink is a plain function with no fixture to hand, so it reaches the current test's log
// through g_log. A line that comes while g_log is null is dropped.
void Capture(std::string_view line) {
  std::lock_guard lock(g_log_mu);
  if (g_log) g_log->append(line).append("\n");
}

// Each test runs one server on a free loopback port, with Serve on a thread of its own and the log
// captured in log_. A test that stops the server itself must also call serving_.get() and reset
// server_, or TearDown would do both a second time.
class ServerTest : public ::testing::Test {
 protected:
  // Listen comes before Serve is launched, so port_ is known and a client can connect even if the
  // accept loop has not started yet. A failed ASSERT here returns from this helper only; the test
  // body goes on.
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
      // Shutdown has to come before serving_.get(), because Serve returns only once the server is
      // told to stop.
      server_->Shutdown(2s);
      serving_.get();
    }
    SetLogSinkForTest(nullptr);
    std::lock_guard lock(g_log_mu);
    // log_ goes away with the fixture, so the pointer is cleared under the lock that Capture
    // takes.
    g_log = nullptr;
  }
  // Returns a copy made under the lock, so a test can search it while server threads go on
  // logging.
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
    // Set before the throw below, so a test can check that a header the handler had already set
    // survives into the 500 reply.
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

  // The body is exactly body_limit (1024) bytes and must pass; the 1025-byte case below must not.
  // In the query both "+" and "%21" are decoded, giving "x y!", while raw_path keeps its "%20".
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

  // The chunk size "500" is hexadecimal: 0x500 is 1280 bytes, over the limit of 1024 although no
  // Content-Length announces it. The order of the entries matters, because the "handler throws"
  // case is used again by its index.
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
  // Index 5 is the "handler throws" entry. It is sent again to look at the body and headers, not
  // just the status line.
  std::string thrown = RawExchange(port_, cases[5].bytes);
  EXPECT_NE(thrown.find("\r\n\r\n{\"error\":\"internal server error\"}\n"), std::string::npos);
  EXPECT_NE(thrown.find("Access-Control-Allow-Origin"), std::string::npos) << thrown;
  // The exception's text goes to the log, while the client sees only the fixed error body.
  EXPECT_NE(Log().find("boom"), std::string::npos);
  // The server is still healthy.
  EXPECT_EQ(client_.Get(url("/"), 5s)->status, 200);
}

// A client socket on loopback; connecting needs no new descriptor once the socket exists.
class RawClient {
 public:
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~RawClient() { Close(); }
  bool Connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Makes a single send call and reports success only if the kernel took every byte, which suits
  // the short requests used here. MSG_NOSIGNAL turns a write to a closed peer into an error
  // instead of a SIGPIPE that would end the test process.
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything until the peer closes, or until `timeout` passes.
  std::string ReadAll(std::chrono::milliseconds timeout = 5s) {
    std::string out;
    char buf[4096];
    // One deadline covers the whole read. Each poll gets only the time that is left, so a peer
    // that trickles bytes cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Checking the time left first also keeps a negative value from poll, which would take it as
      // "wait forever".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the peer closed and a negative value is an error. Either way the bytes so far
      // are returned, so a caller cannot tell a close from a timeout.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Ends only the sending side: the server sees end of stream, and its reply can still be read.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless. Without it the destructor would close the same number again
    // after an explicit Close, and that number may by then belong to another descriptor.
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(ServerTest, HostileHeadersAndFramingCloseOnlyTheirConnection) {
  StartServer([](const Request& r, Response& w) {
    if (r.path == "/far") {
      w.status = 302;
      // The value alone is far over the default header_limit of 16384 bytes, so the client gets
      // 414 in place of the 302.
      w.SetHeader("Location", "/" + std::string(100000, 'x'));
      return;
    }
    if (r.path == "/huge-header") {
      w.SetHeader("X-Huge", std::string(100000, 'x'));
      return;
    }
    RespondText(w, 200, "ok " + r.path);
  });
  const std::string big(70000, 'a');
  std::string many;
  // No single field is large here. "h0: v" with its line end is 7 bytes and "h1999: v" is 10; the
  // 2000 fields add up to 18890 bytes, over the limit of 16384.
  for (int i = 0; i < 2000; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  // The three Transfer-Encoding cases put bytes after the header that a server unsure of the
  // body's length might take for the next request. Two of them hold a complete GET for /smuggled.
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;  // the only reply on the connection
  } cases[] = {
      {"70 KB header field", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"header over 16 KiB in small fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many + "\r\n",
       "HTTP/1.1 431 "},
      {"70 KB target", "GET /?q=" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"redirect past the limit", "GET /far HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 414 "},
      {"gzip transfer coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"gzip with a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"
       "hello",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    std::string got = RawExchange(port_, c.bytes);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got.substr(0, 200);
    // Searching from offset 1 skips the reply's own status line, so any hit is a second reply.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second reply";
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
    // The handler echoes the path, so this word would show up if the trailing GET had been
    // handled.
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << c.name;
  }
  // A reply header Beast cannot hold closes that connection only, logged once with its cause.
  EXPECT_EQ(RawExchange(port_, "GET /huge-header HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  const std::string log = Log();
  const size_t at = log.find("[http] connection from 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("field value too large", at), std::string::npos) << log;
  // Looking again from just past the first hit shows that the connection was logged once. It also
  // covers the cases above, none of which may log such a line.
  EXPECT_EQ(log.find("[http] connection from", at + 1), std::string::npos) << log;
  // A truncated chunked body: the client stops sending halfway through a chunk.
  RawClient cut;
  ASSERT_TRUE(cut.Connect(port_));
  // The chunk announces 0x100, that is 256 bytes, but only two follow before the sending side is
  // closed.
  ASSERT_TRUE(
      cut.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nab"));
  cut.CloseWrite();
  std::string partial = cut.ReadAll();
  // Closing without a reply and answering 400 are both accepted; what matters is that the handler
  // does not answer a partial body.
  EXPECT_TRUE(partial.empty() || partial.starts_with("HTTP/1.1 400 ")) << partial;
  auto r = client_.Get(url("/after"), 5s);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->body, "ok /after\n");
}

// Header names compare without regard to case, so "x-agent-id: second" repeats "X-Agent-ID: first"
// and is ignored. The gate and the handler must see the same value, whichever order the client
// sends.
TEST_F(ServerTest, OfARepeatedHeaderTheFirstValueCounts) {
  ServerOptions o;
  o.gate = [](const Request& r, Response& w) {
    if (r.Header("X-API-Key") == "k") return true;
    RespondText(w, 401, "no");
    return false;
  };
  StartServer(Echo(), o);
  std::string got =
      RawExchange(port_,
                  "GET / HTTP/1.1\r\nHost: x\r\nX-API-Key: k\r\nX-API-Key: other\r\n"
                  "X-Agent-ID: first\r\nx-agent-id: second\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find(R"("agent":"first")"), std::string::npos) << got;
  // The same two keys in reverse order: the valid one now comes second and must not count.
  got = RawExchange(port_,
                    "GET / HTTP/1.1\r\nHost: x\r\nX-API-Key: other\r\nX-API-Key: k\r\n"
                    "Connection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
}

TEST_F(ServerTest, TheGateAnswersBeforeTheBodyIsRead) {
  // Atomic because the handler runs on worker threads while the test thread reads the count.
  std::atomic<int> handled{0};
  ServerOptions o;
  o.body_limit = 1024;
  o.gate = [](const Request& r, Response& w) {
    w.SetHeader("Access-Control-Allow-Origin", "o");
    if (r.Header("X-API-Key") == "k") return true;
    RespondText(w, 401, "unauthorized");
    return false;
  };
  StartServer(
      [&](const Request& r, Response& w) {
        ++handled;
        RespondText(w, 200, "body " + r.body);
      },
      o);
  // No key: the refusal comes while the announced body is still unsent, and the connection ends.
  for (const char* framing : {"Content-Length: 50000000", "Transfer-Encoding: chunked",
                              "Content-Length: 10\r\nExpect: 100-continue"}) {
    RawClient c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.Send(std::string("POST /x HTTP/1.1\r\nHost: x\r\n") + framing + "\r\n\r\n"));
    std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << framing << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << framing;
    EXPECT_NE(got.find("Access-Control-Allow-Origin: o"), std::string::npos) << framing;
    // An interim 100 would invite the client to send a body that is going to be refused.
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << framing;
  }
  EXPECT_EQ(handled.load(), 0);
  // With the key the body is read, within its limit, and the same reply carries the gate's headers.
  std::string ok =
      RawExchange(port_,
                  "POST /x HTTP/1.1\r\nHost: x\r\nX-API-Key: k\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\nhi");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_TRUE(ok.ends_with("body hi\n")) << ok;
  EXPECT_NE(ok.find("Access-Control-Allow-Origin: o"), std::string::npos) << ok;
  // No body byte is sent, so the 413 has to come from the announced length of 1025 alone.
  std::string big = RawExchange(port_,
                                "POST /x HTTP/1.1\r\nHost: x\r\nX-API-Key: k\r\n"
                                "Content-Length: 1025\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413")) << big;
  // Still one: the oversized request passed the gate but did not reach the handler.
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(ServerTest, ConnectionsPastTheCapAreRefused) {
  ServerOptions o;
  o.max_connections = 2;
  StartServer(Echo(), o);
  // Connections are accepted in order: the first two take both places and stay open.
  RawClient a, b;
  ASSERT_TRUE(a.Connect(port_));
  ASSERT_TRUE(b.Connect(port_));
  std::string third = RawExchange(port_, "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(third.starts_with("HTTP/1.1 503")) << third;
  // The body starts 4 bytes after the start of the blank-line marker. Comparing its real size with
  // Content-Length shows that the refusal is a complete reply and was not cut off by the close.
  const size_t body_at = third.find("\r\n\r\n") + 4;
  EXPECT_NE(third.find("Content-Length: " + std::to_string(third.size() - body_at) + "\r\n"),
            std::string::npos)
      << third;
  // A place frees when a connection closes.
  a.Close();
  std::string later;
  // The server notices the closed socket in its own time, so a 503 may still come for a while;
  // keep trying for up to 10 seconds. b stays open and holds the other place throughout.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !later.starts_with("HTTP/1.1 200") && std::chrono::steady_clock::now() < deadline;) {
    later = RawExchange(port_, "GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(later.starts_with("HTTP/1.1 200")) << later;
}

TEST_F(ServerTest, ReservedPathsAnswerWhileEveryWorkerIsBlocked) {
  std::promise<void> release;
  // Shared, because several handlers wait for the same release.
  auto released = release.get_future().share();
  std::atomic<int> blocked{0};
  ServerOptions o;
  o.workers = 2;
  o.reserved_paths = {"/health"};
  StartServer(
      [&](const Request& r, Response& w) {
        if (r.path == "/slow") {
          ++blocked;
          released.wait();
        }
        RespondText(w, 200, r.path);
      },
      o);
  std::vector<std::future<std::string>> slow;
  // Four slow requests for two workers: two block in the handler and two are left waiting for a
  // worker.
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return RawExchange(port_, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20s);
    }));
  }
  // The health request proves something only once both workers are held, so wait for the count to
  // reach 2 first.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       blocked.load() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(blocked.load(), 2);
  auto health = client_.Get(url("/health"), 5s);
  // Released before the checks on the reply, so a failed ASSERT does not leave the handlers
  // waiting.
  release.set_value();
  ASSERT_TRUE(health.ok()) << health.message();
  EXPECT_EQ(health->body, "/health\n");
  for (auto& f : slow) EXPECT_TRUE(f.get().ends_with("/slow\n"));
}

TEST_F(ServerTest, FilesAreSentInPiecesWithTheirRange) {
  tamri::testing::TempDir dir;
  std::string content;
  // The letters repeat every 26 bytes, so a piece sent twice, skipped or shifted by a few bytes
  // does not match.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  dir.WriteFile("f.bin", content);
  StartServer([&](const Request& r, Response& w) {
    int64_t offset = 0, length = static_cast<int64_t>(content.size());
    if (r.path == "/range") {
      w.status = 206;
      offset = 70000;
      length = 200000;
    } else if (r.path == "/tail") {
      offset = 299990;
      length = 10;
    }
    const int fd = ::open(dir.Join("f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    // ASSERT returns from the handler lambda, not from the test; it compiles here because the
    // lambda returns void.
    ASSERT_GE(fd, 0);
    w.file = std::make_shared<FileRegion>(fd, offset, length);
  });
  auto whole = client_.Get(url("/"), 10s);
  ASSERT_TRUE(whole.ok()) << whole.message();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 300000 bytes.
  EXPECT_TRUE(whole->body == content);
  auto range = client_.Get(url("/range"), 10s);
  ASSERT_TRUE(range.ok()) << range.message();
  EXPECT_EQ(range->status, 206);
  EXPECT_TRUE(range->body == content.substr(70000, 200000));
  // HEAD gets the length only; keep-alive goes on after a file.
  std::string got = RawExchange(port_,
                                "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /tail HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Starts at 1 to skip the HEAD reply's status line and find where the GET reply begins.
  const size_t second = got.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_NE(got.substr(0, second).find("Content-Length: 300000\r\n"), std::string::npos) << got;
  // The first reply must stop at its blank line; any file byte sent for the HEAD would sit between
  // it and the next status line.
  EXPECT_TRUE(got.substr(0, second).ends_with("\r\n\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + content.substr(299990))) << got;
}

TEST_F(ServerTest, KeepAliveHeadAndExpectContinue) {
  StartServer(Echo());
  // Two requests on one connection, the second a HEAD: same headers, no body.
  std::string got = RawExchange(port_,
                                "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                                "HEAD /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = got.find("HTTP/1.1 200");
  // Splitting at the second status line leaves the HEAD reply alone in head, which must end at the
  // blank line.
  size_t second = got.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(second, std::string::npos) << got;
  std::string head = got.substr(second);
  EXPECT_NE(head.find("Content-Length: "), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  std::string cont = RawExchange(
      port_, "POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
             "Connection: close\r\n\r\nhi");
  // The interim reply must come first and carry nothing but its own status line, with the final
  // 200 directly behind it.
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
  // Waits until the request is inside the handler; otherwise Shutdown could find nothing in flight
  // and return at once.
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { return server_->Shutdown(5s); });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);  // still waiting
  release.set_value();
  EXPECT_TRUE(stopping.get().ok());
  std::string got = reply.get();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  // The request did not ask for the connection to be closed, so this header comes from the server
  // stopping.
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(got.ends_with("done\n"));
  serving_.get();
  // With server_ empty, TearDown skips its own Shutdown and a second get() on serving_, whose
  // result is already taken.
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
  // The handler is blocked until release is set below, so the 100 ms are bound to run out.
  Status st = server_->Shutdown(100ms);
  EXPECT_EQ(st.message(), "context deadline exceeded");
  // The handler still waits after the deadline has been reported; it is let go before the client
  // thread and Serve are waited for.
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
  // Guards received, conn and closed, which the connection's callbacks set on the server's side
  // while the test thread waits on cv.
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
          // Both callbacks are set before "hello" is sent, so they are in place when the client
          // answers it.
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
          // Keeps the connection so that the test thread can send on it later, outside this
          // callback.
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
    // Waits for both conditions, because the message and conn are set in different callbacks and
    // either may come first.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !received.empty() && conn; }));
    EXPECT_EQ(received[0], "from client");
  }

  // The client stops reading; big messages pile up until the queue overflows.
  const std::string big(4 << 20, 'x');
  bool refused = false;
  // Each message is 4 MiB, so 50 of them would be 200 MiB. With the client not reading, at most
  // two may wait unsent, and the loop stops at the first refusal.
  for (int i = 0; i < 50 && !refused; ++i) refused = !conn->Send(big);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(conn->Send("after"));
  {
    // The close callback may run after Send has returned false, so it is waited for and not
    // checked at once.
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return closed; }));
  }
  EXPECT_NE(Log().find("[ws] write error"), std::string::npos);
  // Closes the bare socket, since the server has already dropped the connection. With ec passed
  // in, a failed close does not throw.
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

}  // namespace
}  // namespace tamri::http
