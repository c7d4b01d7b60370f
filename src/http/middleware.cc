#include "http/middleware.h"

#include <chrono>

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "http/url.h"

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

// Paths open without key or limit. The "/static/" subtree is open only when the router will
// route the request there too: its first segment as sent must be exactly "static" once decoded,
// not a segment with an escaped slash ("/static%2Fx" matches no subtree and goes elsewhere).
bool Exempt(const Request& req) {
  const std::string& path = req.path;
  if (path == "/health" || path == "/metrics" || path == "/") return true;
  if (!path.starts_with("/static/")) return false;
  if (req.raw_path.empty()) return true;
  const size_t end = req.raw_path.find('/', 1);
  return end != std::string::npos &&
         PercentDecode(std::string_view(req.raw_path).substr(1, end - 1)) == "static";
}

}  // namespace

std::string PresentedKey(const Request& req) {
  std::string key = req.Header("X-API-Key");
  if (!key.empty() || req.path != kMcpPath) return key;
  const std::string auth = req.Header("Authorization");
  constexpr std::string_view kBearer = "bearer ";
  if (auth.size() <= kBearer.size() || ToLowerASCII(auth.substr(0, kBearer.size())) != kBearer) {
    return "";
  }
  return std::string(TrimASCII(std::string_view(auth).substr(kBearer.size())));
}

Gate AuthGate(std::string api_key, RateLimiter& limiter, const Clock& clock, AgentSeen seen) {
  return [api_key = std::move(api_key), &limiter, &clock, seen = std::move(seen)](
             const Request& req, Response& w) {
    if (Exempt(req)) return true;
    if (api_key.empty() || !ConstantTimeEqual(PresentedKey(req), api_key)) {
      w.status = 401;
      w.SetHeader("Content-Type", "application/json");
      w.body.assign(kUnauthorizedBody);
      return false;
    }
    std::string agent = req.Header("X-Agent-ID");
    if (seen && !agent.empty()) seen(agent);
    if (req.path == kMcpPath) return true;
    if (agent.empty()) agent = "unknown";
    const std::string cls =
        req.path == "/api/v1/commit" || req.path == "/api/v1/batch-commit" ? "commit" : "recall";
    if (limiter.Allow(agent, cls)) return true;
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
    return false;
  };
}

Gate CorsGate(std::string allowed_origin) {
  return [origin = std::move(allowed_origin)](const Request& req, Response& w) {
    w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "X-API-Key, Content-Type, Authorization");
    w.SetHeader("Access-Control-Allow-Credentials", "true");
    if (req.method != "OPTIONS") return true;
    w.status = 204;
    w.body.clear();
    return false;
  };
}

Gate AccessGate(std::string allowed_origin, std::string api_key, RateLimiter& limiter,
                const Clock& clock, AgentSeen seen) {
  return [cors = CorsGate(std::move(allowed_origin)),
          auth = AuthGate(std::move(api_key), limiter, clock, std::move(seen))](
             const Request& req, Response& w) { return cors(req, w) && auth(req, w); };
}

Handler Gated(Gate gate, Handler next) {
  return [gate = std::move(gate), next = std::move(next)](const Request& req, Response& w) {
    if (gate(req, w)) next(req, w);
  };
}

Handler Auth(Handler next, std::string api_key, RateLimiter& limiter, const Clock& clock) {
  return Gated(AuthGate(std::move(api_key), limiter, clock), std::move(next));
}

Handler Cors(Handler next, std::string allowed_origin) {
  return Gated(CorsGate(std::move(allowed_origin)), std::move(next));
}

}  // namespace tamri::http
