#include "http/middleware.h"

#include <chrono>

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/time.h"

namespace tamri::http {

AgentRateConfig RateFor(std::string_view agent_id) {
  if (agent_id == "hermes" || agent_id == "hermes-a06" || agent_id == "openclaw") {
    return {10, 2, 20};
  }
  if (agent_id == "cron-job") return {5, 1, 10};
  return {5, 1, 10};
}

void RateLimiter::SweepFullLocked(TimePoint now) {
  // A bucket that has refilled to its burst behaves exactly like a new one: drop it.
  // Every user of a bucket holds mu_ while it takes the bucket's lock, so none is in use here.
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    bool full;
    {
      Bucket& b = *it->second;
      std::lock_guard block(b.mu);
      const double elapsed = std::chrono::duration<double>(now - b.last).count();
      full = b.tokens + std::max(elapsed, 0.0) * b.rate >= b.burst;
    }
    it = full ? buckets_.erase(it) : std::next(it);
  }
  sweep_at_ = std::max(kMinSweepAt, 2 * buckets_.size());
}

size_t RateLimiter::BucketCount() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

bool RateLimiter::Allow(const std::string& agent_id, const std::string& endpoint_type) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  std::string key = agent_id + ":" + endpoint_type;
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= sweep_at_) SweepFullLocked(now);
    AgentRateConfig cfg = RateFor(agent_id);
    double rate = endpoint_type == "commit" ? cfg.commit_qps : cfg.recall_qps;
    it = buckets_.emplace(key, std::make_unique<Bucket>(cfg.burst, now, rate, cfg.burst)).first;
  }
  Bucket& b = *it->second;
  std::lock_guard block(b.mu);
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  if (elapsed > 0) b.tokens += elapsed * b.rate;
  if (b.tokens > b.burst) b.tokens = b.burst;
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

namespace {

bool Exempt(const std::string& path) {
  return path == "/health" || path == "/metrics" || path == "/" || path.starts_with("/static/");
}

}  // namespace

Handler Auth(Handler next, std::string api_key, RateLimiter& limiter, const Clock& clock) {
  return [next = std::move(next), api_key = std::move(api_key), &limiter, &clock](
             const Request& req, Response& w) {
    if (Exempt(req.path)) {
      next(req, w);
      return;
    }
    if (api_key.empty() || !ConstantTimeEqual(req.Header("X-API-Key"), api_key)) {
      w.status = 401;
      w.SetHeader("Content-Type", "application/json");
      w.body.assign(kUnauthorizedBody);
      return;
    }
    std::string agent = req.Header("X-Agent-ID");
    if (agent.empty()) agent = "unknown";
    const std::string cls =
        req.path == "/api/v1/commit" || req.path == "/api/v1/batch-commit" ? "commit" : "recall";
    if (limiter.Allow(agent, cls)) {
      next(req, w);
      return;
    }
    w.status = 429;
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Retry-After", "1");
    w.SetHeader("X-RateLimit-Reset", std::to_string(UnixSeconds(clock.Now()) + 1));
    // The agent id is written as a JSON string so that a header with quotes or control
    // characters cannot break the reply; ordinary ids come out byte for byte.
    std::string body = R"({"error":"rate_limit_exceeded","agent":)";
    AppendJSONString(body, agent);
    body += R"(,"retry_after":1})";
    w.body = std::move(body);
    Logf("[ratelimit] {} exceeded for agent {}", cls, agent);
  };
}

Handler Cors(Handler next, std::string allowed_origin) {
  return [next = std::move(next), origin = std::move(allowed_origin)](const Request& req,
                                                                      Response& w) {
    w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "X-API-Key, Content-Type, Authorization");
    w.SetHeader("Access-Control-Allow-Credentials", "true");
    if (req.method == "OPTIONS") {
      w.status = 204;
      w.body.clear();
      return;
    }
    next(req, w);
  };
}

}  // namespace tamri::http
