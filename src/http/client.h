#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"

namespace tamri::http {

struct ClientResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The reply body went past the request's max_body_bytes and was cut there (truncate_body).
  bool truncated = false;
};

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>>
      headers;  // e.g. {"Content-Type", "application/json"}
  std::string body;
  // Whole request, connect and reply body included; always applied (a value of zero or less
  // means the default).
  std::chrono::milliseconds timeout{kDefaultTimeout};
  // Connecting alone (TCP and TLS); zero or less means the default. The whole-request limit
  // still applies when it is shorter.
  std::chrono::milliseconds connect_timeout{kDefaultConnectTimeout};
  // Reading stops at this many reply body bytes: the call then fails, or with truncate_body
  // returns the status, the headers and the bytes read so far. With 0 and truncate_body the body
  // is never read: the connection closes as soon as the status and headers are in.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  bool truncate_body = false;
  bool follow_redirects = false;

  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
  static constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;
};

// Told how long each call took, failed calls included.
using CallObserver = std::function<void(std::chrono::steady_clock::duration elapsed)>;

// HttpClient sends outgoing requests with libcurl (models, webhooks, peers). Thread-safe: each
// call uses its own handle. Every call is bounded in time (connect and whole request) and in
// the reply bytes it keeps. Transport failures, time limits and an over-long reply body are
// errors ("<method> <url>: <cause>"); any HTTP status is a successful result.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  Result<ClientResponse> Do(const ClientRequest& req) const;
  // POST with Content-Type application/json and the extra headers.
  Result<ClientResponse> PostJSON(
      const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
      std::vector<std::pair<std::string, std::string>> headers = {}) const;
  Result<ClientResponse> Get(const std::string& url, std::chrono::milliseconds timeout) const;

  // Set during assembly, before the client is shared.
  void SetObserver(CallObserver observer) { observer_ = std::move(observer); }

 private:
  CallObserver observer_;  // may be empty
};

}  // namespace tamri::http
