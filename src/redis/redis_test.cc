/*
 * Checks the reply parser and command encoder on fixed bytes, then runs the client, byte cache,
 * heartbeat and daily metrics against a real redis-server. Parser results are flattened to strings
 * so that one table can cover nested replies. Tests that stop or stall the server capture log
 * lines through a global sink. Passing a null client drives the in-memory paths. Cache expiry
 * there follows a manual clock, while reconnection waits run in real time and are polled for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/task_runner.h"
#include "common/time.h"
#include "redis/heartbeat.h"
#include "redis/metrics_store.h"
#include "redis/redis_cache.h"
#include "redis/redis_client.h"
#include "redis/redis_test_server.h"

namespace tamri::redis {
namespace {

using namespace std::chrono_literals;

// A reader over fixed bytes, handing them out `chunk` bytes at a time.
RespReader ReaderOver(std::string bytes, size_t chunk) {
  // The returned reader outlives this call and std::function needs a copyable callable, so the
  // bytes and the read position live on the heap, shared by all copies of the lambda.
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  return RespReader([data, pos, chunk](char* buf, size_t max) -> Result<size_t> {
    // Capping by the bytes left keeps the position within the data. Five bytes with chunk 3 come
    // out as 3, 2, then 0, which the reader takes as end of stream.
    size_t n = std::min({chunk, max, data->size() - *pos});
    data->copy(buf, n, *pos);
    *pos += n;
    return n;
  });
}

// Renders a reply with its kind as a prefix, recursing into arrays, so an empty text ("text:")
// stays distinct from an absent value ("nil").
std::string Describe(const RespValue& v) {
  switch (v.kind) {
    case RespValue::Kind::kNull:
      return "nil";
    case RespValue::Kind::kText:
      return "text:" + v.text;
    case RespValue::Kind::kInt:
      return "int:" + std::to_string(v.integer);
    case RespValue::Kind::kError:
      return "err:" + v.text;
    case RespValue::Kind::kArray: {
      std::string s = "[";
      for (size_t i = 0; i < v.array.size(); ++i) s += (i ? "," : "") + Describe(v.array[i]);
      return s + "]";
    }
  }
  return "?";
}

TEST(RespReader, ParsesEveryReplyKind) {
  struct Case {
    std::string wire;
    std::string want;  // Describe() of the reply, or "fail:<prefix>" for a failed read
  };
  // A malformed integer yields an error value, so Read still succeeds, whereas a stream ending
  // inside a reply fails: "$5" followed by "hel" has 3 of its 5 bytes.
  const std::vector<Case> cases = {
      {"+OK\r\n", "text:OK"},
      {"-ERR wrong type\r\n", "err:ERR wrong type"},
      {":42\r\n", "int:42"},
      {":-7\r\n", "int:-7"},
      {":4x\r\n", "err:redis: invalid integer reply \"4x\""},
      {"$5\r\nhello\r\n", "text:hello"},
      {"$0\r\n\r\n", "text:"},
      {"$-1\r\n", "nil"},
      {"$4\r\na\r\nb\r\n", "text:a\r\nb"},  // length-prefixed: CR LF inside survives
      {"$zz\r\n\r\n", "text:"},             // unparsable length counts as 0
      {"*-1\r\n", "nil"},
      {"*0\r\n", "[]"},
      {"*3\r\n$1\r\na\r\n:1\r\n$-1\r\n", "[text:a,int:1,nil]"},
      {"*2\r\n*1\r\n+x\r\n-ERR inner\r\n", "[[text:x],nil]"},  // element error is absent
      {"?odd line\r\n", "text:?odd line"},
      {"$5\r\nhel", "fail:redis read: EOF"},
      {"+no end", "fail:redis read: EOF"},
  };
  // Chunk 1 splits every CR LF across two reads, 3 cuts replies at uneven places, and 4096
  // delivers each case whole. The result must not depend on where reads break.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    for (const auto& c : cases) {
      auto r = ReaderOver(c.wire, chunk).Read();
      std::string got = r.ok() ? Describe(*r) : "fail:" + r.message();
      EXPECT_EQ(got, c.want) << "wire " << c.wire << " chunk " << chunk;
    }
  }
}

TEST(RespReader, ReadsConsecutiveRepliesFromOneStream) {
  // Bytes read past one reply must be kept for the next. "+PONG" with CR LF is 7 bytes, so the
  // fourth 2-byte chunk also carries the ":" that opens the second reply.
  auto reader = ReaderOver("+PONG\r\n:3\r\n$3\r\nabc\r\n", 2);
  EXPECT_EQ(Describe(*reader.Read()), "text:PONG");
  EXPECT_EQ(Describe(*reader.Read()), "int:3");
  EXPECT_EQ(Describe(*reader.Read()), "text:abc");
  EXPECT_FALSE(reader.Read().ok());
}

TEST(RespEncode, ArrayOfBulkStrings) {
  // Lengths count bytes, so CR LF inside an argument adds 2, giving "$4". An empty argument is
  // still sent, as "$0", to match the announced count of 4.
  EXPECT_EQ(EncodeCommand({"SET", "k", "a\r\nb", ""}),
            "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n$0\r\n\r\n");
}

class RedisLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use client_
    // without a null check.
    ASSERT_TRUE(server_.ready()) << "redis-server did not start";
    client_ = server_.Client();
    ASSERT_NE(client_, nullptr);
  }
  // Seconds left as the server reports them, -1 for a key without expiry. Needs a live connection,
  // because the Result is dereferenced unchecked.
  int64_t TTL(const std::string& key) { return client_->Do({"TTL", key})->integer; }

  // Declared before client_, so it is destroyed after it: the client closes its connection before
  // the server is killed.
  testing::RedisServer server_;
  std::unique_ptr<RedisClient> client_;
};

TEST_F(RedisLive, CommandsRoundTrip) {
  ASSERT_TRUE(client_->Set("k1", "v1", 1900ms).ok());
  EXPECT_EQ(TTL("k1"), 1);  // fractions of a second are dropped
  ASSERT_TRUE(client_->Set("k0", "v0", 0s).ok());
  EXPECT_EQ(TTL("k0"), -1);  // no expiry
  EXPECT_EQ(*client_->Get("k1"), "v1");
  auto missing = client_->Get("nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");

  ASSERT_TRUE(client_->HSet("h", "f", "line1\r\nline2").ok());
  ASSERT_TRUE(client_->HSetMany("h", {{"a", "1"}, {"b", ""}}).ok());
  auto all = client_->HGetAll("h");
  ASSERT_TRUE(all.ok());
  // Comparing whole maps also proves that "b" is present with an empty value rather than dropped.
  EXPECT_EQ(*all,
            (std::map<std::string, std::string>{{"f", "line1\r\nline2"}, {"a", "1"}, {"b", ""}}));
  ASSERT_TRUE(client_->HDel("h", "a").ok());
  EXPECT_EQ(client_->HGetAll("h")->count("a"), 0u);
  ASSERT_TRUE(client_->Expire("h", 90s).ok());
  EXPECT_EQ(TTL("h"), 90);

  auto empty = client_->HGetAll("no-such-hash");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(client_->Del({"k0", "k1"}).ok());
  EXPECT_EQ(*client_->Get("k0"), "");
}

TEST_F(RedisLive, ServerErrorsAndWrongReplies) {
  auto bad = client_->Do({"NOSUCHCOMMAND"});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 is a prefix test; the remainder of the server's message is left open.
  EXPECT_EQ(bad.message().rfind("ERR unknown command", 0), 0u) << bad.message();
  ASSERT_TRUE(client_->Set("str", "x", 0s).ok());
  auto wrong = client_->HGetAll("str");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.message().rfind("WRONGTYPE", 0), 0u) << wrong.message();
  // The connection is still in step after error replies.
  EXPECT_EQ(*client_->Get("str"), "x");
}

// The sink is a plain function and cannot carry state, so it finds its destination through this
// pointer. Only one LogCapture may therefore live at a time.
std::vector<std::string>* g_lines = nullptr;
void CaptureLine(std::string_view line) { g_lines->emplace_back(line); }

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Set before the sink is installed, and cleared after it is removed, because CaptureLine
    // dereferences the pointer without a check.
    g_lines = &lines_;
    SetLogSinkForTest(&CaptureLine);
  }
  ~LogCapture() {
    SetLogSinkForTest(nullptr);
    g_lines = nullptr;
  }
  int Count(const std::string& part) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }

 private:
  std::vector<std::string> lines_;
};

// Repeats `attempt` until it returns true or 30 s pass (reconnection waits grow from 1 s).
template <typename F>
bool Eventually(F attempt) {
  // The deadline is checked only between attempts, so a slow last attempt can run beyond it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (attempt()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(RedisLive, LostConnectionIsLoggedOnceAndReconnectedWithBackoff) {
  LogCapture log;
  server_.Stop();
  auto r = client_->Set("k", "v", 0s);
  ASSERT_FALSE(r.ok());
  // Which of the two fails depends on when the kernel reports the closed peer to the client.
  EXPECT_TRUE(r.message().rfind("redis read: ", 0) == 0 ||
              r.message().rfind("redis write: ", 0) == 0)
      << r.message();
  // Until the first wait has passed, commands fail at once without dialling.
  EXPECT_EQ(client_->Get("k").message(), "redis: not connected (reconnecting)");
  EXPECT_FALSE(client_->connected());

  ASSERT_TRUE(server_.Restart());
  // Attempts made during the backoff fail at once; the first one after it dials again and then
  // sends its SET.
  EXPECT_TRUE(Eventually([&] { return client_->Set("k", "back", 0s).ok(); }));
  EXPECT_EQ(*client_->Get("k"), "back");
  // Several commands failed during the outage, yet the loss may appear just once.
  EXPECT_EQ(log.Count("[redis] connection to " + server_.addr() + " lost"), 1);
  EXPECT_EQ(log.Count("[redis] reconnected to " + server_.addr()), 1);
}

TEST(RedisSlowReply, HeartbeatIsWrittenAgainAfterAStalledServer) {
  testing::RedisServer server;
  ASSERT_TRUE(server.ready());
  // This second client keeps the default 10 s timeout, so it sits out the 1 s pause that breaks
  // the 200 ms client.
  auto admin = server.Client();
  RedisClient client(server.addr(), /*io_timeout=*/200ms);
  ASSERT_TRUE(client.Connect().ok());
  ManualClock clock(FromUnixSeconds(1767225600));
  Heartbeat hb(&client, "tamrid-primary", clock);
  const std::string key = "tamri:heartbeat:tamrid-primary";
  hb.Beat();
  EXPECT_EQ(*admin->Get(key), FormatRFC3339(clock.Now()));

  LogCapture log;
  // The server answers nothing for a second: the beat's reply is later than the I/O timeout.
  ASSERT_TRUE(admin->Do({"CLIENT", "PAUSE", "1000", "ALL"}).ok());
  clock.Advance(10s);
  hb.Beat();
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(log.Count("[redis] connection to " + server.addr() + " lost: redis read: i/o timeout"),
            1);

  // Moving on another 10 s gives a timestamp the stalled beat cannot have written, so a match
  // proves a write after the reconnection.
  clock.Advance(10s);
  const std::string later = FormatRFC3339(clock.Now());
  EXPECT_TRUE(Eventually([&] {
    hb.Beat();
    return *admin->Get(key) == later;
  }));
  EXPECT_EQ(log.Count("[redis] reconnected to"), 1);
}

TEST(RedisAbsent, NotConnectedAndNoServer) {
  RedisClient c(testing::DeadRedisAddr());
  // A client that never connected does not dial on a command, and its message lacks the
  // "(reconnecting)" of a lost connection.
  EXPECT_EQ(c.Get("k").message(), "redis: not connected");
  EXPECT_EQ(c.HSet("h", "f", "v").message(), "redis: not connected");
  EXPECT_EQ(c.HGetAll("h").message(), "redis: not connected");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectRedis(c.addr()), nullptr);
  // The dial limit is 3 s; the extra second is slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(c.connected());
}

TEST_F(RedisLive, ByteCacheStoresUnderPrefixForAnHour) {
  ManualClock clock;
  RedisCache cache(client_.get(), clock);
  cache.Set("0123456789abcdef0123456789abcdef", "[1,2]");
  EXPECT_EQ(*client_->Get("tamri:cache:0123456789abcdef0123456789abcdef"), "[1,2]");
  EXPECT_EQ(TTL("tamri:cache:0123456789abcdef0123456789abcdef"), 3600);
  EXPECT_EQ(cache.Get("0123456789abcdef0123456789abcdef").value_or(""), "[1,2]");
  // While Redis accepts the write, no second copy is held in memory.
  EXPECT_EQ(cache.fallback_size(), 0u);
  cache.Del("0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(cache.Get("0123456789abcdef0123456789abcdef").has_value());
}

TEST(ByteCacheWithoutRedis, FoundForOneHourThenSwept) {
  ManualClock clock;
  RedisCache cache(nullptr, clock);
  cache.Set("a", "bytes");
  clock.Advance(59min);
  EXPECT_EQ(cache.Get("a").value_or(""), "bytes");
  // Now 61 minutes after the write, past the one-hour lifetime.
  clock.Advance(2min);
  EXPECT_FALSE(cache.Get("a").has_value());
  // A later write sweeps what has expired instead of keeping it for the life of the process.
  cache.Set("b", "x");
  EXPECT_EQ(cache.fallback_size(), 1u);
  cache.Del("b");
  EXPECT_EQ(cache.fallback_size(), 0u);

  // Distinct keys within the hour: bounded, the oldest written go first.
  RedisCache bounded(nullptr, clock, RedisCache::kTTL, /*max_items=*/10);
  // All 25 writes fall within 25 s, so nothing expires and only the limit of 10 can evict. One
  // second between writes gives each a distinct age, making "k0" clearly the oldest.
  for (int i = 0; i < 25; ++i) {
    clock.Advance(1s);
    bounded.Set("k" + std::to_string(i), "v");
  }
  EXPECT_LE(bounded.fallback_size(), 10u);
  EXPECT_FALSE(bounded.Get("k0").has_value());
  EXPECT_TRUE(bounded.Get("k24").has_value());
}

TEST_F(RedisLive, ByteCacheKeepsBytesInMemoryWhenRedisFails) {
  ManualClock clock;
  RedisCache cache(client_.get(), clock);
  // Stopped after the cache was built, so the cache holds a client whose connection fails on use,
  // not a null one.
  server_.Stop();
  cache.Set("k", "v");
  EXPECT_EQ(cache.Get("k").value_or(""), "v");
}

TEST_F(RedisLive, HeartbeatWritesInstanceKeyWithShortExpiry) {
  ManualClock clock(FromUnixSeconds(1767225600));
  Heartbeat hb(client_.get(), "tamrid-primary", clock);
  // Constructing a Heartbeat writes nothing; the key appears with the first Beat.
  EXPECT_EQ(*client_->Get("tamri:heartbeat:tamrid-primary"), "");
  hb.Beat();
  EXPECT_EQ(*client_->Get("tamri:heartbeat:tamrid-primary"), FormatRFC3339(clock.Now()));
  EXPECT_EQ(TTL("tamri:heartbeat:tamrid-primary"), 30);

  Heartbeat none(nullptr, "x", clock);
  none.Beat();  // no client: nothing happens
  TaskRunner runner;
  none.Start(runner);
  runner.Stop();
}

TEST_F(RedisLive, DailyMetricsHashKeepsLaterValueAndRenewsExpiry) {
  MetricsStore store(client_.get());
  store.Set("2026-03-14", "recall_hit_rate", 0.5);
  // Shortened to 100 s so that the full expiry seen below can only come from the second Set.
  ASSERT_TRUE(client_->Expire("tamri:metrics:2026-03-14", 100s).ok());
  store.Set("2026-03-14", "recall_hit_rate", 0.66666);
  auto h = client_->HGetAll("tamri:metrics:2026-03-14");
  // The second value replaces the first under the same field and is stored with four decimals:
  // 0.66666 becomes "0.6667".
  EXPECT_EQ(*h, (std::map<std::string, std::string>{{"recall_hit_rate", "0.6667"}}));
  // 90 days of 86400 seconds.
  EXPECT_EQ(TTL("tamri:metrics:2026-03-14"), 7776000);
  EXPECT_TRUE(store.Local().empty());

  MetricsStore local(nullptr);
  local.Set("2026-03-14", "x", 1.25);
  // 1.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(local.Local().at("2026-03-14").at("x"), 1.25);
}

}  // namespace
}  // namespace tamri::redis
