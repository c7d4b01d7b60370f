#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"

namespace tamri::ipc {

// The sidecar protocol: over a Unix stream socket, a 4-byte big-endian length and then exactly
// that many bytes of one JSON object; one request and one reply per connection. Every read and
// write below has a deadline, survives short transfers and never raises SIGPIPE; a length above
// the cap is refused before anything is allocated for it.

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr size_t kDefaultMaxFrame = size_t{64} << 20;
// Status code of the error for an announced length above the cap.
inline constexpr int kFrameTooLarge = 413;

// Deadline `d` from now.
inline Deadline After(std::chrono::milliseconds d) { return Clock::now() + d; }

// An owned file descriptor, closed at the end.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`. Errors: "write: <cause>", "write: deadline exceeded".
Status WriteAll(int fd, std::string_view bytes, Deadline deadline);
// Reads exactly `n` bytes into `buf`. Errors: "read: <cause>", "read: deadline exceeded",
// "read: connection closed after <got> of <n> bytes".
Status ReadExact(int fd, char* buf, size_t n, Deadline deadline);

// One frame: the length, then the payload. A payload above `max_frame` is refused unsent.
Status WriteFrame(int fd, std::string_view payload, size_t max_frame, Deadline deadline);
// One frame's payload. An announced length above `max_frame` is the error
// "frame of <n> bytes exceeds the limit of <max> bytes" and nothing of it is read.
Result<std::string> ReadFrame(int fd, size_t max_frame, Deadline deadline);

// A frame that must hold one JSON object ("decode frame: <cause>" otherwise).
Result<Json> ReadJSONFrame(int fd, size_t max_frame, Deadline deadline);
Status WriteJSONFrame(int fd, const Json& value, size_t max_frame, Deadline deadline);

}  // namespace tamri::ipc
