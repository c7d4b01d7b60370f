#include "governance/eventbus.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "common/time.h"

namespace tamri::governance {

NetworkEventBus::NetworkEventBus(TaskRunner& runner, const Clock& clock,
                                 std::chrono::milliseconds delivery_timeout)
    : runner_(runner), clock_(clock), timeout_(delivery_timeout) {}

void NetworkEventBus::SetInvalidator(Invalidator fn) { invalidator_ = std::move(fn); }

bool NetworkEventBus::ValidCallbackURL(const std::string& url) {
  if (url == kSelf) return true;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;  // no spaces or control characters
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  std::string scheme = ToLowerASCII(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  return parsed->has_authority() && !parsed->host().empty();
}

Status NetworkEventBus::Subscribe(const std::string& event_type, const std::string& callback_url) {
  if (!ValidCallbackURL(callback_url)) return Status::Error("invalid callback_url", 400);
  {
    std::unique_lock lock(mu_);
    callbacks_[event_type].push_back(callback_url);
  }
  Logf("[eventbus] subscribed {} <- {}", event_type, callback_url);
  return Status::OK();
}

void NetworkEventBus::Unsubscribe(const std::string& event_type, const std::string& callback_url) {
  std::unique_lock lock(mu_);
  auto& urls = callbacks_[event_type];
  urls.erase(std::remove(urls.begin(), urls.end(), callback_url), urls.end());
}

std::map<std::string, std::vector<std::string>> NetworkEventBus::ListSubscribers() const {
  std::shared_lock lock(mu_);
  return callbacks_;
}

void NetworkEventBus::Publish(const std::string& event_type, const Json& payload) {
  std::vector<std::string> urls;
  {
    std::shared_lock lock(mu_);
    auto it = callbacks_.find(event_type);
    if (it == callbacks_.end() || it->second.empty()) return;
    urls = it->second;
  }

  std::vector<std::string> remote;
  remote.reserve(urls.size());
  for (auto& u : urls) {
    if (u == kSelf) {
      DeliverSelf(event_type, payload);
    } else {
      remote.push_back(std::move(u));
    }
  }
  if (remote.empty()) return;

  std::string doc;
  try {
    Json event = {{"payload", payload},
                  {"timestamp", FormatRFC3339(clock_.Now())},
                  {"type", event_type}};
    doc = EncodeJSON(event);
  } catch (const std::exception& e) {
    Logf("[eventbus] marshal error: {}", e.what());
    return;
  }

  // Publishing only queues the event; one dispatcher task (started when none is running) hands
  // each URL its own delivery task, so a slow subscriber delays nobody else and publishing costs
  // the same whatever the number of subscribers.
  bool start_dispatcher = false;
  {
    std::lock_guard lock(outbox_mu_);
    outbox_.push_back({std::move(remote), std::move(doc)});
    if (!dispatching_) dispatching_ = start_dispatcher = true;
  }
  if (start_dispatcher) runner_.Spawn("eventbus-dispatch", [this] { Dispatch(); });
}

void NetworkEventBus::Dispatch() {
  for (;;) {
    Outgoing next;
    {
      std::lock_guard lock(outbox_mu_);
      if (outbox_.empty()) {
        dispatching_ = false;
        return;
      }
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    auto doc = std::make_shared<const std::string>(std::move(next.doc));
    for (const auto& url : next.urls) {
      runner_.Spawn("eventbus-deliver", [this, url, doc] { Deliver(url, *doc); });
    }
  }
}

void NetworkEventBus::PushDistillationComplete(int clusters, int noise) {
  Publish("distillation.complete", Json{{"clusters", clusters}, {"noise", noise}});
}

void NetworkEventBus::DeliverSelf(const std::string& event_type, const Json& payload) const {
  if (event_type != "cache.invalidate" || !invalidator_ || !payload.is_object()) return;
  auto it = payload.find("namespace");
  if (it == payload.end() || !it->is_string()) return;
  const std::string& ns = it->get_ref<const std::string&>();
  if (ns.empty()) return;
  invalidator_(ns);
}

void NetworkEventBus::Deliver(const std::string& url, const std::string& doc) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = doc;
  req.timeout = timeout_;
  req.follow_redirects = false;  // a subscriber cannot bounce deliveries to another peer
  auto resp = client_.Do(req);
  if (!resp.ok()) {
    Logf("[eventbus] fire {} -> {}: {}", url, doc.substr(0, 100), resp.message());
    return;
  }
  if (resp->status >= 400) Logf("[eventbus] fire {} -> status {}", url, resp->status);
}

}  // namespace tamri::governance
