/*
 * Spreads numbered pieces of work over the caller and a fixed set of helper threads. ParallelFor
 * queues a shared Job, whose indices all threads claim from one atomic counter, and waits until
 * every piece is done.
 */
#include "store/scan_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace tamri::store {

struct ScanPool::Job {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable finished;
  // Guarded by mu:
  size_t done = 0;
  std::exception_ptr error;

  bool Exhausted() const { return next.load() >= n; }
  // Takes pieces until none is left; the first exception is kept for the caller.
  void Work() {
    // The counter runs past n as threads find nothing left, hence the >= in Exhausted.
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      std::exception_ptr e;
      try {
        (*fn)(i);
      } catch (...) {
        e = std::current_exception();
      }
      std::lock_guard lock(mu);
      if (e && !error) error = e;
      if (++done == n) finished.notify_all();
    }
  }
};

ScanPool::ScanPool(size_t threads) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  threads = threads == 0 ? cores : std::min(threads, cores);
  for (size_t i = 1; i < threads; ++i) helpers_.emplace_back([this] { HelperLoop(); });
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

void ScanPool::HelperLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = jobs_.front();
      // Exhausted jobs are removed here, possibly after their caller has returned; shared
      // ownership keeps the Job alive, and with no piece left fn is not called.
      if (job->Exhausted()) {
        jobs_.pop_front();
        continue;
      }
    }
    job->Work();
  }
}

void ScanPool::ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  if (n > 1 && !helpers_.empty()) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
  }
  job->Work();
  // Having no piece left to claim does not mean all have finished: helpers may still be running
  // fn, which belongs to the caller.
  std::unique_lock lock(job->mu);
  job->finished.wait(lock, [&] { return job->done == n; });
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace tamri::store
