#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tamri::store {

// ScanPool runs the pieces of one search on several threads. The calling thread works too and
// takes any piece no helper has started, so a search never waits for a busy pool, and several
// searches may share it at once. The thread count is fixed when the pool is made.
class ScanPool {
 public:
  // `threads` counts the caller; 0 means one per core, and never more than the cores.
  explicit ScanPool(size_t threads);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Threads that work on one ParallelFor, the caller included.
  size_t threads() const { return helpers_.size() + 1; }
  // Calls fn(0) … fn(n − 1), each exactly once, on the caller and idle helpers; returns when all
  // have returned.
  void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

 private:
  struct Job;
  void HelperLoop();

  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;

  std::vector<std::thread> helpers_;
};

}  // namespace tamri::store
