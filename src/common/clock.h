#pragma once

#include <chrono>
#include <mutex>

namespace tamri {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Clock is injected into every component that reads the time, so tests can move time forward.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  // A process-wide instance; SystemClock has no state, so sharing it is safe.
  static const Clock& Get() {
    static const SystemClock clock;
    return clock;
  }
};

// ManualClock only moves when told to. Safe to use from several threads.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  ManualClock() : now_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;  // guarded by mu_
};

}  // namespace tamri
