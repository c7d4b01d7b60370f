#include "common/task_runner.h"

#include <algorithm>
#include <exception>

#include "common/log.h"

namespace tamri {

TaskRunner::~TaskRunner() { Stop(); }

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

void TaskRunner::Start(std::string name, bool counted, std::function<void()> body) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ReapLocked(done);
    if (counted) ++active_;
    Job job{std::move(name), counted, std::move(body)};
    if (!idle_.empty()) {
      // The most recently idle worker takes it; the others stay asleep and retire in time.
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->has_job = true;
      w->cv.notify_one();
    } else {
      uint64_t id = next_id_++;
      threads_.emplace(id, std::thread([this, id, job = std::move(job)]() mutable {
        Work(id, std::move(job));
      }));
    }
  }
  for (auto& t : done) t.join();
}

void TaskRunner::Work(uint64_t id, Job job) {
  Worker self;
  while (true) {
    try {
      job.body();
    } catch (const std::exception& e) {
      Logf("[task] {} failed: {}", job.name, e.what());
    } catch (...) {
      Logf("[task] {} failed", job.name);
    }
    // Captures may own resources: release them before the task counts as finished.
    job.body = nullptr;
    std::unique_lock lock(mu_);
    if (job.counted && --active_ == 0) idle_cv_.notify_all();
    if (stopping_) break;
    idle_.push_back(&self);
    self.cv.wait_for(lock, idle_exit_, [&] { return self.has_job || stopping_; });
    if (!self.has_job) {
      // Idle for too long, or stopping: leave the idle stack and end.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      break;
    }
    job = std::move(self.job);
    self.has_job = false;
  }
  std::lock_guard lock(mu_);
  finished_.push_back(id);
}

void TaskRunner::Spawn(std::string name, std::function<void()> fn) {
  Start(std::move(name), true, std::move(fn));
}

void TaskRunner::After(std::string name, Duration delay, std::function<void()> fn) {
  Start(std::move(name), true, [this, delay, fn = std::move(fn)] {
    if (SleepFor(delay)) fn();
  });
}

void TaskRunner::Every(std::string name, Duration period, std::function<void()> fn,
                       Duration first_delay) {
  std::string loop_name = name;
  Start(std::move(name), false, [this, period, first_delay, fn = std::move(fn), loop_name] {
    if (!SleepFor(first_delay)) return;
    while (true) {
      try {
        fn();
      } catch (const std::exception& e) {
        Logf("[task] {} failed: {}", loop_name, e.what());
      }
      if (!SleepFor(period)) return;
    }
  });
}

bool TaskRunner::SleepFor(Duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

size_t TaskRunner::WorkerCount() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

bool TaskRunner::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool TaskRunner::WaitIdle(Duration timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return active_ == 0; });
}

void TaskRunner::Stop() {
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    for (Worker* w : idle_) w->cv.notify_one();
  }
  // Workers finish the task in hand, then end. Threads may still be touching mu_; join outside
  // the lock, repeatedly, since a worker may have been started just before the flag was set.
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
  runner_->Spawn(state_->name, [st = state_] {
    while (true) {
      {
        std::lock_guard lock(st->mu);
        st->again = false;
      }
      try {
        st->fn();
      } catch (...) {
        std::lock_guard lock(st->mu);
        st->active = false;
        throw;  // logged by the runner
      }
      std::lock_guard lock(st->mu);
      if (!st->again) {
        st->active = false;
        return;
      }
    }
  });
}

}  // namespace tamri
