/*
 * Checks when triggers fire, how failures switch them off, how the scheduler runs their jobs, and
 * how the tuner moves its parameters. Cooldowns are tested by advancing a manual clock, so hours
 * pass without waiting. The scheduler test also starts real background tasks, which it holds and
 * releases through a gate to create an overlap on purpose. Rates are passed in as plain maps, so
 * each rule can be tried alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/time.h"
#include "selfopt/maintenance_scheduler.h"
#include "selfopt/trigger_executor.h"
#include "selfopt/trigger_manager.h"
#include "selfopt/tuner.h"

namespace tamri::selfopt {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Rates = std::map<std::string, double>;

// All rates at zero, as in a system that has done nothing yet. Rules that look for a low rate fire
// on this.
Rates FreshRates() {
  return Rates{{"recall_usefulness_rate", 0}, {"recall_hit_rate", 0},    {"gap_closure_rate", 0},
               {"cascade_fix_rate", 0},       {"deprecated_per_day", 0}, {"avg_distill_loss", 0},
               {"auto_resolve_rate", 0}};
}

TEST(TriggerExecutor, FiresByRateAndCooldown) {
  ManualClock clock;
  Rates rates = FreshRates();
  std::vector<std::string> fired;
  // The executor reads `rates` through a reference, so assigning to the variable later changes
  // what the next check sees.
  TriggerExecutor ex([&] { return rates; }, [&](const TriggerDef& t) { fired.push_back(t.id); },
                     clock);
  ex.CheckAll();
  // Nothing is cooling down yet, so each trigger whose condition holds fires at once; t3 needs a
  // hit and t8 more than 5 deprecations, so both stay out.
  EXPECT_EQ(fired, (std::vector<std::string>{"t2", "t4", "t5", "t6", "t7"}));

  // A rate missing from a case fires nothing: with only the usefulness given as 0.25, t5 and t6
  // stay quiet although they fired on the zeros above.
  struct Case {
    const char* name;
    Rates rates;
    std::vector<std::string> want;
  } cases[] = {
      {"usefulness 0.25: quality drop only", {{"recall_usefulness_rate", 0.25}}, {"t4"}},
      {"usefulness 0.1: both", {{"recall_usefulness_rate", 0.1}}, {"t4", "t7"}},
      {"a hit: t3 once", {{"recall_hit_rate", 0.5}}, {"t3"}},
      {"a hit again: t3 never again", {{"recall_hit_rate", 0.5}}, {}},
      {"6 deprecations", {{"deprecated_per_day", 6}}, {"t8"}},
      {"5 deprecations", {{"deprecated_per_day", 5}}, {}},
      {"gaps closed, conflicts resolved",
       {{"gap_closure_rate", 0.5}, {"auto_resolve_rate", 0.5}},
       {}},
  };
  for (const auto& c : cases) {
    clock.Advance(hours(13));  // past every cooldown but t2's 48 hours
    ex.CheckAll();             // clears the cooldowns' state of the previous case
    fired.clear();
    // The check above still used the previous case's rates and may have fired its triggers, so
    // their cooldowns must run out again before the new rates are tried.
    clock.Advance(hours(13));
    rates = c.rates;
    ex.CheckAll();
    // t2 depends on elapsed time alone and turns up in some cases whatever their rates are.
    std::erase(fired, "t2");
    EXPECT_EQ(fired, c.want) << c.name;
  }
}

// The first check fires at once, the one at 47 hours does not, and the one at exactly 48 hours
// does: the limit itself counts as elapsed.
TEST(TriggerExecutor, TimeSinceWaitsItsHours) {
  ManualClock clock;
  int t2 = 0;
  TriggerExecutor ex([] { return Rates{}; }, [&](const TriggerDef& t) { t2 += t.id == "t2"; },
                     clock);
  ex.CheckAll();
  clock.Advance(hours(47));
  ex.CheckAll();
  EXPECT_EQ(t2, 1);
  clock.Advance(hours(1));
  ex.CheckAll();
  EXPECT_EQ(t2, 2);
}

TEST(TriggerManager, FailuresDeactivateAndResumeRestores) {
  ManualClock clock;
  TriggerManager m(clock);
  // An unknown id also reads as inactive.
  auto active = [&](const std::string& id) {
    for (const auto& t : m.List()) {
      if (t.id == id) return t.active;
    }
    return false;
  };
  // Two failures, a success, two failures: still active.
  for (int i = 0; i < 2; ++i) m.RecordFail("t_prune");
  // The success resets the count. Without it the two failures that follow would make four and the
  // trigger would be off.
  m.RecordSuccess("t_prune");
  for (int i = 0; i < 2; ++i) m.RecordFail("t_prune");
  EXPECT_TRUE(active("t_prune"));
  // The third failure in a row.
  m.RecordFail("t_prune");
  EXPECT_FALSE(active("t_prune"));
  EXPECT_FALSE(m.TryFire("t_prune"));
  EXPECT_TRUE(m.Resume("t_prune"));
  // The clock has not moved since the refused TryFire, so this also shows that a refusal starts no
  // cooldown.
  EXPECT_TRUE(m.TryFire("t_prune"));

  // A firing by hand postpones the next scheduled one by the type's cooldown.
  EXPECT_TRUE(m.Fire("t_merge"));
  clock.Advance(minutes(9));
  EXPECT_FALSE(m.TryFire("t_merge"));
  // Ten minutes after the manual firing, exactly the cooldown.
  clock.Advance(minutes(1));
  EXPECT_TRUE(m.TryFire("t_merge"));

  EXPECT_TRUE(m.Pause("t_gap"));
  EXPECT_FALSE(m.TryFire("t_gap"));
  EXPECT_FALSE(m.Fire("t_nope"));
  EXPECT_FALSE(m.Pause("t_nope"));
}

// A job that runs until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int runs = 0;  // guarded by mu
  Status Run() {
    std::unique_lock lock(mu);
    // Counted before the wait, so WaitRuns returns while the job is still held.
    ++runs;
    // Both the held job and the waiting test sleep on this one condition variable, hence
    // notify_all here and in Open.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return Status::OK();
  }
  // Waits until the job has started `n` times.
  bool WaitRuns(int n) {
    std::unique_lock lock(mu);
    // The time limit turns a job that never starts into a failed test instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= n; });
  }
  int Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
  void Open() {
    std::lock_guard lock(mu);
    // The gate stays open, so the second prune later passes straight through.
    open = true;
    cv.notify_all();
  }
};

TEST(MaintenanceScheduler, JobsNeverOverlapAndOutcomesCount) {
  ManualClock clock;
  TaskRunner runner;
  TriggerManager triggers(clock);
  Gate prune;
  std::atomic<int> consolidating{0}, most_at_once{0};
  std::vector<bool> trials;
  std::mutex trials_mu;
  std::vector<std::string> fired;
  MaintenanceJobs jobs;
  jobs.prune = [&] { return prune.Run(); };
  jobs.full_consolidation = [&] {
    // Raised on entry and lowered on exit: two runs at the same time would leave 2 in
    // most_at_once.
    int now = ++consolidating;
    most_at_once = std::max(most_at_once.load(), now);
    --consolidating;
    // Fails each time, so that the failure count and the failed trial can be checked below.
    return Status::Error("boom");
  };
  jobs.decay = [] { return Status::OK(); };
  jobs.skill_trial = [&](bool ok) {
    std::lock_guard lock(trials_mu);
    trials.push_back(ok);
  };
  jobs.fired = [&](const std::string& id, const std::string&) {
    std::lock_guard lock(trials_mu);
    fired.push_back(id);
  };
  MaintenanceScheduler s(triggers, std::move(jobs), runner);

  auto find = [&](const std::string& id) {
    for (const auto& t : triggers.List()) {
      if (t.id == id) return t;
    }
    return Trigger{};
  };
  const TimePoint first = clock.Now();
  s.Tick();
  // Tick only spawns the task, so the test waits until the job itself has begun.
  ASSERT_TRUE(prune.WaitRuns(1));
  EXPECT_TRUE(s.Running("t_prune"));
  clock.Advance(hours(25));  // the prune cooldown has passed, its job still runs
  s.Tick();
  // Passed over, and not recorded as a firing.
  EXPECT_EQ(find("t_prune").last_fired_at, first);
  prune.Open();
  // Waits for the whole task, including the step that removes the trigger from the running set.
  ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(10)));
  EXPECT_FALSE(s.Running("t_prune"));

  // So the prune runs on the next tick.
  s.Tick();
  ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(10)));
  // The clock stood still between the second and third tick, so the prune was still due: being
  // passed over used up nothing.
  EXPECT_EQ(prune.Runs(), 2);
  EXPECT_EQ(most_at_once, 1);
  // Backtrack runs the same failing function, but its failures go to its own trigger.
  EXPECT_EQ(find("t_consolidation").fail_count, 1);
  EXPECT_EQ(find("t_distill").fail_count, 0);  // not available: neither failed nor run
  {
    std::lock_guard lock(trials_mu);
    EXPECT_EQ(trials, std::vector<bool>{false});  // the consolidation's failed trial
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "t_merge"), 0);  // merging is off
  }
}

TEST(Tuner, RulesAndHistory) {
  ManualClock clock;
  Tuner t(clock);
  auto events = t.AutoTune(FreshRates());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].parameter, "diversity");
  EXPECT_DOUBLE_EQ(events[0].new_value, 0.6);
  EXPECT_EQ(events[1].parameter, "gap_threshold");
  EXPECT_EQ(events[1].new_value, 2);
  // Diversity rises by 0.1 a round: four of these rounds take it from 0.6 to 1.0, and the other
  // six change nothing.
  for (int i = 0; i < 10; ++i) t.AutoTune(FreshRates());
  EXPECT_DOUBLE_EQ(t.Config().diversity, 1.0);
  EXPECT_EQ(t.Config().gap_threshold, 2);
  EXPECT_TRUE(t.AutoTune(FreshRates()).empty());  // nothing left to change
  EXPECT_EQ(t.History().size(), 6u);              // 0.6 .. 1.0 and the threshold once

  events = t.AutoTune({{"recall_usefulness_rate", 0.95}, {"recall_hit_rate", 0.8}});
  ASSERT_EQ(events.size(), 1u);
  // The way down is a smaller step, from 1.0 to 0.95.
  EXPECT_DOUBLE_EQ(events[0].new_value, 0.95);

  for (int i = 0; i < 10; ++i) t.AutoTune({{"deprecated_per_day", 6}});
  EXPECT_DOUBLE_EQ(t.Config().decay_rate, 0.05);  // capped

  // The two calls move diversity up and back down, so events keep coming instead of stopping at
  // the cap, and the history has to hit its bound.
  for (int i = 0; i < 2000; ++i) {
    t.AutoTune({{"recall_hit_rate", 0.1}});
    t.AutoTune({{"recall_usefulness_rate", 0.95}, {"recall_hit_rate", 0.8}});
  }
  EXPECT_EQ(t.History().size(), Tuner::kMaxHistory);
}

// Seven zero rates give only two suggestions, one about gap closure and one about automatic
// resolution, in this order.
TEST(TuningSuggestions, FreshSystem) {
  auto s = TuningSuggestions(FreshRates());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "缺口闭环率过低 — Agent 未回应缺口学习请求");
  EXPECT_EQ(s[1], "自动裁决率低 — 规则覆盖不全，考虑扩展策略");
}

}  // namespace
}  // namespace tamri::selfopt
