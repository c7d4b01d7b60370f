#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "http/types.h"

namespace tamri::http {

struct ServerOptions {
  // Whole request (header and body) must arrive within this time once its first byte came.
  std::chrono::milliseconds read_timeout{30000};
  // Writing one response must finish within this time.
  std::chrono::milliseconds write_timeout{60000};
  // A keep-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // Larger request bodies are answered 413.
  size_t body_limit = 64u << 20;
  // The request line and the header fields together. A request line longer than this is answered
  // 414, a longer header 431; a redirect whose Location would be longer is answered 414.
  size_t header_limit = 16u << 10;
  int io_threads = 2;
  // Handlers block (SQLite, model calls), so they run on their own pool.
  int workers = 64;
  // Requests for these exact (decoded) paths run on a small pool of their own, so they are
  // answered while every worker waits on a stalled peer.
  std::vector<std::string> reserved_paths;
  int reserved_workers = 2;
  // Connections open at once, WebSocket connections included; never more than three quarters of
  // the process's descriptor limit. A connection past the cap is answered 503 and closed.
  size_t max_connections = 512;
  // Runs on each request's header before its body is read; empty lets every request through.
  Gate gate;
  // A WebSocket connection drops when this many messages wait unsent.
  size_t websocket_queue_limit = 256;
  // Told of each reply to a request whose header was read (refused by the gate or answered by
  // the handler), with the time from the end of its header to the reply being ready. Runs on
  // the thread that sends the reply, so it must be quick and must not throw.
  std::function<void(const Request&, const Response&, std::chrono::steady_clock::duration)> observe;
};

// Server is an HTTP/1.1 server: a few I/O threads own the connections and run the gate on each
// request's header; an admitted request's body is read and the handler runs on a worker thread,
// and a handler may upgrade the connection to a WebSocket (Response::websocket). Malformed
// requests get 400 (a Transfer-Encoding other than chunked last included), oversized bodies 413,
// oversized headers 431 or 414, and a handler that throws gets 500 {"error": "internal server
// error"} (logged). Anything thrown while serving a connection closes that connection only and is
// logged once. Out of descriptors, the server sheds new connections and backs off (logged once).
class Server {
 public:
  explicit Server(Handler root, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds and listens on host:port ("0.0.0.0", "7821"; port "0" picks a free port).
  // Errors read like "listen tcp 0.0.0.0:7821: bind: address already in use".
  Status Listen(const std::string& host, const std::string& port);
  // The bound port after Listen.
  int port() const;
  // Serve accepts and serves connections until Shutdown; it returns when the server has stopped.
  Status Serve();
  // Shutdown stops accepting, closes idle connections and waits for requests in flight, at
  // most `grace`; then Serve returns. The error "context deadline exceeded" means requests were
  // still running when the time ran out. Safe to call from any thread, once.
  Status Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamri::http
