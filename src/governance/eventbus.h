#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "common/task_runner.h"
#include "http/client.h"
#include "selfopt/metrics.h"

namespace tamri::governance {

// Bounds of webhook delivery.
struct DeliveryLimits {
  // Whole-request limit of one delivery.
  std::chrono::milliseconds timeout{5000};
  // Deliveries under way at once, whatever the number of subscribers and events.
  size_t workers = 4;
  // Events waiting per subscriber; past it the oldest is dropped (and counted).
  size_t queue_per_subscriber = 256;
};

// NetworkEventBus lets outside programs subscribe a callback URL to an event type. Publishing an
// event POSTs one small JSON document {"payload", "timestamp", "type"} to every URL subscribed to
// its type, in the background, without waiting and without retrying. Subscriptions live in
// memory only.
//
// Delivery is bounded: each subscriber URL has its own queue (oldest event dropped when full), a
// fixed pool of workers delivers, each subscriber has at most one delivery under way (a stalled
// subscriber holds one worker for at most the time limit, never the whole pool), and a reply's
// body is never read: the connection closes once the status is in.
//
// The subscriber named "self" is this service itself: its events are handled inside the process
// (a "cache.invalidate" event drops the event's namespace from the recall cache through the
// invalidator) instead of being sent over HTTP.
class NetworkEventBus {
 public:
  // Drops one namespace from this service's recall cache.
  using Invalidator = std::function<void(const std::string& ns)>;

  static constexpr const char* kSelf = "self";

  NetworkEventBus(TaskRunner& runner, const Clock& clock, DeliveryLimits limits = {});

  // Set during assembly, before events flow. Without it "self" events are ignored.
  void SetInvalidator(Invalidator fn);
  // Set during assembly: the counter of events dropped from a full subscriber queue.
  void SetDropCounter(selfopt::MetricFamily* counter);

  // Subscribe appends the URL to the type's list (duplicates allowed). The URL must be an
  // absolute http or https URL with a host, or "self"; otherwise nothing changes and the error
  // is "invalid callback_url".
  Status Subscribe(const std::string& event_type, const std::string& callback_url);
  // Unsubscribe removes every entry equal to the URL; the type stays listed, maybe empty.
  void Unsubscribe(const std::string& event_type, const std::string& callback_url);
  // Publish hands the event to every subscriber of the type and returns without waiting.
  void Publish(const std::string& event_type, const Json& payload);
  // A copy of the subscriptions: event type -> URLs in subscription order.
  std::map<std::string, std::vector<std::string>> ListSubscribers() const;

  // Publishes "distillation.complete" with {"clusters", "noise"}.
  void PushDistillationComplete(int clusters, int noise);

  // Events dropped from full subscriber queues since start.
  uint64_t dropped() const;

  // True for "self" and for absolute http/https URLs with a host.
  static bool ValidCallbackURL(const std::string& url);

 private:
  using Doc = std::shared_ptr<const std::string>;
  // The pending events of one subscriber URL.
  struct Subscriber {
    std::deque<Doc> pending;
    bool busy = false;  // a worker is delivering to it
  };
  void StartWorkersLocked();
  void WorkerLoop();
  void Deliver(const std::string& url, const std::string& doc) const;
  void DeliverSelf(const std::string& event_type, const Json& payload) const;

  TaskRunner& runner_;
  const Clock& clock_;
  const DeliveryLimits limits_;
  http::HttpClient client_;
  Invalidator invalidator_;                        // set during assembly only
  selfopt::MetricFamily* drop_counter_ = nullptr;  // set during assembly only

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> callbacks_;  // guarded by mu_

  mutable std::mutex outbox_mu_;
  // Guarded by outbox_mu_: the queues of subscribers with events pending or under way (an entry
  // leaves once both are done), the URLs with events waiting and no delivery under way in turn
  // order, the workers running and those of them delivering, and the drop count.
  std::map<std::string, Subscriber> outbox_;
  std::deque<std::string> ready_;
  size_t workers_ = 0;
  size_t in_flight_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace tamri::governance
