#include "common/task_runner.h"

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
    uint64_t id = next_id_++;
    if (counted) ++active_;
    threads_.emplace(id, std::thread([this, id, counted, name = std::move(name),
                                      body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        Logf("[task] {} failed: {}", name, e.what());
      } catch (...) {
        Logf("[task] {} failed", name);
      }
      std::lock_guard lock(mu_);
      finished_.push_back(id);
      if (counted && --active_ == 0) idle_cv_.notify_all();
    }));
  }
  for (auto& t : done) t.join();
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
  }
  // Threads may still be finishing and touching mu_; join outside the lock, repeatedly, since a
  // task may have been started just before the flag was set.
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

}  // namespace tamri
