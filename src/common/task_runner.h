#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamri {

// TaskRunner runs the process's background work: fire-and-forget tasks (deliveries, writes,
// count updates, flushes) and periodic loops. Every thread it starts is joined by Stop() (also
// called by the destructor), so tests and shutdown end cleanly; loops wake up early when stopped.
// Exceptions escaping a task are caught and logged with the task's name.
class TaskRunner {
 public:
  using Duration = std::chrono::milliseconds;

  TaskRunner() = default;
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Spawn runs `fn` once, now, on its own thread. Ignored after Stop().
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

  // Stop wakes every loop and waiting task and joins all threads. Idempotent.
  void Stop();

 private:
  void Start(std::string name, bool counted, std::function<void()> body);
  void ReapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;             // wakes sleepers on stop
  std::condition_variable idle_cv_;        // signalled when a counted task ends
  bool stopping_ = false;                  // guarded by mu_
  int active_ = 0;                         // counted tasks not yet finished, guarded by mu_
  uint64_t next_id_ = 0;                   // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> finished_;         // ids whose body has returned, guarded by mu_
};

}  // namespace tamri
