/*
 * Keeps webhook subscriptions and delivers published events to them from a small set of background
 * workers. Publish copies the subscriber list, handles "self" on the calling thread, encodes the
 * event once and queues the shared text per URL. Workers take URLs in turn from the ready list,
 * send one event with the lock released, and put the URL back if more is waiting. Subscriptions
 * and delivery queues have separate locks, and Publish releases the first before it takes the
 * second.
 */
#include "governance/eventbus.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "common/time.h"

namespace tamri::governance {

NetworkEventBus::NetworkEventBus(TaskRunner& runner, const Clock& clock, DeliveryLimits limits)
    : runner_(runner), clock_(clock), limits_(limits) {}

void NetworkEventBus::SetInvalidator(Invalidator fn) { invalidator_ = std::move(fn); }

void NetworkEventBus::SetDropCounter(selfopt::MetricFamily* counter) { drop_counter_ = counter; }

uint64_t NetworkEventBus::dropped() const {
  std::lock_guard lock(outbox_mu_);
  return dropped_;
}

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
  // Indexing creates the entry if the type was never subscribed, so such a type shows up in
  // ListSubscribers with an empty list.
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
    // Working on a copy lets the lock go before the invalidator runs, so a slow callback does not
    // block Subscribe.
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
    Json event = {
        {"payload", payload}, {"timestamp", FormatRFC3339(clock_.Now())}, {"type", event_type}};
    doc = EncodeJSON(event);
  } catch (const std::exception& e) {
    Logf("[eventbus] marshal error: {}", e.what());
    // Nothing has been queued yet, so no remote subscriber gets a partial event; "self" has
    // already been served.
    return;
  }

  // Publishing only queues the event, once per subscription; the delivery workers send it.
  auto shared = std::make_shared<const std::string>(std::move(doc));
  uint64_t dropped = 0;
  {
    std::lock_guard lock(outbox_mu_);
    for (auto& url : remote) {
      auto [it, fresh] = outbox_.try_emplace(std::move(url));
      Subscriber& sub = it->second;
      // The limit is raised to at least 1, so pop_front never meets an empty queue. With a limit
      // of 3 and events 1, 2, 3 waiting, event 4 pushes out event 1.
      if (sub.pending.size() >= std::max<size_t>(limits_.queue_per_subscriber, 1)) {
        sub.pending.pop_front();
        ++dropped;
      }
      sub.pending.push_back(shared);
      // An entry that already existed is either on the ready list or being delivered to. Adding
      // only fresh ones keeps each URL on the list at most once, and so at most one delivery per
      // subscriber under way.
      if (fresh) ready_.push_back(it->first);
    }
    dropped_ += dropped;
    StartWorkersLocked();
  }
  if (dropped > 0 && drop_counter_ != nullptr) drop_counter_->Add(static_cast<double>(dropped));
}

void NetworkEventBus::StartWorkersLocked() {
  // Workers not delivering right now take from the ready list; start more while it is longer,
  // up to the pool size.
  size_t cap = std::max<size_t>(limits_.workers, 1);
  // Example with a cap of 4: one worker, busy, and two ready URLs. The idle count 0 is below 2,
  // then 1 is below 2, so two workers start and the loop ends at three.
  while (workers_ < cap && workers_ - in_flight_ < ready_.size()) {
    ++workers_;
    bool started = false;
    try {
      started = runner_.Spawn("eventbus-deliver", [this] { WorkerLoop(); });
    } catch (const std::exception& e) {
      Logf("[eventbus] cannot start a delivery worker: {}", e.what());
    }
    if (!started) {
      // Nothing runs for this slot: give it back so a later event starts a worker again.
      --workers_;
      return;
    }
  }
}

// Runs until no URL is ready or the runner is stopping. The lock is held except while delivering,
// so the counters and queues change together.
void NetworkEventBus::WorkerLoop() {
  std::unique_lock lock(outbox_mu_);
  // At shutdown the events still waiting are dropped: only deliveries under way finish.
  while (!ready_.empty() && !runner_.stopping()) {
    std::string url = std::move(ready_.front());
    ready_.pop_front();
    Subscriber& sub = outbox_[url];
    // A URL on the ready list has at least one pending event, which makes front() valid here.
    Doc doc = std::move(sub.pending.front());
    sub.pending.pop_front();
    sub.busy = true;
    ++in_flight_;
    // Sending may take up to the time limit; publishers and other workers must not wait for it.
    lock.unlock();
    try {
      Deliver(url, *doc);
    } catch (const std::exception& e) {
      Logf("[eventbus] fire {} -> {}", url, e.what());
    } catch (...) {
      Logf("[eventbus] fire {} -> failed", url);
    }
    doc.reset();
    lock.lock();
    --in_flight_;
    // The entry may have grown meanwhile (busy kept it off the ready list), never vanished.
    auto it = outbox_.find(url);
    it->second.busy = false;
    if (it->second.pending.empty()) {
      outbox_.erase(it);
    } else {
      // Going to the back of the list gives other subscribers their turn before this one's next
      // event.
      ready_.push_back(std::move(url));
    }
  }
  // Still under the lock, so a publisher that queues an event next sees this worker gone and can
  // start another.
  --workers_;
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
  req.timeout = limits_.timeout;
  req.follow_redirects = false;  // a subscriber cannot bounce deliveries to another peer
  // Only the status matters: the reply body is never read.
  req.max_body_bytes = 0;
  req.truncate_body = true;
  auto resp = client_.Do(req);
  if (!resp.ok()) {
    // Only the first 100 bytes of the event are logged, which keeps large payloads out of the log.
    Logf("[eventbus] fire {} -> {}: {}", url, doc.substr(0, 100), resp.message());
    return;
  }
  if (resp->status >= 400) Logf("[eventbus] fire {} -> status {}", url, resp->status);
}

}  // namespace tamri::governance
