#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "http/types.h"

namespace tamri::http {

// Token rates of one agent: tokens per second for the recall and commit buckets, and the
// capacity (and initial fill) of each bucket.
struct AgentRateConfig {
  double recall_qps = 5;
  double commit_qps = 1;
  double burst = 10;
};

// RateFor returns the fixed rate row of an agent id (exact, case-sensitive match; any other id
// gets the default row).
AgentRateConfig RateFor(std::string_view agent_id);

// RateLimiter keeps one token bucket per "<agent>:<class>", created full on first use and kept
// for the life of the process. Lock order: the limiter's lock, then a bucket's lock.
class RateLimiter {
 public:
  explicit RateLimiter(const Clock& clock) : clock_(clock) {}
  // Allow takes one token from the bucket of the agent and class ("commit" or "recall").
  bool Allow(const std::string& agent_id, const std::string& endpoint_type);
  size_t BucketCount();

 private:
  struct Bucket {
    std::mutex mu;
    double tokens;      // guarded by mu
    TimePoint last;     // last refill, guarded by mu
    const double rate;  // tokens per second
    const double burst;
    Bucket(double t, TimePoint l, double r, double b) : tokens(t), last(l), rate(r), burst(b) {}
  };

  // Buckets are made per agent id and class; the full ones are dropped whenever the map has
  // doubled since the last sweep, so the map does not grow with every id ever seen.
  static constexpr size_t kMinSweepAt = 1024;
  void SweepFullLocked(TimePoint now);

  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Bucket>> buckets_;  // guarded by mu_
  size_t sweep_at_ = kMinSweepAt;                                      // guarded by mu_
};

// The exact reply to a request without the right key (54 bytes, no newline).
inline constexpr std::string_view kUnauthorizedBody =
    R"({"error":"unauthorized: invalid or missing X-API-Key"})";

// The Model Context Protocol endpoint. Its clients send the key as "Authorization: Bearer <key>"
// as well as X-API-Key, and it takes no token of its own: each tool call is one request to a
// REST route, limited there.
inline constexpr std::string_view kMcpPath = "/mcp";

// The key a request presents: X-API-Key, else (on kMcpPath only) an Authorization bearer token.
std::string PresentedKey(const Request& req);

// AgentSeen is told the X-Agent-ID of every request that passed the key check (the service
// records the activity of registered agents with it).
using AgentSeen = std::function<void(const std::string& agent_id)>;

// AuthGate is the API-key and rate-limit layer. "/health", "/metrics", "/" and the "/static/"
// subtree pass without key or limit; every other path needs X-API-Key equal to `api_key`
// (compared in constant time; an empty key refuses everything) and a token from the agent's
// bucket ("commit" for the two commit paths, "recall" for the rest). It needs the header only.
// `seen` (may be empty) gets the agent id of each request with the right key, before the rate
// limit, when the request names one.
Gate AuthGate(std::string api_key, RateLimiter& limiter, const Clock& clock,
              AgentSeen seen = nullptr);

// CorsGate is the CORS layer: the four Access-Control headers on every reply, and OPTIONS
// answered 204 with no body before any key check.
Gate CorsGate(std::string allowed_origin);

// AccessGate is the CORS layer in front of the key and rate-limit layer: what the server runs on
// each request's header before it reads the body.
Gate AccessGate(std::string allowed_origin, std::string api_key, RateLimiter& limiter,
                const Clock& clock, AgentSeen seen = nullptr);

// Gated runs `next` on the requests that `gate` lets through, on the same Response: a handler
// for callers that hold the whole request at once (in-process callers, tests).
Handler Gated(Gate gate, Handler next);

// Auth and Cors wrap a handler in one layer each.
Handler Auth(Handler next, std::string api_key, RateLimiter& limiter, const Clock& clock);
Handler Cors(Handler next, std::string allowed_origin);

}  // namespace tamri::http
