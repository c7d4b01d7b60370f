#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "common/task_runner.h"
#include "http/client.h"

namespace tamri::governance {

// NetworkEventBus lets outside programs subscribe a callback URL to an event type. Publishing an
// event POSTs one small JSON document {"payload", "timestamp", "type"} to every URL subscribed to
// its type, each delivery in its own background task, without waiting and without retrying.
// Subscriptions live in memory only.
//
// The subscriber named "self" is this service itself: its events are handled inside the process
// (a "cache.invalidate" event drops the event's namespace from the recall cache through the
// invalidator) instead of being sent over HTTP.
class NetworkEventBus {
 public:
  // Drops one namespace from this service's recall cache.
  using Invalidator = std::function<void(const std::string& ns)>;

  static constexpr const char* kSelf = "self";
  static constexpr std::chrono::milliseconds kDeliveryTimeout{5000};

  NetworkEventBus(TaskRunner& runner, const Clock& clock,
                  std::chrono::milliseconds delivery_timeout = kDeliveryTimeout);

  // Set during assembly, before events flow. Without it "self" events are ignored.
  void SetInvalidator(Invalidator fn);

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

  // True for "self" and for absolute http/https URLs with a host.
  static bool ValidCallbackURL(const std::string& url);

 private:
  struct Outgoing {
    std::vector<std::string> urls;
    std::string doc;
  };
  void Dispatch();
  void Deliver(const std::string& url, const std::string& doc) const;
  void DeliverSelf(const std::string& event_type, const Json& payload) const;

  TaskRunner& runner_;
  const Clock& clock_;
  const std::chrono::milliseconds timeout_;
  http::HttpClient client_;
  Invalidator invalidator_;  // set during assembly only

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> callbacks_;  // guarded by mu_

  std::mutex outbox_mu_;
  std::deque<Outgoing> outbox_;  // published events not yet handed out, guarded by outbox_mu_
  bool dispatching_ = false;     // a dispatcher task is running, guarded by outbox_mu_
};

}  // namespace tamri::governance
