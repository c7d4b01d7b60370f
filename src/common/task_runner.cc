/*
 * Runs named tasks on a bounded pool of threads, with one timer thread for delayed tasks and a
 * separate thread for each periodic one. Spawn and due timer entries go through DispatchLocked,
 * which wakes an idle worker, or queues the job and starts a worker if the pool has room. One
 * mutex, mu_, guards the shared state, and methods ending in Locked expect the caller to hold it.
 * CoalescedTask sits on top and folds overlapping requests into one running task.
 */
#include "common/task_runner.h"

#include <algorithm>
#include <exception>

#include "common/log.h"

namespace tamri {

TaskRunner::~TaskRunner() { Stop(); }

// Only moves the handles out; callers join them after releasing mu_. An id may have no entry left,
// because Stop() takes the whole map while threads are still ending.
void TaskRunner::ReapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void TaskRunner::RunGuarded(const Job& job) {
  try {
    job.body();
  } catch (const std::exception& e) {
    Logf("[task] {} failed: {}", job.name, e.what());
  } catch (...) {
    Logf("[task] {} failed", job.name);
  }
}

// Since the caller holds mu_, even a very short body cannot report its id as finished before the
// handle is in threads_.
void TaskRunner::StartThreadLocked(std::function<void()> body) {
  uint64_t id = next_id_++;
  threads_.emplace(id, std::thread([this, id, body = std::move(body)] {
                     body();
                     std::lock_guard lock(mu_);
                     finished_.push_back(id);
                   }));
}

void TaskRunner::DispatchLocked(Job job) {
  if (!idle_.empty()) {
    // The most recently idle worker takes it; the others stay asleep and retire in time.
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    w->has_job = true;
    w->cv.notify_one();
    return;
  }
  // Queued first, so a worker that cannot be started loses nothing: the job waits for the next
  // free worker.
  queue_.push_back(std::move(job));
  if (pool_size_ >= max_workers_) return;
  try {
    StartThreadLocked([this] { Work(); });
    ++pool_size_;
  } catch (const std::exception& e) {
    Logf("[task] cannot start a worker ({} running): {}", pool_size_, e.what());
  }
}

void TaskRunner::Work() {
  // Lives on this thread's stack while idle_ holds a pointer to it, so it must be off that list
  // before the function returns. The dispatcher pops it when handing over a job; otherwise the
  // erase below does.
  Worker self;
  Job job;
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {  // queued before Stop(): still runs
      job = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      break;
    } else {
      idle_.push_back(&self);
      self.cv.wait_for(lock, idle_exit_, [&] { return self.has_job || stopping_; });
      // Tests the job rather than the wait result, so a job handed over just as the time ran out
      // is still taken.
      if (!self.has_job) {
        // Idle for too long, or stopping: leave the idle stack and end.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        break;
      }
      job = std::move(self.job);
      self.has_job = false;
    }
    lock.unlock();
    RunGuarded(job);
    // Captures may own resources: release them before the task counts as finished.
    job.body = nullptr;
    lock.lock();
    if (job.counted && --active_ == 0) idle_cv_.notify_all();
  }
  --pool_size_;
}

void TaskRunner::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (delayed_.empty()) {
      timer_cv_.wait(lock, [this] { return stopping_ || !delayed_.empty(); });
      continue;
    }
    auto first = delayed_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // A wake-up here only restarts the loop, which looks at the earliest entry again. If the
      // thread waits for a task due in 10 s and one due in 1 s is added, After() wakes it and the
      // new one comes first.
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    Job job = std::move(first->second);
    delayed_.erase(first);
    DispatchLocked(std::move(job));
  }
  // Stopped: tasks not yet due never run. Their captures are released outside the lock.
  std::multimap<TimePoint, Job> dropped;
  dropped.swap(delayed_);
  // After() counted these when they were scheduled, so they must be taken off or WaitIdle() would
  // never see zero.
  active_ -= static_cast<int>(dropped.size());
  if (active_ == 0) idle_cv_.notify_all();
  // dropped is declared after lock and so is destroyed first; without this line the captures would
  // be released with mu_ held.
  lock.unlock();
}

bool TaskRunner::Spawn(std::string name, std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ReapLocked(done);
    ++active_;
    DispatchLocked(Job{std::move(name), true, std::move(fn)});
  }
  for (auto& t : done) t.join();
  return true;
}

void TaskRunner::After(std::string name, Duration delay, std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ReapLocked(done);
    // Counted from now rather than from the due time, so WaitIdle() also waits for delayed tasks.
    ++active_;
    delayed_.emplace(std::chrono::steady_clock::now() + delay,
                     Job{std::move(name), true, std::move(fn)});
    if (!timer_started_) {
      timer_started_ = true;
      StartThreadLocked([this] { TimerLoop(); });
    } else {
      timer_cv_.notify_one();
    }
  }
  for (auto& t : done) t.join();
}

void TaskRunner::Every(std::string name, Duration period, std::function<void()> fn,
                       Duration first_delay) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ReapLocked(done);
    StartThreadLocked(
        [this, period, first_delay, job = Job{std::move(name), false, std::move(fn)}] {
          if (!SleepFor(first_delay)) return;
          do {
            RunGuarded(job);
          } while (SleepFor(period));
        });
  }
  for (auto& t : done) t.join();
}

// True when the full time passed, false as soon as the runner is stopping.
bool TaskRunner::SleepFor(Duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

size_t TaskRunner::WorkerCount() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

size_t TaskRunner::QueuedCount() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool TaskRunner::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool TaskRunner::WaitIdle(Duration timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return active_ == 0; });
}

// Must not be called from a task, whose thread would then try to join itself.
void TaskRunner::Stop() {
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    timer_cv_.notify_all();
    for (Worker* w : idle_) w->cv.notify_one();
  }
  // Workers finish the task in hand and the queue, then end. Threads may still be touching mu_;
  // join outside the lock, repeatedly, since a worker may have been started just before the flag
  // was set.
  while (true) {
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    if (all.empty()) return;
    for (auto& [id, t] : all) {
      if (t.joinable()) t.join();
    }
    all.clear();
  }
}

CoalescedTask::CoalescedTask(TaskRunner* runner, std::string name, std::function<void()> fn)
    : runner_(runner), state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->fn = std::move(fn);
}

// Without a runner the function runs at once on the calling thread. Otherwise, five requests
// during a run lead to just one more run after it.
void CoalescedTask::Request() {
  if (!runner_) {
    state_->fn();
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->active) {
      state_->again = true;
      return;
    }
    state_->active = true;
  }
  // The lambda holds its own reference to the state, so a run may outlast the CoalescedTask
  // object.
  runner_->Spawn(state_->name, [st = state_] {
    while (true) {
      {
        std::lock_guard lock(st->mu);
        // Cleared before the function runs, so a request made during the run is noticed
        // afterwards.
        st->again = false;
      }
      try {
        st->fn();
      } catch (...) {
        std::lock_guard lock(st->mu);
        st->active = false;
        throw;  // logged by the runner
      }
      // Testing again and clearing active under one lock leaves no gap in which a request could be
      // lost.
      std::lock_guard lock(st->mu);
      if (!st->again) {
        st->active = false;
        return;
      }
    }
  });
}

}  // namespace tamri
