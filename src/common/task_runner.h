#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamri {

// TaskRunner runs the process's background work: fire-and-forget tasks (deliveries, writes,
// count updates, flushes), delayed tasks and periodic loops.
//
// Tasks run on a pool of at most `max_workers` threads. A new task goes to the most recently idle
// worker; with none idle and the pool below its cap, a new worker starts; at the cap the task
// waits in a queue (first in, first out) for the next free worker. So a stream of short tasks
// reuses a few threads, workers left over from a burst stay idle and end after `idle_exit`, and
// nothing a caller does makes the process start threads without bound. A task that blocks until
// a later task has run is only safe below the cap.
//
// Delayed tasks (After) wait on one timer thread and join the pool when due, so waiting costs no
// worker. Each loop (Every) has a thread of its own, outside the cap: loops are started by the
// service's code at assembly, a fixed few, and must keep their pace when the pool is busy.
//
// Every thread is joined by Stop() (also called by the destructor), so tests and shutdown end
// cleanly; loops and delayed tasks wake up early when stopped, queued tasks still run. Exceptions
// escaping a task are caught and logged with the task's name.
class TaskRunner {
 public:
  using Duration = std::chrono::milliseconds;

  // How long a worker waits for new work before it ends (the default).
  static constexpr Duration kIdleExit{10000};
  // Most pool workers alive at once (the default).
  static constexpr size_t kMaxWorkers = 32;

  explicit TaskRunner(Duration idle_exit = kIdleExit, size_t max_workers = kMaxWorkers)
      : idle_exit_(idle_exit), max_workers_(max_workers < 1 ? 1 : max_workers) {}
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Spawn runs `fn` once, as soon as a worker is free. Ignored after Stop() (returns false); a
  // task spawned before Stop() still runs.
  bool Spawn(std::string name, std::function<void()> fn);
  // After runs `fn` once after `delay` (then as Spawn), unless stopped first.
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

  // WaitIdle blocks until no Spawn/After task is running, queued or waiting for its time (loops
  // are not counted). Returns false on timeout.
  bool WaitIdle(Duration timeout);

  // Threads alive now: pool workers (busy or idle), loops and the timer.
  size_t WorkerCount() const;
  // Tasks waiting for a free worker.
  size_t QueuedCount() const;

  // Stop wakes every loop and waiting task and joins all threads. Idempotent.
  void Stop();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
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
  void DispatchLocked(Job job);
  void StartThreadLocked(std::function<void()> body);
  void Work();
  void TimerLoop();
  void ReapLocked(std::vector<std::thread>& out);
  static void RunGuarded(const Job& job);

  const Duration idle_exit_;
  const size_t max_workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;               // wakes sleepers on stop
  std::condition_variable idle_cv_;          // signalled when a counted task ends
  std::condition_variable timer_cv_;         // wakes the timer when an earlier task is added
  bool stopping_ = false;                    // guarded by mu_
  int active_ = 0;                           // counted tasks not yet finished, guarded by mu_
  size_t pool_size_ = 0;                     // pool workers alive, guarded by mu_
  std::vector<Worker*> idle_;                // idle workers, most recent last, guarded by mu_
  std::deque<Job> queue_;                    // tasks waiting for a worker, guarded by mu_
  std::multimap<TimePoint, Job> delayed_;    // After tasks by due time, guarded by mu_
  bool timer_started_ = false;               // guarded by mu_
  uint64_t next_id_ = 0;                     // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> finished_;           // ids of threads that have ended, guarded by mu_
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
