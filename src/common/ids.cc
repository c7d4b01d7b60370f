#include "common/ids.h"

#include <atomic>

namespace tamri {

int64_t NextUniqueNanos(const Clock& clock) {
  // Process-wide on purpose: uniqueness must hold across every component of the process.
  static std::atomic<int64_t> last{0};
  int64_t now = clock.Now().time_since_epoch().count();
  int64_t prev = last.load();
  int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

std::string NewClockID(std::string_view prefix, const Clock& clock) {
  return std::string(prefix) + "_" + std::to_string(NextUniqueNanos(clock));
}

}  // namespace tamri
