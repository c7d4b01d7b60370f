#include "distill/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/time.h"
#include "distill/canned_http_server_test.h"

namespace tamri::distill {
namespace {

using namespace std::chrono_literals;
using testing::CannedHttpServer;
using testing::ChatReply;
using testing::ReceivedRequest;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// An episode that passes the hard rules: plain ASCII prose, distinct per `n`.
std::string Episode(int n) { return "Episode number " + std::to_string(n) + " was about caching."; }

// Collects what the completion hook receives.
struct Sink {
  std::mutex mu;
  std::vector<std::pair<DistillInput, DistillResult>> got;
  CompletionHook Hook() {
    return [this](const DistillResult& r, const DistillInput& in) {
      std::lock_guard lock(mu);
      got.emplace_back(in, r);
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

class EngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> Make(EngineConfig cfg) {
    auto e = std::make_unique<Engine>(std::move(cfg), clock_, runner_);
    e->SetCompletionHook(sink_.Hook());
    return e;
  }
  void Idle() { ASSERT_TRUE(runner_.WaitIdle(10s)); }
  void TearDown() override { runner_.Stop(); }

  ManualClock clock_;
  TaskRunner runner_;
  Sink sink_;
};

TEST_F(EngineTest, BatchesByCountAndTimeout) {
  auto e = Make(EngineConfig{});
  // The first episode after start-up is flushed at once (no flush yet).
  e->Enqueue({"ep_0", Episode(0), "", "ns", "a"});
  Idle();
  EXPECT_EQ(sink_.size(), 1u);
  EXPECT_EQ(e->QueueLen(), 0);

  // Nine short episodes within five minutes stay queued; the tenth flushes all ten.
  for (int i = 1; i <= 9; ++i) e->Enqueue({"ep_" + std::to_string(i), Episode(i), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->QueueLen(), 9);
  e->Enqueue({"ep_10", Episode(10), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->QueueLen(), 0);
  EXPECT_EQ(sink_.size(), 11u);

  // Exactly the batch timeout is not enough; strictly more flushes.
  clock_.Advance(5min);
  e->Enqueue({"ep_11", Episode(11), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->QueueLen(), 1);
  clock_.Advance(1ns);
  e->Enqueue({"ep_12", Episode(12), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->QueueLen(), 0);
  EXPECT_EQ(sink_.size(), 13u);

  // Content failing the hard rules is never queued.
  e->Enqueue({"ep_x", "你好", "", "ns", "a"});
  EXPECT_EQ(e->QueueLen(), 0);
}

TEST_F(EngineTest, BackgroundFlushesAreBoundedAndNothingIsLeftBehind) {
  auto e = std::make_unique<Engine>(EngineConfig{}, clock_, runner_);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, done = 0;
  bool open = false;
  e->SetCompletionHook([&](const DistillResult&, const DistillInput&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
    ++done;
  });
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  };
  auto wait_inside = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return inside == n; });
  };
  // Every episode comes after the batch timeout, so each asks for a flush of its own. The first
  // eight flushes each take one episode and stay in the hook.
  int n = 0;
  auto enqueue = [&] {
    clock_.Advance(6min);
    e->Enqueue({"ep_" + std::to_string(n), Episode(n), "", "ns", "a"});
    ++n;
  };
  for (int i = 1; i <= 8; ++i) {
    enqueue();
    if (!wait_inside(i)) {
      release();
      FAIL() << "flush " << i << " did not start";
    }
  }
  for (int i = 0; i < 12; ++i) enqueue();  // all eight are busy: these wait
  std::this_thread::sleep_for(50ms);       // room for a ninth flush, were one allowed
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, 8);
  }
  EXPECT_EQ(e->QueueLen(), 12);
  release();
  Idle();
  EXPECT_EQ(done, 20);  // the waiting ones were flushed when a flush finished
  EXPECT_EQ(e->QueueLen(), 0);
}

std::mutex log_mu;
std::vector<std::string>* log_lines = nullptr;  // guarded by log_mu
void CaptureLog(std::string_view line) {
  std::lock_guard lock(log_mu);
  if (log_lines) log_lines->emplace_back(line);
}

// A hook that holds every call until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, done = 0;
  bool open = false;
  std::vector<std::string> seen;  // episode ids, in hook order
  CompletionHook Hook() {
    return [this](const DistillResult&, const DistillInput& in) {
      std::unique_lock lock(mu);
      ++inside;
      seen.push_back(in.episode_id);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --inside;
      ++done;
    };
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return inside == n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// A stalled model holds at most the batches in hand (eight flushes of batch_size episodes);
// the backlog stays queued and listed, and is later distilled in batches of the same bound.
TEST_F(EngineTest, AStalledModelHoldsOnlyBoundedBatches) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(log_mu);
    log_lines = &lines;
  }
  SetLogSinkForTest(&CaptureLog);
  auto e = std::make_unique<Engine>(EngineConfig{}, clock_, runner_);
  Gate gate;
  e->SetCompletionHook(gate.Hook());
  e->Enqueue({"ep_0", Episode(0), "", "ns", "a"});
  ASSERT_TRUE(gate.WaitInside(1));
  for (int i = 1; i < 120; ++i) e->Enqueue({"ep_" + std::to_string(i), Episode(i), "", "ns", "a"});
  if (!gate.WaitInside(8)) {
    gate.Release();
    FAIL() << "eight flushes did not start";
  }
  EXPECT_GE(e->QueueLen(), 120 - 8 * 10);
  EXPECT_EQ(static_cast<int>(e->QueueItems().size()), e->QueueLen());
  gate.Release();
  Idle();
  SetLogSinkForTest(nullptr);
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.done, 120);
  }
  EXPECT_EQ(e->QueueLen(), 0);
  std::lock_guard lock(log_mu);
  log_lines = nullptr;
  int batches = 0, total = 0;
  for (const auto& l : lines) {
    auto at = l.find("flush START: batch=");
    if (at == std::string::npos) continue;
    const int n = std::stoi(l.substr(at + 19));
    EXPECT_LE(n, 10) << l;
    ++batches;
    total += n;
  }
  EXPECT_EQ(total, 120);
  EXPECT_GE(batches, 12);
}

// At shutdown a running flush finishes the episode in hand; the rest stays queued, nothing new
// starts, and only what was emitted is recorded as distilled.
TEST_F(EngineTest, StoppingLeavesTheRestQueued) {
  auto e = std::make_unique<Engine>(EngineConfig{}, clock_, runner_);
  Gate gate;
  e->SetCompletionHook(gate.Hook());
  std::mutex mu;
  std::vector<std::string> distilled;
  e->SetDistilledJournal([&](const std::string& id) {
    std::lock_guard lock(mu);
    distilled.push_back(id);
  });
  std::vector<DistillInput> backlog;
  for (int i = 0; i < 5; ++i) {
    backlog.push_back({"ep_" + std::to_string(i), Episode(i), "", "ns", "a"});
  }
  e->EnqueueBacklog(backlog);
  ASSERT_TRUE(gate.WaitInside(1));
  e->StopFlushes();
  gate.Release();
  EXPECT_TRUE(e->WaitFlushes(std::chrono::steady_clock::now() + 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(distilled, std::vector<std::string>{"ep_0"});
  }
  std::vector<std::string> queued;
  for (auto& item : e->QueueItems()) queued.push_back(item["episode_id"]);
  EXPECT_EQ(queued, (std::vector<std::string>{"ep_1", "ep_2", "ep_3", "ep_4"}));
  clock_.Advance(6min);
  e->Enqueue({"ep_5", Episode(5), "", "ns", "a"});
  e->FlushIfIdle();
  Idle();
  EXPECT_EQ(e->QueueLen(), 5);
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.done, 1);
}

// Episodes accepted before a restart are distilled at once, however few, each recorded once.
TEST_F(EngineTest, BacklogIsFlushedAtOnceAndJournalled) {
  auto e = Make(EngineConfig{});
  e->Enqueue({"ep_first", Episode(100), "", "ns", "a"});
  Idle();  // a flush has just run: a few queued episodes alone would wait for the batch timeout
  std::mutex mu;
  std::multiset<std::string> distilled;
  e->SetDistilledJournal([&](const std::string& id) {
    std::lock_guard lock(mu);
    distilled.insert(id);
  });
  std::vector<DistillInput> backlog;
  std::multiset<std::string> want;
  for (int i = 0; i < 23; ++i) {
    backlog.push_back({"ep_" + std::to_string(i), Episode(i), "", "ns", "a"});
    want.insert(backlog.back().episode_id);
  }
  backlog.push_back({"ep_rejected", "你好", "", "ns", "a"});  // fails the hard rules
  e->EnqueueBacklog(backlog);
  Idle();
  EXPECT_EQ(e->QueueLen(), 0);
  EXPECT_EQ(sink_.size(), 24u);
  std::lock_guard lock(mu);
  EXPECT_EQ(distilled, want);
}

TEST_F(EngineTest, TokenEstimateFlushesALongEpisode) {
  auto e = Make(EngineConfig{});
  e->Enqueue({"ep_0", Episode(0), "", "ns", "a"});
  Idle();
  // 3998 code points estimate 1999 tokens: stays; 4000 estimate 2000: flushes by itself.
  e->Enqueue({"ep_1", Repeat("ab", 1999), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->QueueLen(), 1);
  e->Flush();
  e->Enqueue({"ep_2", Repeat("好的", 2000), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->QueueLen(), 0);
}

TEST_F(EngineTest, IdleQueueIsFlushedByTheTimer) {
  EngineConfig cfg;
  cfg.timer_period = 5ms;
  auto e = Make(cfg);
  e->Start();
  e->Enqueue({"ep_0", Episode(0), "", "ns", "a"});
  Idle();
  e->Enqueue({"ep_1", Episode(1), "", "ns", "a"});
  // No further episode arrives; once the batch timeout has passed the timer flushes it.
  clock_.Advance(4min);
  auto deadline = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < deadline) {
    e->FlushIfIdle();  // what the timer does on each tick
    EXPECT_EQ(e->QueueLen(), 1);
    std::this_thread::yield();
  }
  clock_.Advance(1min);
  deadline = std::chrono::steady_clock::now() + 10s;
  while (e->QueueLen() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(e->QueueLen(), 0);
  Idle();
  EXPECT_EQ(sink_.size(), 2u);
}

TEST_F(EngineTest, DailyQuotaFallsBackToRawFactsAndResetsAfterADay) {
  CannedHttpServer model([](const ReceivedRequest&) {
    return ChatReply(
        R"({"content":"{\"facts\":[\"model fact\"],\"is\":0.9,\"su\":0.9,\"pa\":0.9,\"vd\":0.9,\"ru\":0.9}"})");
  });
  EngineConfig cfg;
  cfg.llm_endpoint = model.url();
  cfg.daily_limit = 3;
  cfg.batch_size = 5;
  auto e = Make(cfg);

  e->Enqueue({"ep_0", Episode(0), "", "ns", "a"});
  Idle();
  // Within the quota the whole batch is distilled, even past the limit.
  for (int i = 1; i <= 5; ++i) e->Enqueue({"ep_" + std::to_string(i), Episode(i), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->GetQuota()["used"], 6);
  EXPECT_EQ(sink_.size(), 6u);
  for (auto& [in, r] : sink_.got) EXPECT_EQ(r.facts, std::vector<std::string>{"model fact"});

  // Quota spent: raw facts, identical inputs yield one result, the counter stays.
  DistillInput same{"ep_6", Episode(6), "", "ns", "a"};
  e->Enqueue(same);
  e->Enqueue(same);
  e->Enqueue({"ep_7", Episode(7), "", "ns", "a"});
  e->Flush();
  Idle();
  ASSERT_EQ(sink_.size(), 8u);
  for (size_t i = 6; i < 8; ++i) {
    EXPECT_DOUBLE_EQ(sink_.got[i].second.overall, 0);
    EXPECT_EQ(sink_.got[i].second.facts, std::vector<std::string>{sink_.got[i].first.content});
  }
  Json quota = e->GetQuota();
  EXPECT_EQ(quota["used"], 6);
  EXPECT_EQ(quota["remaining"], 0);
  EXPECT_EQ(quota["status"], "exceeded");
  EXPECT_EQ(e->GetStatus()["daily_remaining"], -3);
  EXPECT_EQ(model.requests().size(), 6u);

  // More than 24 hours after the quota day began, a new day starts.
  clock_.Advance(24h + 1ns);
  e->Enqueue({"ep_8", Episode(8), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->GetQuota()["used"], 1);
  EXPECT_EQ(sink_.got.back().second.facts, std::vector<std::string>{"model fact"});
}

TEST_F(EngineTest, QuotaReport) {
  EngineConfig cfg;
  cfg.daily_limit = 5;
  cfg.batch_size = 1;
  auto e = Make(cfg);
  struct Step {
    int used;
    double percent;
    bool near;
    const char* status;
    int remaining;
  };
  const std::vector<Step> steps = {
      {0, 0, false, "normal", 5}, {1, 20, false, "normal", 4},   {3, 60, false, "normal", 2},
      {4, 80, true, "near", 1},   {5, 100, true, "exceeded", 0},
  };
  int n = 0;
  for (const auto& s : steps) {
    while (n < s.used) {
      e->Enqueue({"ep_" + std::to_string(n), Episode(n), "", "ns", "a"});
      ++n;
      Idle();
    }
    Json q = e->GetQuota();
    EXPECT_EQ(q["used"], s.used);
    EXPECT_EQ(q["limit"], 5);
    EXPECT_NEAR(q["percent"].get<double>(), s.percent, 1e-9);
    EXPECT_EQ(q["near_limit"], s.near) << s.used;
    EXPECT_EQ(q["status"], s.status) << s.used;
    EXPECT_EQ(q["remaining"], s.remaining);
  }
  EngineConfig zero;
  zero.daily_limit = 0;
  Json q = Make(zero)->GetQuota();
  EXPECT_EQ(q["percent"], 0.0);
  EXPECT_EQ(q["status"], "exceeded");
}

TEST_F(EngineTest, StatusAndQueueItems) {
  EngineConfig cfg;
  cfg.batch_size = 100;
  auto e = Make(cfg);
  Json st = e->GetStatus();
  EXPECT_EQ(st["last_distill"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(st["queue_len"], 0);
  EXPECT_EQ(st["batch_size"], 100);
  EXPECT_EQ(st["daily_used"], 0);
  EXPECT_EQ(st["daily_limit"], 5000);
  EXPECT_EQ(st["daily_remaining"], 5000);

  e->Enqueue({"ep_0", Episode(0), "", "ns", "a"});
  Idle();
  EXPECT_EQ(e->GetStatus()["last_distill"], FormatRFC3339(clock_.Now()));

  std::string hundred = Repeat("abcdefghij", 10);
  e->Enqueue({"ep_1", hundred, "note", "ns", "a"});
  e->Enqueue({"ep_2", Repeat("abcdefghij", 8), "", "ns", "a"});
  auto items = e->QueueItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["episode_id"], "ep_1");
  EXPECT_EQ(items[0]["content"], hundred.substr(0, 80) + "...");
  EXPECT_EQ(items[0]["category"], "note");
  EXPECT_EQ(items[1]["content"], Repeat("abcdefghij", 8));  // exactly 80 bytes: whole
  EXPECT_EQ(e->GetStatus()["queue_len"], 2);
}

TEST_F(EngineTest, AutoDistillTriggerQueuesAndAddsAGraphTask) {
  EngineConfig cfg;
  cfg.batch_size = 100;
  auto e = Make(cfg);
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> tasks;
  e->SetPipelineEnqueue([&](const std::string& type, const std::map<std::string, std::string>& p) {
    tasks.emplace_back(type, p);
  });
  e->AutoDistillTrigger("ep_1", "你好", "", "ns1", "a");
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(e->QueueLen(), 0);
  e->AutoDistillTrigger("ep_2", Episode(2), "", "ns1", "a");
  Idle();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].first, "graph_update");
  EXPECT_EQ(tasks[0].second,
            (std::map<std::string, std::string>{{"episode_id", "ep_2"}, {"namespace", "ns1"}}));
  EXPECT_EQ(sink_.size(), 1u);
}

TEST(RawFactResult, Table) {
  struct Case {
    std::string content;
    std::vector<std::string> facts;
  };
  const std::vector<Case> cases = {
      {std::string(20, 'x'), {}},
      {std::string(21, 'x'), {std::string(21, 'x')}},
      {"一二三四五六七", {"一二三四五六七"}},  // 21 bytes, 7 code points
      {Repeat("字", 100), {Repeat("字", 100)}},
      {Repeat("字", 101), {Repeat("字", 100) + "..."}},
  };
  for (const auto& c : cases) {
    DistillResult r = RawFactResult(c.content);
    EXPECT_EQ(r.facts, c.facts) << c.content;
    EXPECT_TRUE(r.entities.empty());
    EXPECT_TRUE(r.index.empty());
    EXPECT_EQ(r.overall, 0);
  }
}

}  // namespace
}  // namespace tamri::distill
