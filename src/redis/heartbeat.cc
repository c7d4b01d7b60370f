/*
 * Periodically writes the current time to an expiring Redis key through a task runner.
 */
#include "redis/heartbeat.h"

#include "common/time.h"
#include "redis/keys.h"

namespace tamri::redis {

Heartbeat::Heartbeat(RedisClient* client, std::string instance, const Clock& clock)
    : client_(client), instance_(std::move(instance)), clock_(clock) {}

std::string Heartbeat::key() const { return kHeartbeatKeyPrefix + instance_; }

void Heartbeat::Beat() {
  if (client_ == nullptr) return;
  client_->Set(key(), FormatRFC3339(clock_.Now()), kTTL);  // errors are dropped
}

void Heartbeat::Start(TaskRunner& runner) {
  if (client_ == nullptr) return;
  // The task captures this, so the object must outlive the runner's loop.
  runner.Every("heartbeat", kPeriod, [this] { Beat(); });
}

}  // namespace tamri::redis
