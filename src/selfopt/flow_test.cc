/*
 * Exercises the pipeline's order, limits, fan-out, task ids and worker loop. Most tests call
 * ProcessQueue directly, each call standing for one tick, with a manual clock and no background
 * thread, so their results are exact. Only the last test starts the real loop and has to wait for
 * it.
 */
#include "selfopt/flow.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tamri::selfopt {
namespace {

// Gives "missing" for an id that is not retained, so a failed lookup shows up as a readable
// mismatch instead of reading an empty optional.
std::string StatusOf(const Pipeline& p, const std::string& id) {
  auto t = p.Find(id);
  return t ? t->status : "missing";
}

TEST(PipelineTest, RunsOneTaskPerTickInEnqueueOrder) {
  TaskRunner runner;
  ManualClock clock;
  Pipeline p(runner, clock);
  RegisterDefaultFlows(p);
  std::vector<std::string> ran;
  p.Register("graph_update", [&](const PipelineTask&) -> Status {
    ran.push_back("first");
    return Status::OK();
  });
  p.Register("graph_update", [&](const PipelineTask& t) -> Status {  // replaces the first
    ran.push_back("second:" + t.payload["episode_id"].get<std::string>());
    return Status::OK();
  });
  p.Register("boom", [](const PipelineTask&) { return Status::Error("disk full"); });

  std::string gap = p.Enqueue("gap_fill", Json{{"topic", "gpu"}});
  std::string upd = p.Enqueue("graph_update", Json{{"episode_id", "ep_1"}});
  // No handler is registered for this type, yet it is accepted; it fails only when its turn comes.
  std::string nohandler = p.Enqueue("mem_review", nullptr);
  std::string boom = p.Enqueue("boom", nullptr);
  EXPECT_EQ(p.Stats(),
            (Json{{"total", 4}, {"pending", 4}, {"running", 0}, {"done", 0}, {"failed", 0}}));

  ASSERT_TRUE(p.ProcessQueue());
  EXPECT_EQ(StatusOf(p, gap), "done");
  EXPECT_EQ(StatusOf(p, upd), "pending");  // one task per tick
  ASSERT_TRUE(p.ProcessQueue());
  // Only the replacement handler ran, which shows that a second registration takes over from the
  // first.
  EXPECT_EQ(ran, std::vector<std::string>{"second:ep_1"});
  ASSERT_TRUE(p.ProcessQueue());
  EXPECT_EQ(StatusOf(p, nohandler), "failed");
  ASSERT_TRUE(p.ProcessQueue());
  EXPECT_EQ(StatusOf(p, boom), "failed");
  // The "gap_fill" flow left a "gap_learn" task, which has no handler.
  ASSERT_TRUE(p.ProcessQueue());
  EXPECT_FALSE(p.ProcessQueue());
  // Four tasks were enqueued and "gap_learn" was added by the flow, making 5. "gap_fill" and
  // "graph_update" are done; "mem_review", "boom" and "gap_learn" failed.
  EXPECT_EQ(p.Stats(),
            (Json{{"total", 5}, {"pending", 0}, {"running", 0}, {"done", 2}, {"failed", 3}}));
}

TEST(PipelineTest, PendingTasksAreBoundedOldestFailingUnrun) {
  TaskRunner runner;
  ManualClock clock;
  Pipeline p(runner, clock);
  std::vector<int64_t> ran;
  p.Register("graph_update", [&](const PipelineTask& t) -> Status {
    ran.push_back(t.payload["n"].get<int64_t>());
    return Status::OK();
  });
  // Three tasks beyond the limit push out payloads 0, 1 and 2, so the first task to run carries 3.
  const int64_t n = static_cast<int64_t>(Pipeline::kMaxPending) + 3;
  for (int64_t i = 0; i < n; ++i) p.Enqueue("graph_update", Json{{"n", i}});
  EXPECT_EQ(p.Stats(), (Json{{"total", n},
                             {"pending", static_cast<int64_t>(Pipeline::kMaxPending)},
                             {"running", 0},
                             {"done", 0},
                             {"failed", 3}}));
  ASSERT_TRUE(p.ProcessQueue());
  EXPECT_EQ(ran, std::vector<int64_t>{3});  // the three oldest never ran
}

TEST(PipelineTest, FlowsFanOutWithTheSamePayload) {
  TaskRunner runner;
  ManualClock clock;
  Pipeline p(runner, clock);
  RegisterDefaultFlows(p);
  std::vector<std::pair<std::string, Json>> seen;
  // These are the follow-up types, which the default flows leave without handlers. The recorders
  // note both type and payload.
  for (const char* t : {"graph_update", "conflict_scan", "passive_validate",
                        "recall_feedback_prompt", "cascade_review"}) {
    p.Register(t, [&seen](const PipelineTask& task) {
      seen.emplace_back(task.type, task.payload);
      return Status::OK();
    });
  }
  Json payload = {{"memory_id", "mem_1"}};
  p.Enqueue("commit", payload);
  p.Enqueue("recall", payload);
  p.Enqueue("correct", payload);
  // Eight ticks are enough here; the bound of 20 keeps the test from spinning if the queue never
  // drained.
  for (int i = 0; i < 20 && p.ProcessQueue(); ++i) {
  }
  // The three parents run first, so their follow-ups queue up behind them in parent order, and
  // within "commit" in the order the flow lists them.
  std::vector<std::pair<std::string, Json>> want = {{"graph_update", payload},
                                                    {"conflict_scan", payload},
                                                    {"passive_validate", payload},
                                                    {"recall_feedback_prompt", payload},
                                                    {"cascade_review", payload}};
  EXPECT_EQ(seen, want);
  // Three parents and five follow-ups.
  EXPECT_EQ(p.Stats()["done"], 8);
}

TEST(PipelineTest, IdsCarryTypeTimeAndNeverRepeat) {
  TaskRunner runner;
  // Far ahead of any clock used before, so each id carries the clock's own nanoseconds.
  ManualClock clock(std::chrono::sys_days{std::chrono::year{2100} / 1 / 1});
  Pipeline p(runner, clock);
  std::regex form("gap_fill-[0-9]{6}-[a-z0-9]+");
  std::set<std::string> ids;
  // With the clock standing still, only the unique counter can tell these ids apart.
  for (int i = 0; i < 500; ++i) {  // time does not move
    std::string id = p.Enqueue("gap_fill", nullptr);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  // Steps of 36^4 ns within one second: a four-character base-36 suffix would repeat.
  for (int i = 0; i < 100; ++i) {
    // One step is 1,679,616 ns, so a hundred steps cover about 0.17 s and the HHMMSS part stays
    // the same throughout. Uniqueness rests on the suffix alone.
    clock.Advance(std::chrono::nanoseconds(36 * 36 * 36 * 36));
    ids.insert(p.Enqueue("gap_fill", nullptr));
  }
  // 500 ids at a fixed time plus 100 at advancing times, with no overlap between the two groups.
  EXPECT_EQ(ids.size(), 600u);
  auto t = p.Find(*ids.begin());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, *ids.begin());
  EXPECT_EQ(ToJSON(*t)["status"], "pending");
}

TEST(PipelineTest, WorkerLoopRunsQueuedTasks) {
  TaskRunner runner;
  Pipeline p(runner, SystemClock::Get(), std::chrono::milliseconds(10));
  RegisterDefaultFlows(p);
  p.Enqueue("gap_fill", nullptr);
  p.Start();
  p.Start();  // a second start does nothing
  // The deadline turns a stuck worker into a failed expectation instead of a hanging test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The failure of "gap_learn" is the last thing to happen, since "gap_fill" must run first to
  // enqueue it. Once it is counted, the other totals are final.
  while (p.Stats()["failed"] != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  runner.Stop();
  EXPECT_EQ(p.Stats(),
            (Json{{"total", 2}, {"pending", 0}, {"running", 0}, {"done", 1}, {"failed", 1}}));
}

}  // namespace
}  // namespace tamri::selfopt
