#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tamri::http {

// Case-insensitive ordering for header names.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, HeaderLess>;

// WebSocketConn is one accepted WebSocket connection, as handed to a route's upgrade callback.
// Send queues one text message (writes to one connection are serialised by the connection);
// it returns false once the connection is closed or its queue of unsent messages is full (the
// connection is then dropped). Implemented in src/http on Beast; domain code only sees this.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  virtual bool Send(std::string text) = 0;
  virtual void Close() = 0;
  virtual bool closed() const = 0;
  // Called for each text message received, and once when the connection ends.
  virtual void OnMessage(std::function<void(const std::string&)> cb) = 0;
  virtual void OnClose(std::function<void()> cb) = 0;
};
using WebSocketHandler = std::function<void(std::shared_ptr<WebSocketConn>)>;

class FileRegion;  // http/file_server.h

// Request is the handler's view of one HTTP request.
struct Request {
  std::string method;     // "GET", "POST", ...
  std::string path;       // decoded path, e.g. "/api/v1/memory/abc"
  std::string raw_path;   // path as sent (still percent-encoded), without the query
  std::string raw_query;  // text after '?', not decoded
  HeaderMap headers;  // of a header sent more than once, the first value
  std::string body;
  std::map<std::string, std::string> path_params;  // "{name}" segments of the matched pattern
  std::string remote_addr;
  bool websocket_upgrade = false;  // the request asks for a WebSocket upgrade

  // Header value or "" (case-insensitive name).
  std::string Header(std::string_view name) const;
  // First value of a query parameter, percent-decoded, or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // All query parameters, decoded (first value of each).
  std::map<std::string, std::string> QueryMap() const;
  std::string PathParam(std::string_view name) const;
};

// Response is what a handler fills in.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set by a handler of an upgrade request (and status left at 101), the server completes
  // the WebSocket handshake and hands the connection to this callback.
  WebSocketHandler websocket;
  // When set, the body is this region of an open file (Range and conditional requests already
  // decided by the file server), streamed from disk as the client reads; `body` is then unused.
  std::shared_ptr<const FileRegion> file;

  void SetHeader(std::string name, std::string value);  // replaces an existing value
  void AddHeader(std::string name, std::string value);
  std::string GetHeader(std::string_view name) const;
  void DelHeader(std::string_view name);
};

using Handler = std::function<void(const Request&, Response&)>;

// Gate looks at a request before its body is read (Request::body is still empty). It returns
// true to let the request go on to its handler, which then fills in the same Response, or false
// with `w` holding the whole reply; the body of a refused request is never read.
using Gate = std::function<bool(const Request&, Response&)>;

// The one JSON responder: Content-Type application/json, the value in the service's JSON form
// followed by a newline.
void RespondJSON(Response& w, int status, const Json& value);
void RespondJSON(Response& w, int status, const OJson& value);
// {"error": message}
void RespondError(Response& w, int status, std::string_view message);
// Plain-text reply: "text/plain; charset=utf-8", X-Content-Type-Options: nosniff, message + "\n".
void RespondText(Response& w, int status, std::string_view message);

}  // namespace tamri::http
