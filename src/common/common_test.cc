/*
 * Tests the shared helpers: JSON encoding and typed decoding, time and duration text, Unicode
 * functions, clock-based ids, hashing, and the task runner with its coalescing wrapper. The text
 * and number tests compare fixed inputs with exact outputs, so a change in formatting shows up as
 * a differing string. The task runner tests use real threads and steer them with promises: a task
 * blocks on a shared future until the test has seen the state it wants, then setting the promise
 * lets it go. Counters and thread sets are judged after WaitIdle or Stop, once the tasks that
 * write them have finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/task_runner.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;

TEST(JsonEncode, EscapesSortsAndFormatsNumbers) {
  Json m = {{"zeta", 1}, {"alpha", "<a & b>"}, {"mid", Json::array()}, {"none", nullptr}};
  EXPECT_EQ(EncodeJSON(m),
            R"({"alpha":"\u003ca \u0026 b\u003e","mid":[],"none":null,"zeta":1})");

  // OJson keeps the order of insertion, so "id" stays ahead of "a", and 1.0 is written without a
  // fraction.
  OJson rec;
  rec["id"] = "x";
  rec["a"] = 1.0;
  EXPECT_EQ(EncodeJSON(rec), R"({"id":"x","a":1})");

  // The cases lie on both sides of the switch to exponent form: 1e21 and 1e-7 take it, 123456789
  // is written out. The sum 0.1 + 0.2 needs 17 digits to read back as the same double.
  struct Case { double v; const char* want; };
  for (auto c : std::vector<Case>{{1.0, "1"}, {0.5, "0.5"}, {0.1 + 0.2, "0.30000000000000004"},
                                  {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.0, "123456789"},
                                  {-2.25, "-2.25"}}) {
    EXPECT_EQ(FormatJSONNumber(c.v), c.want) << c.v;
  }
}

TEST(JsonEncode, ReplacesInvalidUTF8AndLineSeparators) {
  // The literal is split after \xff because a hex escape swallows every hex digit that follows,
  // and b is one. The bytes e2 80 a8 are U+2028, valid UTF-8 that is escaped all the same.
  std::string s = "a\xff" "b\xe2\x80\xa8" "c\n\x01";
  EXPECT_EQ(EncodeJSON(Json(s)), R"("a\ufffdb\u2028c\n\u0001")");
  EXPECT_EQ(EncodeJSON(Json("日本")), "\"日本\"");
}

TEST(JsonDecode, TypedFieldsFollowDecodingRules) {
  auto obj = ParseJSONObject(R"({"q":"hi","n":5,"f":0.5,"b":true,"tags":["a","b"],"x":{"k":"v"},
                                  "whole":3.0,"unknown":1,"nul":null})");
  ASSERT_TRUE(obj.ok());
  // The starting values "keep" and 7 show that a null or a missing key leaves its target
  // untouched.
  std::string q, nul = "keep";
  int64_t n = 0, whole = 0, absent = 7;
  double f = 0;
  bool b = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> x;
  JsonDecoder d(*obj);
  // Each Get returns the decoder, so calls chain and one ok() at the end covers them all.
  d.Get("q", q).Get("n", n).Get("f", f).Get("b", b).Get("tags", tags).Get("x", x);
  d.Get("whole", whole).Get("absent", absent).Get("nul", nul);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(q, "hi");
  EXPECT_EQ(n, 5);
  EXPECT_EQ(f, 0.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(x["k"], "v");
  // 3.0 fits an integer target because its fraction is zero; 1.5 below does not.
  EXPECT_EQ(whole, 3);
  EXPECT_EQ(absent, 7);
  EXPECT_EQ(nul, "keep");

  // Each body holds a value of the wrong type for its target. The key picks the Get call, since
  // the type of the target cannot be kept in the table.
  struct Bad { const char* body; const char* key; };
  for (auto c : std::vector<Bad>{{R"({"n":"5"})", "n"}, {R"({"n":1.5})", "n"},
                                 {R"({"q":3})", "q"}, {R"({"tags":"a"})", "tags"}}) {
    auto o = ParseJSONObject(c.body);
    ASSERT_TRUE(o.ok());
    JsonDecoder bad(*o);
    std::string s;
    int64_t i = 0;
    std::vector<std::string> v;
    if (std::string(c.key) == "q") bad.Get("q", s);
    if (std::string(c.key) == "n") bad.Get("n", i);
    if (std::string(c.key) == "tags") bad.Get("tags", v);
    EXPECT_FALSE(bad.ok()) << c.body;
  }
  // An array is well-formed JSON but still refused: the top level has to be an object.
  EXPECT_FALSE(ParseJSONObject("[1,2]").ok());
  EXPECT_FALSE(ParseJSONObject("{bad").ok());
  EXPECT_FALSE(ParseJSONObject("").ok());
}

TEST(JsonDecode, NestingIsBoundedBeforeParsing) {
  // `levels` arrays inside the outer object, which is level 1 of at most 64.
  auto nested = [](int levels, std::string_view inner = "") {
    // With levels = 2 and no inner text this gives {"m":[[]]}, three levels deep.
    return "{\"m\":" + std::string(levels, '[') + std::string(inner) + std::string(levels, ']') +
           "}";
  };
  EXPECT_TRUE(ParseJSONObject(nested(63)).ok());
  // The escaped quote must not end the string, or the bracket after it would count as level 65.
  EXPECT_TRUE(ParseJSONObject(nested(63, R"("[[[{{\"[")")).ok()) << "brackets in strings are text";
  // 64 arrays are one level too many with the object around them. 150000 would strain the stack of
  // any code that recurses once per level.
  for (int levels : {64, 150000}) {
    auto deep = ParseJSONObject(nested(levels));
    ASSERT_FALSE(deep.ok()) << levels;
    EXPECT_EQ(deep.message(), "json: nesting deeper than 64 levels");
  }
}

TEST(Time, FormatsAndParsesBothForms) {
  // FormatRFC3339 writes local time, so the zone is pinned first; tzset makes the C library read
  // TZ again.
  setenv("TZ", "UTC", 1);
  tzset();
  // The fraction .123450000 loses its trailing zeros in the nano form and is dropped whole in the
  // other.
  TimePoint t = FromUnixNanos(1700000000123450000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12345Z");
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z"), kZeroTime);
  EXPECT_EQ(ParseRFC3339("2023-11-14T22:13:20.12345Z"), t);
  // 00:13:20 at +02:00 is 22:13:20 UTC on the day before.
  EXPECT_EQ(ParseRFC3339("2023-11-15T00:13:20+02:00"), FromUnixSeconds(1700000000));
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20").has_value());
  EXPECT_FALSE(ParseRFC3339("2023-13-14T22:13:20Z").has_value());

  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(FromUnixSeconds(1700000000)), "2023-11-15T06:13:20+08:00");
  // TZ belongs to the whole process, so it is put back for tests that run later.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Time, DurationText) {
  // Units below the largest are written even when zero, while times under a second use one smaller
  // unit with a fraction.
  EXPECT_EQ(FormatDuration(1h), "1h0m0s");
  EXPECT_EQ(FormatDuration(5min), "5m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(850ms), "850ms");
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
}

TEST(Text, FormatValueLikeLogLines) {
  Json m = {{"b", 2}, {"a", "x"}, {"c", Json::array({1, 2.5})}, {"d", nullptr}};
  EXPECT_EQ(FormatValue(m), "map[a:x b:2 c:[1 2.5] d:<nil>]");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
}

TEST(Unicode, ClassesAndCaseMapping) {
  EXPECT_EQ(ToLowerUTF8("ÄBC Straße ΣΑ"), "äbc straße σα");
  // \xff never occurs in UTF-8, and \xc3 starts a two-byte sequence whose second byte is absent;
  // each becomes one replacement character.
  EXPECT_EQ(ToLowerUTF8("A\xffZ\xc3"), "a\xef\xbf\xbdz\xef\xbf\xbd");  // bad bytes -> U+FFFD
  EXPECT_TRUE(IsLetter(U'中'));
  EXPECT_TRUE(IsHan(U'中'));
  EXPECT_FALSE(IsHan(U'a'));
  EXPECT_TRUE(IsDigit(U'٣'));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_TRUE(IsPunct(U'，'));
  // Counts code points, not bytes: this text has 4 code points in 10 bytes.
  EXPECT_EQ(CodePointCount("日本語a"), 4u);
  EXPECT_EQ(TruncateCodePoints("日本語", 2), "日本");
  EXPECT_EQ(SanitizeUTF8("a\xc3"), "a\xef\xbf\xbd");
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(TrimSpace("\u3000 hi \n"), "hi");
  EXPECT_EQ(SplitFields(" a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  // The bad byte is no separator and stays in its field as U+FFFD, while U+3000 and the no-break
  // space U+00A0 both split.
  EXPECT_EQ(SplitFields("x\xff\u3000Über\u00a0y"),
            (std::vector<std::string>{"x\xef\xbf\xbd", "Über", "y"}));
}

TEST(Ids, NeverRepeatEvenWhenTheClockStandsStill) {
  // Nothing advances this clock, so all 2000 ids are made at the same instant and the time alone
  // cannot tell them apart.
  ManualClock clock;
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string id = NewClockID("ep", clock);
        // Taken after the id is made, so the NewClockID calls of the four threads can overlap; the
        // lock guards the set alone.
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.insert(id).second) << id;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Crypto, HashesAndCompares) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Each byte gives two hex digits, so 16 bytes give 32.
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  EXPECT_TRUE(ConstantTimeEqual("key", "key"));
  EXPECT_FALSE(ConstantTimeEqual("key", "kez"));
  EXPECT_FALSE(ConstantTimeEqual("key", "key1"));
}

TEST(TaskRunner, WaitsForTasksAndStopsLoops) {
  TaskRunner runner;
  std::atomic<int> done{0}, ticks{0};
  for (int i = 0; i < 20; ++i) runner.Spawn("t", [&] { done++; });
  // An exception leaving a thread's function would end the process, so the runner has to catch it
  // and still count the task as finished.
  runner.Spawn("throws", [] { throw std::runtime_error("boom"); });
  runner.Every("loop", 1ms, [&] { ticks++; }, 0ms);
  // Has to succeed although the loop goes on ticking.
  ASSERT_TRUE(runner.WaitIdle(5s));
  EXPECT_EQ(done.load(), 20);
  while (ticks.load() < 3) std::this_thread::yield();
  runner.After("late", 1h, [&] { done++; });
  runner.Stop();  // wakes the loop and the hour-long wait
  EXPECT_EQ(done.load(), 20);
  // A task spawned after Stop is dropped: the count stays at 20.
  runner.Spawn("after stop", [&] { done++; });
  EXPECT_EQ(done.load(), 20);
}

TEST(TaskRunner, ReusesIdleWorkersAndNeverMakesATaskWait) {
  TaskRunner runner;
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (int i = 0; i < 50; ++i) {
    runner.Spawn("short", [&] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    });
    // Waiting after each task keeps two from overlapping, so one worker is enough for all 50.
    ASSERT_TRUE(runner.WaitIdle(5s));
  }
  EXPECT_EQ(seen.size(), 1u);  // one after another: the same worker every time

  // A task blocked until a later task runs must not hold that later task back.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false};
  // If "releases" were queued behind this blocked task, neither could finish and WaitIdle would
  // time out.
  runner.Spawn("waits", [&] {
    released.wait();
    first_done = true;
  });
  runner.Spawn("releases", [&] { release.set_value(); });
  ASSERT_TRUE(runner.WaitIdle(5s));
  EXPECT_TRUE(first_done.load());
}

TEST(TaskRunner, WorkersLeftOverFromABurstRetireWhileAStreamKeepsGoing) {
  TaskRunner runner(50ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Capturing by value gives each task its own shared_future, which is how several threads may
  // wait on one state.
  for (int i = 0; i < 20; ++i) runner.Spawn("burst", [released] { released.wait(); });
  // Read straight after the loop, so a worker has to count from Spawn on, not from the moment its
  // thread starts running.
  EXPECT_EQ(runner.WorkerCount(), 20u);
  release.set_value();
  ASSERT_TRUE(runner.WaitIdle(5s));
  // A steady trickle of short tasks for 4 idle periods goes to the same few workers.
  std::mutex mu;
  std::set<std::thread::id> seen;
  // 40 tasks at least 5 ms apart last 200 ms or more, four times the 50 ms idle limit.
  for (int i = 0; i < 40; ++i) {
    runner.Spawn("trickle", [&] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    });
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(runner.WaitIdle(5s));
  // Not the 20 of the burst; a loaded machine may hand the first few tasks, before the burst's
  // workers have idled out, to one or two more.
  EXPECT_LE(seen.size(), 5u);
  EXPECT_LE(runner.WorkerCount(), 3u);
}

TEST(TaskRunner, ThreadsStayWithinTheCapAndWorkBeyondItQueues) {
  TaskRunner runner(TaskRunner::kIdleExit, 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 50; ++i) {
    runner.Spawn("held", [&, released] {
      {
        // The inner block drops the lock before the wait. Held through it, the lock would keep the
        // other workers from recording themselves, and started would stay at 1.
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      started++;
      released.wait();
      done++;
    });
  }
  // The deadline turns a runner that starts too few tasks into a failed check instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(runner.WorkerCount(), 3u);
  // 50 tasks less the 3 held by workers leaves 47.
  EXPECT_EQ(runner.QueuedCount(), 47u);
  release.set_value();
  ASSERT_TRUE(runner.WaitIdle(10s));
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(TaskRunner, DelayedTasksHoldNoWorkerAndQueuedTasksRunBeforeStop) {
  // With a cap of one worker, a delayed task that held its worker would keep "now" from running.
  TaskRunner runner(TaskRunner::kIdleExit, 1);
  std::atomic<int> late{0}, done{0};
  runner.After("late", 1h, [&] { late++; });
  std::promise<void> ran;
  runner.Spawn("now", [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);  // not behind the hour

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runner.Spawn("blocks", [released] { released.wait(); });
  for (int i = 0; i < 5; ++i) runner.Spawn("queued", [&] { done++; });
  // Stop waits for the blocked task, so it runs on its own thread; called here, it would never let
  // the test reach release.set_value().
  std::thread stopper([&] { runner.Stop(); });
  while (!runner.stopping()) std::this_thread::yield();
  // Released once stopping is visible, so the five tasks are still queued when Stop begins. They
  // run, while the one due in an hour is dropped.
  release.set_value();
  stopper.join();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(runner.WorkerCount(), 0u);
}

TEST(CoalescedTask, RequestsDuringARunFoldIntoOneMoreRun) {
  TaskRunner runner;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::promise<void> first_started;
  CoalescedTask task(&runner, "recompute", [&] {
    // The old value is tested, so the first run alone blocks; a second set_value on the same
    // promise would throw.
    if (runs++ == 0) {
      first_started.set_value();
      released.wait();
    }
  });
  task.Request();
  // Makes sure the requests below arrive while the first run is still going.
  first_started.get_future().wait();
  for (int i = 0; i < 5; ++i) task.Request();  // all during the first run
  release.set_value();
  ASSERT_TRUE(runner.WaitIdle(5s));
  EXPECT_EQ(runs.load(), 2);
  task.Request();  // idle again: a new request runs again
  ASSERT_TRUE(runner.WaitIdle(5s));
  EXPECT_EQ(runs.load(), 3);

  int inline_runs = 0;
  // Without a runner, Request runs the task on the calling thread before it returns, so a plain
  // int will do and there is nothing to fold.
  CoalescedTask direct(nullptr, "direct", [&] { ++inline_runs; });
  direct.Request();
  direct.Request();
  EXPECT_EQ(inline_runs, 2);
}

}  // namespace
}  // namespace tamri
