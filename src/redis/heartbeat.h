#pragma once

#include <chrono>
#include <string>

#include "common/clock.h"
#include "common/task_runner.h"
#include "redis/redis_client.h"

namespace tamri::redis {

// Heartbeat writes "tamri:heartbeat:<instance>" = now (RFC 3339, whole seconds) with a 30 s
// expiry every 10 s while it runs, so the key disappears about 30 s after the process stops.
// Without a client it does nothing.
class Heartbeat {
 public:
  static constexpr std::chrono::seconds kPeriod{10};
  static constexpr std::chrono::seconds kTTL{30};

  Heartbeat(RedisClient* client, std::string instance, const Clock& clock);

  // Starts the loop on `runner`; the first write happens one period after start. The loop ends
  // when the runner stops.
  void Start(TaskRunner& runner);
  // One write (the loop's body).
  void Beat();

  std::string key() const;

 private:
  RedisClient* const client_;
  const std::string instance_;
  const Clock& clock_;
};

}  // namespace tamri::redis
