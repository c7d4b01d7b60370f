#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.h"
#include "http/router.h"
#include "http/types.h"

namespace tamri::api {

// The protocol revisions the endpoint speaks, newest first.
inline constexpr const char* kMcpVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

struct McpDeps {
  // The service's own routes behind its access layer (API key, rate limit): every tool call is
  // one request to the REST route that does the same, so it is checked, limited and answered
  // exactly as that route would be.
  http::Handler call;
  // The CORS setting: a request with an Origin header must come from it ("*" allows any).
  std::string allowed_origin;
  // Sessions kept at once; past it the least recently used one ends.
  size_t max_sessions = 1024;
};

// McpAPI is the Model Context Protocol endpoint over the Streamable HTTP transport: JSON-RPC 2.0
// requests in POST bodies answered with JSON, sessions named by the Mcp-Session-Id header,
// DELETE to end a session. Tools commit, recall, give feedback on, correct and deprecate
// memories, navigate and search the graph and list conflicts; resources are a memory's version
// history (memory://{id}) and the store statistics. Thread-safe.
class McpAPI {
 public:
  explicit McpAPI(McpDeps deps);

  void Serve(const http::Request& r, http::Response& w);

 private:
  struct Session {
    std::string version;
    std::list<std::string>::iterator lru;  // position in lru_
  };
  // What a request to the REST routes answered.
  struct Reply {
    int status = 0;
    std::string body;
  };

  void Post(const http::Request& r, http::Response& w);
  void Delete(const http::Request& r, http::Response& w);
  // The reply to one JSON-RPC request of a session speaking `version`.
  Json Dispatch(const http::Request& r, const std::string& method, const Json& params,
                const std::string& version, const Json& id);
  Json Initialize(const Json& params, std::string& session_id);
  Json CallTool(const http::Request& r, const Json& params, const std::string& version,
                const Json& id);
  Json ReadResource(const http::Request& r, const Json& params, const Json& id);
  Reply CallRoute(const http::Request& r, const std::string& method, const std::string& path,
                  const Json& body);

  // The session's protocol version, or nullopt when the id names no live session.
  std::optional<std::string> TouchSession(const std::string& id);
  std::string NewSession(const std::string& version);
  bool EndSession(const std::string& id);

  McpDeps deps_;
  const Json tools_;  // tools/list entries, output schemas included

  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;  // guarded by mu_
  std::list<std::string> lru_;                         // guarded by mu_; front = most recent
};

// Registers "/mcp".
void RegisterMcpRoutes(http::Router& router, McpAPI& api);

}  // namespace tamri::api
