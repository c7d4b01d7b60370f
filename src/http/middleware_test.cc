/*
 * Tests the rate limiter on its own, then the key check, the CORS layer and the rate limit stacked
 * around a handler. Time comes from a ManualClock that moves only when a test advances it, so
 * refills are exact and nothing has to sleep. The AuthTest fixture records the paths that reach
 * its handler and collects log lines through a global pointer. Its requests are built by hand and
 * run in process, so the checks can compare the reply, the recorded paths and the log lines
 * directly.
 */
#include "http/middleware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "http/url.h"

namespace tamri::http {
namespace {

using namespace std::chrono_literals;

// The log sink is a plain function without state, so this pointer tells it which vector to fill.
// While it is null, Capture drops the line.
std::vector<std::string>* g_lines = nullptr;
void Capture(std::string_view line) {
  if (g_lines) g_lines->emplace_back(line);
}

// Each row gives the burst and the time one token takes, which is 1 / rate: 100ms means 10 tokens
// per second, 1000ms means one. The rows for cron-job, hermes-main, Hermes and unknown expect the
// defaults of AgentRateConfig (5 recall, 1 commit, burst 10), so a longer id or another letter
// case must not pick up the row of hermes.
TEST(RateLimiter, BucketsFollowTheRateTable) {
  struct Case {
    const char* agent;
    const char* cls;
    int burst;
    std::chrono::milliseconds one_token;
  } cases[] = {
      {"openclaw", "recall", 20, 100ms}, {"openclaw", "commit", 20, 500ms},
      {"hermes", "recall", 20, 100ms},   {"hermes-a06", "commit", 20, 500ms},
      {"cron-job", "recall", 10, 200ms}, {"cron-job", "commit", 10, 1000ms},
      {"hermes-main", "recall", 10, 200ms}, {"Hermes", "commit", 10, 1000ms},
      {"unknown", "recall", 10, 200ms},
  };
  // A new clock and limiter per row, so that each bucket starts full and no row inherits spent
  // tokens.
  for (const auto& c : cases) {
    ManualClock clock;
    RateLimiter limiter(clock);
    for (int i = 0; i < c.burst; ++i) {
      ASSERT_TRUE(limiter.Allow(c.agent, c.cls)) << c.agent << " " << c.cls << " #" << i;
    }
    // No time has passed, so only the initial fill could be spent and the call after the burst
    // must fail.
    EXPECT_FALSE(limiter.Allow(c.agent, c.cls)) << c.agent << " " << c.cls;
    // Refusals take nothing: just short of one token's time still refuses, the rest passes.
    clock.Advance(c.one_token - 1ms);
    EXPECT_FALSE(limiter.Allow(c.agent, c.cls)) << c.agent;
    // The refused call must not lose the fraction already earned: at 10 tokens per second 99ms
    // give 0.99 of a token, and this last millisecond completes it.
    clock.Advance(1ms);
    EXPECT_TRUE(limiter.Allow(c.agent, c.cls)) << c.agent;
    EXPECT_FALSE(limiter.Allow(c.agent, c.cls)) << c.agent;
    // A long pause refills only up to the capacity.
    clock.Advance(1h);
    // Even at one token per second an hour would earn 3600 tokens, yet exactly the burst may pass.
    for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(limiter.Allow(c.agent, c.cls));
    EXPECT_FALSE(limiter.Allow(c.agent, c.cls));
  }
}

TEST(RateLimiter, ClassesAndAgentsHaveSeparateBuckets) {
  ManualClock clock;
  RateLimiter limiter(clock);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(limiter.Allow("hermes", "commit"));
  EXPECT_FALSE(limiter.Allow("hermes", "commit"));
  // The bucket key joins agent and class, so the drained commit bucket of hermes affects neither
  // its recall bucket nor the commit bucket of another agent.
  EXPECT_TRUE(limiter.Allow("hermes", "recall"));
  EXPECT_TRUE(limiter.Allow("openclaw", "commit"));
}

TEST(RateLimiter, RefilledBucketsOfPastAgentsAreDropped) {
  ManualClock clock;
  RateLimiter limiter(clock);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(limiter.Allow("hermes", "commit"));
  ASSERT_FALSE(limiter.Allow("hermes", "commit"));
  // While the clock stands still no bucket has refilled: sweeps keep every one.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(limiter.Allow("agent-" + std::to_string(i), "recall"));
  // Each new bucket has spent one of its ten tokens and hermes has none left, so no sweep finds a
  // full one. All 3000 + 1 remain, although the map has grown well past the first sweep size of
  // 1024.
  EXPECT_EQ(limiter.BucketCount(), 3001u);
  // Dropping a drained bucket would hand the agent a full one on its next call; this refusal shows
  // that the spent state outlived the sweeps.
  EXPECT_FALSE(limiter.Allow("hermes", "commit"));
  // An hour later all of them are full again; the next sweep drops them.
  clock.Advance(std::chrono::hours(1));
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(limiter.Allow("later-" + std::to_string(i), "recall"));
  // The 3001 old buckets are gone, while the new ones, each a token short with the clock standing
  // still, stay.
  EXPECT_EQ(limiter.BucketCount(), 3000u);
  // The agent cannot tell that its bucket was dropped: a refilled bucket and a newly created one
  // both hold the full burst.
  EXPECT_TRUE(limiter.Allow("hermes", "commit"));
}

// Googletest builds a new fixture object for each test, so spent tokens, recorded paths and log
// lines do not carry over from one test to the next.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    SetLogSinkForTest(Capture);
    // Cors is the outer layer, so it answers OPTIONS before the key check and its headers are also
    // on the 401 and 429 replies.
    root_ = Cors(Auth([this](const Request& r, Response& w) {
                   reached_.push_back(r.path);
                   RespondJSON(w, 200, Json{{"ok", true}});
                 },
                      "secret", limiter_, clock_),
                 "app://obsidian.md");
  }
  void TearDown() override {
    // The sink is detached before the pointer is cleared. lines_ dies with the fixture, so a line
    // logged later must not find its way there.
    SetLogSinkForTest(nullptr);
    g_lines = nullptr;
  }
  // Leaves raw_path empty, so only the decoded path is set. A header listed twice keeps its last
  // value.
  Response Call(const std::string& method, const std::string& path,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = method;
    r.path = path;
    for (auto& [k, v] : headers) r.headers[k] = v;
    Response w;
    root_(r, w);
    return w;
  }
  static void ExpectCors(const Response& w) {
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Origin"), "app://obsidian.md");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Headers"), "X-API-Key, Content-Type, Authorization");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Credentials"), "true");
  }

  // limiter_ keeps a reference to the clock, so clock_ has to be declared before it. The fixed
  // start time makes the X-RateLimit-Reset value predictable.
  ManualClock clock_{TimePoint(std::chrono::seconds(1'700'000'000))};
  RateLimiter limiter_{clock_};
  Handler root_;
  std::vector<std::string> reached_;
  std::vector<std::string> lines_;
};

// Exempt paths match exactly and only "/static/" opens a subtree, so "/static", "/health/" and
// "/api/v1/health" still need the key. The row with "secre" checks that a mere prefix of the key
// is refused.
TEST_F(AuthTest, ExemptPathsPassAndTheRestNeedsTheKey) {
  struct Case {
    const char* method;
    const char* path;
    const char* key;
    int status;
  } cases[] = {
      {"GET", "/health", "", 200},          {"GET", "/metrics", "", 200},
      {"GET", "/", "", 200},                {"GET", "/static/app.css", "", 200},
      {"GET", "/static/", "", 200},         {"GET", "/api/v1/health", "", 401},
      {"GET", "/static", "", 401},          {"GET", "/health/", "", 401},
      {"GET", "/api/v1/recall", "wrong", 401}, {"GET", "/api/v1/recall", "secre", 401},
      {"GET", "/api/v1/recall", "secret", 200}, {"OPTIONS", "/api/v1/recall", "", 204},
      {"OPTIONS", "/anything", "", 204},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // A row without a key sends no X-API-Key header at all, rather than an empty one.
    if (*c.key) h.emplace_back("X-API-Key", c.key);
    Response w = Call(c.method, c.path, h);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    ExpectCors(w);
    if (c.status == 401) {
      EXPECT_EQ(w.body, R"({"error":"unauthorized: invalid or missing X-API-Key"})");
      EXPECT_EQ(w.body.size(), 54u);
      EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    }
    if (c.status == 204) {
      EXPECT_EQ(w.body, "");
    }
  }
  // Six rows expect 200: the five exempt GETs and the recall with the right key.
  EXPECT_EQ(reached_.size(), 6u);  // refusals and preflights never reach the router
  EXPECT_TRUE(lines_.empty());     // nothing is logged for a missing key

  // The static subtree is open only where the router takes the request there: an escaped slash
  // in the first segment routes elsewhere, so it needs the key.
  for (const auto& [raw, status] : {std::pair{"/static/app.css", 200}, {"/%73tatic/app.css", 200},
                                    {"/static%2Fapp.css", 401}, {"/static%2fsub/x", 401}}) {
    Request r;
    r.method = "GET";
    r.raw_path = raw;
    // The first three rows all decode to "/static/app.css", so only raw_path can tell the refused
    // third one from the two that pass.
    r.path = PercentDecode(raw).value();
    Response w;
    root_(r, w);
    EXPECT_EQ(w.status, status) << raw;
  }
}

// Activity is recorded for requests with the right key that name an agent, rate-limited ones
// included; refused keys and exempt paths record nothing.
TEST_F(AuthTest, SeenAgentsAreThoseWithTheRightKey) {
  std::vector<std::string> seen;
  // The gate runs alone here, without Cors or a handler; its return value tells whether the
  // request may go on.
  Gate gate =
      AuthGate("secret", limiter_, clock_, [&seen](const std::string& id) { seen.push_back(id); });
  struct Case {
    const char* path;
    const char* key;
    const char* agent;
  } cases[] = {
      {"/api/v1/recall", "secret", "hermes"},
      {"/api/v1/recall", "wrong", "mallory"},
      {"/api/v1/recall", "secret", ""},
      {"/health", "", "probe"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.path = c.path;
    if (*c.key) r.headers["X-API-Key"] = c.key;
    if (*c.agent) r.headers["X-Agent-ID"] = c.agent;
    Response w;
    gate(r, w);
  }
  // Only the first row counts: the second has the wrong key, the third names no agent and the
  // fourth is an exempt path.
  EXPECT_EQ(seen, std::vector<std::string>{"hermes"});
  seen.clear();
  int refused = 0;
  // The clock stands still, so at the default burst of ten 10 of these 40 calls pass and 30 are
  // refused. All 40 must still be seen, because the callback runs before the rate limit.
  for (int i = 0; i < 40; ++i) {
    Request r;
    r.method = "POST";
    r.path = "/api/v1/commit";
    r.headers["X-API-Key"] = "secret";
    r.headers["X-Agent-ID"] = "busy";
    Response w;
    if (!gate(r, w)) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(seen.size(), 40u);
}

TEST_F(AuthTest, NoConfiguredKeyRefusesEveryProtectedPath) {
  Handler open = Auth([](const Request&, Response& w) { w.status = 200; }, "", limiter_, clock_);
  Request r;
  r.method = "GET";
  r.path = "/api/v1/stats";
  Response w;
  open(r, w);
  EXPECT_EQ(w.status, 401);
  r.headers["X-API-Key"] = "";
  // A second Response, because the first already holds 401 and would satisfy the check even if
  // nothing wrote to it.
  Response w2;
  open(r, w2);
  EXPECT_EQ(w2.status, 401);
}

TEST_F(AuthTest, RefusalForRateHasItsHeadersBodyAndLogLine) {
  const std::vector<std::pair<std::string, std::string>> h = {{"X-API-Key", "secret"},
                                                               {"X-Agent-ID", "cron-job"}};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Call("GET", "/api/v1/recall", h).status, 200);
  // A different path but the same recall class, so it meets the bucket that the ten calls above
  // emptied.
  Response w = Call("GET", "/api/v1/graph/stats", h);
  EXPECT_EQ(w.status, 429);
  // At 5 tokens per second the next token is only 200ms away, yet the reply gives one whole
  // second. The reset header is the clock's 1'700'000'000 plus that second.
  EXPECT_EQ(w.body, R"({"error":"rate_limit_exceeded","agent":"cron-job","retry_after":1})");
  EXPECT_EQ(w.GetHeader("Retry-After"), "1");
  EXPECT_EQ(w.GetHeader("X-RateLimit-Reset"), "1700000001");
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
  ExpectCors(w);
  // The ten calls that passed logged nothing; the refusal wrote the single line.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("[ratelimit] recall exceeded for agent cron-job"), std::string::npos);

  // Commit class: exactly the two commit paths; near misses share the recall bucket.
  for (int i = 0; i < 10; ++i) {
    // The recall bucket is empty by now, so these calls pass on a separate bucket. Five come from
    // each commit path and together they use up its ten tokens.
    ASSERT_EQ(Call("POST", i % 2 ? "/api/v1/commit" : "/api/v1/batch-commit", h).status, 200);
  }
  EXPECT_EQ(Call("POST", "/api/v1/commit", h).status, 429);
  // Cuts away whatever the logger puts before the tag, so the rest can be compared exactly.
  EXPECT_EQ(lines_.back().substr(lines_.back().find('[')),
            "[ratelimit] commit exceeded for agent cron-job");
  // 200ms earn one recall token at 5 per second but only 0.2 of a commit token. The 200 for
  // "/api/v1/commit/" therefore has to come from the recall bucket, and the 429 after it shows
  // that "/api/v1/commits" draws on the same bucket, now empty again.
  clock_.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(Call("POST", "/api/v1/commit/", h).status, 200);  // recall bucket refilled one token
  EXPECT_EQ(Call("POST", "/api/v1/commits", h).status, 429);
}

TEST_F(AuthTest, MissingAgentIsUnknownAndOddIdsStayValidJson) {
  const std::vector<std::pair<std::string, std::string>> key = {{"X-API-Key", "secret"}};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Call("GET", "/api/v1/recall", key).status, 200);
  // Requests that name no agent share one bucket, so the eleventh is refused whoever sent it.
  auto w = Call("GET", "/api/v1/recall", key);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, R"({"error":"rate_limit_exceeded","agent":"unknown","retry_after":1})");
  // An empty header is the same agent.
  EXPECT_EQ(Call("GET", "/api/v1/recall", {{"X-API-Key", "secret"}, {"X-Agent-ID", ""}}).status,
            429);

  // Control characters of an agent id reach the log line escaped.
  std::vector<std::pair<std::string, std::string>> evil = {
      {"X-API-Key", "secret"}, {"X-Agent-ID", std::string("e\x1b[2J\r\nfake\x00\xc2\x9b", 14)}};
  // This id has a bucket of its own, so it takes ten more calls to reach a refusal that logs it.
  // The string is built with its length, 14, because it contains a NUL byte that would otherwise
  // end it.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Call("GET", "/api/v1/recall", evil).status, 200);
  ASSERT_EQ(Call("GET", "/api/v1/recall", evil).status, 429);
  // Escaping CR and LF keeps the refusal on one log line. The bytes c2 9b are one UTF-8 character,
  // U+009B, and so come out as a single escape.
  EXPECT_TRUE(lines_.back().ends_with(
      "[ratelimit] recall exceeded for agent e\\x1b[2J\\r\\nfake\\x00\\u009b"))
      << lines_.back();

  const std::string odd = "a\"b\\c";
  std::vector<std::pair<std::string, std::string>> h = {{"X-API-Key", "secret"},
                                                        {"X-Agent-ID", odd}};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Call("GET", "/api/v1/recall", h).status, 200);
  w = Call("GET", "/api/v1/recall", h);
  ASSERT_EQ(w.status, 429);
  // Parsing the body back checks the escaping: a bare quote after the "a" would end the JSON
  // string early.
  EXPECT_EQ(Json::parse(w.body)["agent"], odd);
}

}  // namespace
}  // namespace tamri::http
