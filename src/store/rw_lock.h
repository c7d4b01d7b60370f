#pragma once

#include <condition_variable>
#include <mutex>

namespace tamri::store {

// RWLock is a reader/writer lock that lets a waiting writer in before any new reader. The
// standard shared mutex on Linux prefers readers, so a steady stream of searches could keep an
// insert or a recall-count update waiting for as long as the searches continue. Usable with
// std::shared_lock and std::unique_lock.
class RWLock {
 public:
  void lock() {
    std::unique_lock l(m_);
    ++waiting_writers_;
    writer_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      writer_ = false;
    }
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(m_);
    reader_cv_.wait(l, [&] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(m_);
      last = --readers_ == 0;
    }
    if (last) writer_cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  int readers_ = 0;          // guarded by m_
  int waiting_writers_ = 0;  // guarded by m_
  bool writer_ = false;      // guarded by m_
};

}  // namespace tamri::store
