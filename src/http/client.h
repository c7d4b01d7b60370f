#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"

namespace tamri::http {

struct ClientResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "application/json"}
  std::string body;
  std::chrono::milliseconds timeout{30000};  // whole request, connect included
  bool follow_redirects = false;
};

// HttpClient sends outgoing requests with libcurl (models, webhooks, peers). Thread-safe: each
// call uses its own handle. Transport failures are errors ("<method> <url>: <curl message>");
// any HTTP status is a successful result.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  Result<ClientResponse> Do(const ClientRequest& req) const;
  // POST with Content-Type application/json and the extra headers.
  Result<ClientResponse> PostJSON(const std::string& url, const std::string& body,
                                  std::chrono::milliseconds timeout,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) const;
  Result<ClientResponse> Get(const std::string& url, std::chrono::milliseconds timeout) const;
};

}  // namespace tamri::http
