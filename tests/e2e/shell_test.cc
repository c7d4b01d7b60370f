// The service shell from outside: health, fallbacks, routing, file serving, access control, rate
// limits and the process lifecycle, against the real tamrid binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <thread>

#include "tests/support/support.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using testing::HeaderOf;
using testing::RawExchange;
using testing::Service;

// The newline at the end is part of the body; the 401 body below has none. Both are compared byte
// for byte.
const std::string kIdentity = "{\"service\":\"tamrid\",\"status\":\"ok\",\"version\":\"0.1.0\"}\n";
const std::string kUnauthorized = R"({"error":"unauthorized: invalid or missing X-API-Key"})";

// The tests of this fixture share one running service, and with it the files in its directory and
// the rate-limit buckets. Buckets are kept per agent, so a test that sends many requests should
// name an agent of its own, or it eats into the allowance of the others.
class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture owns the released pointer until TearDownTestSuite deletes it. A failed start
    // leaves it null, which is why each test checks it again before use.
    svc_ = Service::Start().release();
    ASSERT_NE(svc_, nullptr);
    // These 21 bytes are relied on by the range test, which expects "/21" in Content-Range; change
    // both together.
    svc_->dir().WriteFile("static/app.css", "body { color: red; }\n");
    svc_->dir().WriteFile("static/sub/readme.txt", "hi\n");
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Service* svc_;
};
Service* ShellTest::svc_ = nullptr;

// The origin expected here is the one sent when CORS_ALLOWED_ORIGIN is not set; `what` names the
// request in a failure message.
void ExpectCors(const http::ClientResponse& r, const std::string& what) {
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "app://obsidian.md") << what;
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << what;
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Headers"), "X-API-Key, Content-Type, Authorization")
      << what;
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Credentials"), "true") << what;
}

// The table pins the order of the checks as well as the answers. The key is checked before
// routing, so an unknown path gives 401 without a key and 404 with one, while OPTIONS is answered
// 204 before either check.
TEST_F(ShellTest, RoutesFallbacksAndAccessFromOutside) {
  ASSERT_NE(svc_, nullptr);
  const auto key = Service::Auth();
  struct Case {
    const char* method;
    const char* path;
    bool with_key;
    int status;
    std::string body;          // exact, when not empty
    const char* content_type;  // exact, when not empty
  } cases[] = {
      {"GET", "/health", false, 200, kIdentity, "application/json"},
      {"POST", "/health", false, 405, "{\"error\":\"method not allowed\"}\n",
       "text/plain; charset=utf-8"},
      {"GET", "/api/v1/health", false, 401, kUnauthorized, "application/json"},
      {"GET", "/api/v1/health", true, 200, kIdentity, "application/json"},
      {"GET", "/", false, 200, kIdentity, "application/json"},
      {"GET", "/no/such/path", true, 404, "{\"error\":\"endpoint not found: /no/such/path\"}\n",
       "application/json"},
      {"GET", "/no/such/path", false, 401, kUnauthorized, ""},
      {"GET", "/static/app.css", false, 200, "body { color: red; }\n", "text/css; charset=utf-8"},
      {"GET", "/static/missing.css", false, 404, "404 page not found\n", ""},
      {"GET", "/static/sub/", false, 404, "404 page not found\n", ""},  // never listed
      {"OPTIONS", "/api/v1/recall", false, 204, "", ""},
      {"OPTIONS", "/no/such/path", false, 204, "", ""},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.method) + " " + c.path;
    auto r = svc_->client().Do(c.method, c.path, "", c.with_key ? key : testing::TestClient::Headers{});
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << what;
    }
    // An empty content_type in the table means the header is not checked for that row.
    if (*c.content_type) {
      EXPECT_EQ(HeaderOf(r, "Content-Type"), c.content_type) << what;
    }
    // An empty body in the table means "not compared", so the rows that must have no body need
    // this check of their own.
    if (c.status == 204) {
      EXPECT_EQ(r.body, "") << what;
    }
    // The headers are expected on errors too: without them a browser hides the response from the
    // calling page, which could then not tell a 401 from a network failure.
    ExpectCors(r, what);
  }
  auto post = svc_->client().Do("POST", "/health");
  EXPECT_EQ(HeaderOf(post, "X-Content-Type-Options"), "nosniff");
}

TEST_F(ShellTest, StaticFilesHonourRangesAndConditions) {
  ASSERT_NE(svc_, nullptr);
  auto& c = svc_->client();
  auto full = c.Get("/static/app.css");
  ASSERT_EQ(full.status, 200);
  std::string etag = HeaderOf(full, "ETag");
  std::string modified = HeaderOf(full, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());

  // Both ends of a byte range are inclusive, so 0-3 is four bytes.
  auto part = c.Get("/static/app.css", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "body");
  EXPECT_EQ(HeaderOf(part, "Content-Range"), "bytes 0-3/21");
  // A range without a start counts from the end: the last two bytes are the brace and the newline.
  auto tail = c.Get("/static/app.css", {{"Range", "bytes=-2"}});
  EXPECT_EQ(tail.body, "}\n");
  // The start lies beyond the 21 bytes of the file, so no part of the range can be served.
  EXPECT_EQ(c.Get("/static/app.css", {{"Range", "bytes=100-"}}).status, 416);
  EXPECT_EQ(c.Get("/static/app.css", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(c.Get("/static/app.css", {{"If-Modified-Since", modified}}).status, 304);
  // A tag that does not match means the client's copy is stale, so the whole file is sent again.
  EXPECT_EQ(c.Get("/static/app.css", {{"If-None-Match", "\"other\""}}).status, 200);
  // A directory without its slash goes to the slash form; index.html goes to its directory.
  auto dir = c.Get("/static/sub");
  EXPECT_EQ(dir.status, 301);
  // The target is relative: resolved against /static/sub it replaces the last segment and gives
  // /static/sub/.
  EXPECT_EQ(HeaderOf(dir, "Location"), "sub/");
}

TEST_F(ShellTest, UncleanPathsAreRedirectedAndNeverLeaveTheRoots) {
  ASSERT_NE(svc_, nullptr);
  // Files that must stay unreachable, beside the served roots.
  svc_->dir().WriteFile("secret.txt", "secret");
  // The key check sees the path as sent, so only the exempt prefixes pass without a key.
  struct Case {
    const char* target;
    bool with_key;
    const char* status_line;
    const char* location;  // "" = none expected
  } cases[] = {
      {"//health", true, "HTTP/1.1 301", "Location: /health\r\n"},
      {"//health", false, "HTTP/1.1 401", ""},
      {"/api/v1/../health", true, "HTTP/1.1 301", "Location: /api/health\r\n"},
      {"/static/./app.css", false, "HTTP/1.1 301", "Location: /static/app.css\r\n"},
      {"/static/../secret.txt", false, "HTTP/1.1 301", "Location: /secret.txt\r\n"},
      {"/static/%2e%2e/secret.txt", false, "HTTP/1.1 301", "Location: /secret.txt\r\n"},
      {"/static/..%2fsecret.txt", false, "HTTP/1.1 301", "Location: /secret.txt\r\n"},
      {"/../secret.txt", true, "HTTP/1.1 301", "Location: /secret.txt\r\n"},
  };
  // The requests are written by hand so that dots, double slashes and escapes reach the service
  // just as the table has them. For example, "/static/..%2fsecret.txt" passes the key check by its
  // prefix, is decoded and cleaned to "/secret.txt", and is answered with a redirect instead of a
  // file.
  for (const auto& c : cases) {
    std::string req = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n";
    if (c.with_key) req += "X-API-Key: test-key\r\nX-Agent-ID: path-cleaner\r\n";
    std::string got = RawExchange(svc_->port(), req + "Connection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.target << ": " << got;
    if (*c.location) {
      EXPECT_NE(got.find(c.location), std::string::npos) << c.target << ": " << got;
    }
    // A plain search for "secret" would hit the Location header, which rightly names secret.txt.
    // The file's content is the bare word, so it is looked for before a line end and at the end of
    // the reply.
    EXPECT_EQ(got.find("secret\r\n"), std::string::npos);
    EXPECT_FALSE(got.ends_with("secret")) << c.target;
  }
  // Where the cleaned path leads: no file outside the roots.
  auto r = svc_->client().Get("/secret.txt", Service::Auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"endpoint not found: /secret.txt\"}\n");
}

TEST_F(ShellTest, BadRequestsAreRefusedAndTheServiceStaysUp) {
  ASSERT_NE(svc_, nullptr);
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"body over 64 MiB",
       "POST /api/v1/commit HTTP/1.1\r\nHost: x\r\nX-API-Key: test-key\r\n"
       "Content-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413"},
  };
  // The last case declares 67108865 bytes, one more than 64 × 1024 × 1024, and sends none of them:
  // the refusal has to come from Content-Length alone.
  for (const auto& c : cases) {
    std::string got = RawExchange(svc_->port(), c.bytes);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got;
  }
  EXPECT_EQ(svc_->client().Get("/health").status, 200);
}

// Each part uses an agent of its own, because an emptied bucket would spoil the counts of the next
// part. The health path under /api/v1 serves as the cheap request that draws on the recall bucket.
TEST_F(ShellTest, RateLimitsPerAgentAndClass) {
  ASSERT_NE(svc_, nullptr);
  auto& c = svc_->client();
  // openclaw: 20 recall-class requests at once, then refused; 10 tokens a second refill.
  const auto openclaw = Service::Auth("openclaw");
  int passed = 0;
  http::ClientResponse refused;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    auto r = c.Get("/api/v1/health", openclaw);
    if (r.status == 429) {
      refused = r;
      break;
    }
    ASSERT_EQ(r.status, 200);
    ++passed;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(passed, 20);
  // The bucket refills while the loop runs, so the upper bound grows with the time taken. A loop
  // of 0.3 seconds may pass 20 + 3 + 1 = 24 requests; the last one allows for rounding.
  EXPECT_LE(passed, 20 + static_cast<int>(elapsed * 10) + 1);
  ASSERT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"rate_limit_exceeded","agent":"openclaw","retry_after":1})");
  EXPECT_EQ(HeaderOf(refused, "Retry-After"), "1");
  EXPECT_EQ(HeaderOf(refused, "Content-Type"), "application/json");
  const int64_t reset = std::stoll(HeaderOf(refused, "X-RateLimit-Reset"));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The reset time is in whole seconds and was computed a little earlier than `now`, so a small
  // window is accepted instead of one value.
  EXPECT_GE(reset, now - 1);
  EXPECT_LE(reset, now + 2);
  ExpectCors(refused, "429");
  EXPECT_TRUE(svc_->process().WaitForStderr("[ratelimit] recall exceeded for agent openclaw"));
  // The bucket refills: a request passes again shortly after (one token per 100 ms).
  bool again = false;
  // Polling with a deadline keeps the test quick when the token comes back in time and still
  // bounded when it does not.
  for (auto deadline = std::chrono::steady_clock::now() + 3s;
       !again && std::chrono::steady_clock::now() < deadline;) {
    again = c.Get("/api/v1/health", openclaw).status == 200;
  }
  EXPECT_TRUE(again);

  // hermes: exhausting the commit bucket leaves recalls and near-miss paths alone.
  const auto hermes = Service::Auth("hermes");
  int commits = 0;
  // Only the status 429 matters here. The empty object need not be a valid commit, since whatever
  // other answer it gets has still used up a token.
  for (int i = 0; i < 60 && c.Post("/api/v1/commit", "{}", hermes).status != 429; ++i) ++commits;
  EXPECT_GE(commits, 20);
  // Batch commits draw on the same bucket, so they are refused as soon as single commits are.
  EXPECT_EQ(c.Post("/api/v1/batch-commit", "{}", hermes).status, 429);
  EXPECT_EQ(c.Get("/api/v1/health", hermes).status, 200);
  // The commit class goes by the exact path: a trailing slash or an extra letter does not fall
  // into it and is not refused by the empty bucket.
  EXPECT_NE(c.Post("/api/v1/commit/", "{}", hermes).status, 429);
  EXPECT_NE(c.Post("/api/v1/commits", "{}", hermes).status, 429);

  // Default row and the "unknown" agent: 10 at once.
  struct Who {
    testing::TestClient::Headers headers;
    const char* agent;
  } whos[] = {{Service::Auth("cron-job"), "cron-job"},
              {{{"X-API-Key", Service::kApiKey}}, "unknown"}};
  // The second entry sends a key but no agent header, and the service files it under "unknown".
  // The upper bound of 15 leaves room for tokens refilled during the loop.
  for (const auto& w : whos) {
    http::ClientResponse last;
    int ok = 0;
    for (int i = 0; i < 50; ++i) {
      last = c.Get("/api/v1/health", w.headers);
      if (last.status == 429) break;
      ++ok;
    }
    EXPECT_GE(ok, 10) << w.agent;
    EXPECT_LE(ok, 15) << w.agent;
    EXPECT_EQ(last.body, std::string(R"({"error":"rate_limit_exceeded","agent":")") + w.agent +
                             R"(","retry_after":1})");
  }
}

TEST(ShellProcess, WebUIRootServesIndexAndFiles) {
  testing::TempDir ui;
  ui.WriteFile("index.html", "<!doctype html><title>ui</title>");
  ui.WriteFile("app.js", "console.log(1)");
  Service::Options o;
  // With this variable set, "/" serves index.html in place of the identity JSON that the shared
  // service returns.
  o.env = {{"TAMRI_WEB_UI_ROOT", ui.path()}};
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);
  auto& c = svc->client();
  auto index = c.Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><title>ui</title>");
  EXPECT_EQ(HeaderOf(index, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.Get("/app.js").status, 401);  // only "/" itself is open
  auto js = c.Get("/app.js", Service::Auth());
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(HeaderOf(js, "Content-Type"), "text/javascript; charset=utf-8");
}

TEST(ShellProcess, WithoutAKeyEveryProtectedPathIsRefused) {
  Service::Options o;
  o.env = {{"API_KEY", ""}, {"CORS_ALLOWED_ORIGIN", "http://ui.test"}};
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);
  // The empty string is the important case: it equals the configured key, and must still not count
  // as a match.
  for (const auto& key : {"", "test-key", "anything"}) {
    auto r = svc->client().Get("/api/v1/health", {{"X-API-Key", key}});
    EXPECT_EQ(r.status, 401) << key;
    EXPECT_EQ(r.body, kUnauthorized);
    EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "http://ui.test");
  }
  EXPECT_EQ(svc->client().Get("/health").status, 200);
}

// A raw connection: sends bytes as given, half-closes, reads until the peer closes.
class SlowClient {
 public:
  // When the socket or the connection fails, connected_ stays false and Send reports it, so
  // callers need only check Send.
  explicit SlowClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SlowClient() { ::close(fd_); }
  bool Send(const std::string& s) {
    size_t sent = 0;
    while (connected_ && sent < s.size()) {
      // send may take only part of the data, hence the loop from `sent` onwards. MSG_NOSIGNAL
      // turns a write to a closed connection into an error; without it SIGPIPE would end the whole
      // test program.
      ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return connected_;
  }
  // Closes only the sending side: the service sees the end of the input, while its reply can still
  // be read.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // What has arrived so far, without waiting; `closed` tells whether the peer has closed.
  std::string ReadAvailable(bool& closed) {
    std::string out;
    char buf[4096];
    closed = false;
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, size_t(n));
        continue;
      }
      // A result of 0 means that the peer closed in order. EAGAIN means only that nothing has
      // arrived yet and the connection is still open; any other error, such as a reset, counts as
      // closed.
      closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return out;
    }
  }
  // The timeout applies to each recv, not to the whole call, so a peer that keeps sending can hold
  // it longer than `seconds`. A close, an error and a timeout all end the loop, and the result
  // does not tell them apart.
  std::string ReadAll(int seconds = 10) {
    std::string out;
    char buf[4096];
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(ShellTest, HostileRequestsCloseOnlyTheirConnection) {
  ASSERT_NE(svc_, nullptr);
  const std::string big(70000, 'a');
  std::string headers;
  // 200 000 lines of 5 bytes make about 1 MB of headers, each of them tiny, so this tests the
  // total and not the length of a single line.
  for (int i = 0; i < 200000; ++i) headers += "h:1\r\n";
  const std::string keyed = "X-API-Key: test-key\r\nX-Agent-ID: hostile-table\r\n";
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the garbage case contains NUL bytes and would
    // be cut off at the first one. Its explicit length of 17 is there for the same reason.
    std::string bytes;
    bool close_write;         // the client stops sending after the bytes
    const char* status_line;  // "" = no reply, or 400
  } cases[] = {
      {"70 KB header", "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + big + "\r\n\r\n", false,
       "HTTP/1.1 431 "},
      {"70 KB query on a redirecting path",
       "GET /static//x?" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 414 "},
      {"200 000 one-byte headers", "GET /health HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n", false,
       "HTTP/1.1 431 "},
      {"body without the key (never sent)",
       "POST /api/v1/commit HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", false,
       "HTTP/1.1 401 "},
      {"garbage bytes", std::string("\x16\x03\x01\x00\xff\xfe GET\x00 /\r\n\r\n", 17), false,
       "HTTP/1.1 400 "},
      {"truncated chunked body",
       "POST /api/v1/commit HTTP/1.1\r\nHost: x\r\n" + keyed +
           "Transfer-Encoding: chunked\r\n\r\n100\r\n{\"content\":",
       true, ""},
      {"gzip transfer coding",
       "POST /api/v1/commit HTTP/1.1\r\nHost: x\r\n" + keyed +
           "Transfer-Encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n",
       false, "HTTP/1.1 400 "},
      {"chunked then identity",
       "POST /api/v1/commit HTTP/1.1\r\nHost: x\r\n" + keyed +
           "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       false, "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SlowClient conn(svc_->port());
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    // For the truncated body this is what ends the input: the chunk announces hex 100, that is 256
    // bytes, and only 11 follow. Without the half-close the service could go on waiting for the
    // rest.
    if (c.close_write) conn.CloseWrite();
    std::string got = conn.ReadAll(5);
    if (*c.status_line) {
      EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got.substr(0, 300);
      // After a refused request the service cannot know where the next one begins, so the
      // connection must not be used again.
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 400 ")) << c.name << ": " << got;
    }
    // The search starts at 1 to skip the reply's own status line. The gzip case carries a complete
    // GET /health after its headers; a second status line would mean those body bytes had been run
    // as a request.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second reply";
    // Checked after every case, so that a failure names the input that brought the service down.
    ASSERT_EQ(svc_->client().Get("/health").status, 200) << "after " << c.name;
  }
}

TEST_F(ShellTest, ASlowlorisConnectionDoesNotHoldUpOthers) {
  ASSERT_NE(svc_, nullptr);
  SlowClient slow(svc_->port());
  // The header line is left open, so this request cannot be answered until the rest arrives at the
  // end of the test.
  ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(slow.Send("z")) << i;
    EXPECT_EQ(svc_->client().Get("/health").status, 200) << i;
    std::this_thread::sleep_for(1s);  // the attacker's pace: one byte a second
  }
  // Ends the slow header and then the whole header section. Asking for the connection to be closed
  // lets ReadAll return as soon as the reply is complete, instead of waiting for its timeout.
  ASSERT_TRUE(slow.Send("\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(slow.ReadAll().starts_with("HTTP/1.1 200"));
}

TEST(ShellProcess, StartStopAndLogLines) {
  auto svc = Service::Start();
  ASSERT_NE(svc, nullptr);
  const std::string port = std::to_string(svc->port());
  const std::string err = svc->process().Stderr();
  // The timestamp is matched by shape only, while the port has to be the one this service was
  // started with.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[tamrid\] Tamri Orvelandrix 启动 — 端口 )" +
                      port + "\n")))
      << err;
  EXPECT_NE(err.find("[tamrid] 多 Agent 架构 — Redis + FileGraph + EventBus + vLLM — 已启动"),
            std::string::npos);

  // A second instance on the same port fails with status 1.
  testing::Process::Options po;
  po.exe = testing::BinDir() + "/tamrid";
  po.env = {{"PORT", port}, {"API_KEY", "k"}, {"REDIS_ADDR", "127.0.0.1:1"},
            {"VLLM_ENDPOINT", "http://127.0.0.1:1/v1/embeddings"}};
  po.cwd = svc->dir().path();
  auto second = testing::Process::Start(po);
  ASSERT_NE(second, nullptr);
  // The second process has to end by itself, and with status 1; the first one keeps the port and
  // is used again below.
  EXPECT_EQ(second->Wait(60s), 1);
  EXPECT_NE(second->Stderr().find("[tamrid] 启动失败: listen tcp 0.0.0.0:" + port +
                                  ": bind: address already in use"),
            std::string::npos)
      << second->Stderr();

  // SIGTERM while a request is half sent: it may still finish, then the process exits 0.
  SlowClient slow(svc->port());
  ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  // Connections are accepted in order: once a later one is answered, the slow one is in.
  ASSERT_EQ(svc->client().Get("/health").status, 200);
  svc->process().Signal(SIGTERM);
  // The half-sent request is finished only after this line appears, so it is certain that the
  // shutdown had begun while the request was still incomplete.
  ASSERT_TRUE(svc->process().WaitForStderr("[tamrid] 收到关闭信号，正在退出..."));
  // Only the blank line that ends the headers was missing, so these two bytes complete the
  // request.
  ASSERT_TRUE(slow.Send("\r\n"));
  std::string reply = slow.ReadAll();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with(kIdentity)) << reply;
  EXPECT_EQ(svc->process().Wait(30s), 0);
  const std::string end = svc->process().Stderr();
  EXPECT_NE(end.find("[tamrid] 已停止"), std::string::npos);
  // No shutdown error may be logged here: the open request was finished in time. The test with a
  // request that is never completed expects the opposite.
  EXPECT_EQ(end.find("关闭错误"), std::string::npos);
}

TEST(ShellProcess, OutOfDescriptorsNewConnectionsAreShedAndTheServiceResumes) {
  // UBSan checks a dynamic type through a pipe; with the table full on purpose that check fails
  // and reports falsely (it is the one recoverable check of the build), so this one process goes
  // on after a report and prints no stack (symbolizing needs descriptors too).
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  Service::Options o;
  o.exe = "prlimit";
  // prlimit sets both the soft and the hard limit to 48 and then runs the service in its place, so
  // the service cannot raise the limit again.
  o.args = {"--nofile=48:48", "--", testing::BinDir() + "/tamrid"};
  // getenv returns null when the variable is unset, and a std::string must not be built from null.
  // The two settings are added at the end so that they win over earlier values of the same
  // options.
  o.env = {{"UBSAN_OPTIONS",
            std::string(ubsan ? ubsan : "") + ":halt_on_error=0:print_stacktrace=0"}};
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);
  const std::string line = "refusing new connections until descriptors free up";

  // Idle connections hold one descriptor each until none is left; the first connection after
  // that is answered 503 and closed, and so is the next one.
  std::vector<std::unique_ptr<SlowClient>> held;
  // Each round waits up to 300 ms for the log line and then opens one more connection. The cap of
  // 64 lies above the limit of 48, so the table fills up before it is reached, and the loop still
  // ends if the line never comes.
  while (held.size() < 64 && !svc->process().WaitForStderr(line, 300ms)) {
    // Held through pointers because the destructor closes the descriptor: a copy made while the
    // vector grows would close a connection that is still in use.
    held.push_back(std::make_unique<SlowClient>(svc->port()));
  }
  // The loop can also end by reaching the cap, so the line is looked for once more, with hardly
  // any wait, to tell the two endings apart.
  ASSERT_TRUE(svc->process().WaitForStderr(line, 1ms)) << "no shedding after " << held.size();
  // The connections the service could not take are answered 503 and closed (under load the line
  // may come a connection or two late, so every held one is looked at); the others stay open.
  held.push_back(std::make_unique<SlowClient>(svc->port()));
  int shed = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       shed == 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    for (auto& c : held) {
      bool closed = false;
      // Read without waiting, because the connections that were accepted stay open and silent, and
      // a blocking read would stall on each of them.
      std::string got = c->ReadAvailable(closed);
      if (got.empty()) continue;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
      // The close may arrive a moment after the reply. If it has not been seen yet, ReadAll waits
      // up to 5 seconds for it and must bring no further bytes.
      EXPECT_TRUE(closed || c->ReadAll(5).empty()) << "closed after the 503";
      ++shed;
    }
  }
  EXPECT_GT(shed, 0);

  // Descriptors back: the service answers again, and the condition was logged once.
  held.clear();
  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       status != 200 && std::chrono::steady_clock::now() < deadline;) {
    // The service needs a moment to notice the closed connections and get its descriptors back, so
    // the request is repeated until it succeeds or 10 seconds have passed.
    status = svc->client().Get("/health").status;
  }
  EXPECT_EQ(status, 200);
  auto recall = svc->client().Post("/api/v1/recall", R"({"query":"anything"})", Service::Auth());
  EXPECT_NE(recall.status, 0) << recall.body;
  const std::string err = svc->process().Stderr();
  // The second search starts just after the first hit. Without the once-only rule each refused
  // connection could add a line and flood the log.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "logged once: " << err;
  EXPECT_TRUE(svc->process().Running());
}

TEST(ShellProcess, StopGivesUpOnARequestAfterFiveSeconds) {
  auto svc = Service::Start();
  ASSERT_NE(svc, nullptr);
  SlowClient stuck(svc->port());
  ASSERT_TRUE(stuck.Send("GET /health HTTP/1.1\r\n"));  // never completed
  // The same ordering argument as in the test above: an answer on this later connection shows that
  // the stuck one has been accepted, so the shutdown really has a request to wait for.
  ASSERT_EQ(svc->client().Get("/health").status, 200);
  svc->process().Signal(SIGTERM);
  // Giving up on a request still counts as a normal stop: the exit status is 0, and only the log
  // tells of the timeout.
  EXPECT_EQ(svc->process().Wait(30s), 0);
  const std::string err = svc->process().Stderr();
  size_t shut = err.find("[tamrid] 关闭错误: context deadline exceeded");
  size_t stopped = err.find("[tamrid] 已停止");
  EXPECT_NE(shut, std::string::npos) << err;
  EXPECT_NE(stopped, std::string::npos) << err;
  // The error has to be logged before the final line, which shows that the service waited for the
  // request first and reported itself stopped only afterwards.
  EXPECT_LT(shut, stopped);
}

}  // namespace
}  // namespace tamri
