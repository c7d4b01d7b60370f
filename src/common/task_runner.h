#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamri {

// TaskRunner runs the process's background work: fire-and-forget tasks (deliveries, writes,
// count updates, flushes) and periodic loops. Work runs on a pool of worker threads that grows
// whenever no worker is free (a task never waits for another to finish) and shrinks again: a new
// task goes to the most recently idle worker, so workers left over from a burst stay idle and
// end after kIdleExit. A stream of short tasks thus reuses a few threads instead of starting one
// each. Every thread is joined by Stop() (also called by the destructor), so tests and shutdown
// end cleanly; loops wake up early when stopped. Exceptions escaping a task are caught and logged
// with the task's name.
class TaskRunner {
 public:
  using Duration = std::chrono::milliseconds;

  explicit TaskRunner(Duration idle_exit = kIdleExit) : idle_exit_(idle_exit) {}
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // How long a worker waits for new work before it ends (the default).
  static constexpr Duration kIdleExit{10000};

  // Spawn runs `fn` once, now, on a free worker. Ignored after Stop(); a task spawned before
  // Stop() still runs.
  void Spawn(std::string name, std::function<void()> fn);
  // After runs `fn` once after `delay`, unless stopped first.
  void After(std::string name, Duration delay, std::function<void()> fn);
  // Every runs `fn` every `period`, the first time after `first_delay`, until stopped.
  void Every(std::string name, Duration period, std::function<void()> fn, Duration first_delay);
  void Every(std::string name, Duration period, std::function<void()> fn) {
    Every(std::move(name), period, std::move(fn), period);
  }

  // SleepFor waits `d` or until the runner stops; returns false when stopped. For loops that
  // pace themselves.
  bool SleepFor(Duration d);
  bool stopping() const;

  // WaitIdle blocks until no Spawn/After task is running or queued (loops are not counted).
  // Returns false on timeout.
  bool WaitIdle(Duration timeout);

  // Worker threads alive now (busy, idle or running a loop).
  size_t WorkerCount() const;

  // Stop wakes every loop and waiting task and joins all threads. Idempotent.
  void Stop();

 private:
  struct Job {
    std::string name;
    bool counted = false;
    std::function<void()> body;
  };
  // A worker between tasks, waiting on its own condition for the next one.
  struct Worker {
    std::condition_variable cv;
    Job job;               // guarded by mu_
    bool has_job = false;  // guarded by mu_
  };
  void Start(std::string name, bool counted, std::function<void()> body);
  void Work(uint64_t id, Job first);
  void ReapLocked(std::vector<std::thread>& out);

  const Duration idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;             // wakes sleepers on stop
  std::condition_variable idle_cv_;        // signalled when a counted task ends
  bool stopping_ = false;                  // guarded by mu_
  int active_ = 0;                         // counted tasks not yet finished, guarded by mu_
  std::vector<Worker*> idle_;              // idle workers, most recent last, guarded by mu_
  uint64_t next_id_ = 0;                   // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> finished_;         // ids of workers that have ended, guarded by mu_
};

// CoalescedTask runs an idempotent recomputation in the background on request. Requests that
// arrive while a run is queued or under way fold into a single further run after it, so a burst
// of requests costs at most two runs and the last run always starts after the last request.
class CoalescedTask {
 public:
  // `runner` may be null: every request then runs `fn` at once on the caller's thread.
  CoalescedTask(TaskRunner* runner, std::string name, std::function<void()> fn);
  void Request();

 private:
  struct State {
    std::mutex mu;
    bool active = false;  // a run is queued or under way, guarded by mu
    bool again = false;   // a request came after that run started, guarded by mu
    std::string name;
    std::function<void()> fn;
  };
  TaskRunner* runner_;
  std::shared_ptr<State> state_;  // shared with the queued run, which may outlive this object
};

}  // namespace tamri
