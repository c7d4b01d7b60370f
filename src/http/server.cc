#include "http/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "http/reply_body.h"
#include "http/url.h"

namespace tamri::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string DateHeader() {
  thread_local time_t cached_at = 0;
  thread_local std::string cached;
  time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_at = now;
  }
  return cached;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The connection cap itself stays below the descriptor limit, leaving a quarter of the
// descriptors to files, databases and outbound calls.
size_t CapBelowDescriptorLimit(size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  const size_t cap = std::max<size_t>(1, rl.rlim_cur / 4 * 3);
  if (wanted <= cap) return wanted;
  Logf("[http] connection cap lowered from {} to {} (descriptor limit {})", wanted, cap,
       static_cast<uint64_t>(rl.rlim_cur));
  return cap;
}

// Holds one place among the server's open connections until destroyed.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> live) : live_(std::move(live)) {
    ++*live_;
  }
  ~ConnectionSlot() { --*live_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<size_t>> live_;
};

// ---------------------------------------------------------------------------------------------
// WebSocket connections.

class WsConn : public WebSocketConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(beast::tcp_stream&& stream, size_t queue_limit, std::unique_ptr<ConnectionSlot> slot)
      : ws_(std::move(stream)), queue_limit_(queue_limit), slot_(std::move(slot)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  bool Send(std::string text) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= queue_limit_) {
      closed_ = true;
      Logf("[ws] write error: {} messages unsent, connection dropped", queue_.size());
      net::post(ws_.get_executor(), [self = shared_from_this()] {
        beast::error_code ec;
        beast::get_lowest_layer(self->ws_).socket().close(ec);
      });
      return false;
    }
    queue_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
    }
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
    });
  }

  bool closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void OnMessage(std::function<void(const std::string&)> cb) override {
    std::lock_guard lock(mu_);
    on_message_ = std::move(cb);
  }

  void OnClose(std::function<void()> cb) override {
    std::lock_guard lock(mu_);
    on_close_ = std::move(cb);
  }

  // Runs on the connection's strand.
  void StartReading() { Read(); }

 private:
  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Ended();
        return;
      }
      std::string msg = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      std::function<void(const std::string&)> cb;
      {
        std::lock_guard lock(self->mu_);
        cb = self->on_message_;
      }
      if (cb) {
        try {
          cb(msg);
        } catch (const std::exception& e) {
          Logf("[ws] message handler error: {}", e.what());
        }
      }
      self->Read();
    });
  }

  void WriteNext() {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || (closed_ && !ws_.is_open())) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    ws_.text(true);
    ws_.async_write(net::buffer(current_), [self = shared_from_this()](beast::error_code ec,
                                                                       size_t) {
      if (ec) {
        {
          std::lock_guard lock(self->mu_);
          self->writing_ = false;
          self->queue_.clear();
          if (!self->closed_) Logf("[ws] write error: {}", ec.message());
          self->closed_ = true;
        }
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      self->WriteNext();
    });
  }

  void Ended() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
      cb = std::move(on_close_);
      on_close_ = nullptr;
      on_message_ = nullptr;
    }
    if (cb) {
      try {
        cb();
      } catch (const std::exception& e) {
        Logf("[ws] close handler error: {}", e.what());
      }
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::string current_;  // the message being written (strand only)
  const size_t queue_limit_;
  const std::unique_ptr<ConnectionSlot> slot_;

  mutable std::mutex mu_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool writing_ = false;           // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::function<void(const std::string&)> on_message_;  // guarded by mu_
  std::function<void()> on_close_;                      // guarded by mu_
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server.

struct Server::Impl {
  class Session;

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(std::move(o)),
        ioc(opts.io_threads),
        acceptor(accept_strand),
        backoff(accept_strand),
        workers(static_cast<size_t>(opts.workers)),
        reserved(static_cast<size_t>(std::max(opts.reserved_workers, 1))) {}

  ~Impl() {
    work.reset();
    workers.stop();
    workers.join();
    reserved.stop();
    reserved.join();
    ioc.stop();
    for (auto& t : io_threads) {
      if (t.joinable()) t.join();
    }
    if (reserve_fd >= 0) ::close(reserve_fd);
  }

  void Accept();
  void AcceptFailed(beast::error_code ec);
  void StartSession(tcp::socket socket);
  void ShedPending();
  void RunIo();
  net::thread_pool& PoolFor(const std::string& path) {
    const auto& r = opts.reserved_paths;
    return std::find(r.begin(), r.end(), path) != r.end() ? reserved : workers;
  }
  void SessionBusy(bool busy) {
    std::lock_guard lock(mu);
    active += busy ? 1 : -1;
    if (active == 0) cv.notify_all();
  }

  // Declared first so they outlive the I/O context's pending handlers.
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // sessions reading or answering a request, guarded by mu
  std::map<uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
  uint64_t next_session = 0;                            // guarded by mu
  std::atomic<bool> shutting_down{false};
  // Open connections, WebSocket connections included; shared with the connections themselves,
  // which may outlive the server.
  std::shared_ptr<std::atomic<size_t>> live = std::make_shared<std::atomic<size_t>>(0);
  size_t connection_cap = 0;        // set by Listen
  int reserve_fd = -1;              // a spare descriptor, given up to shed connections
  bool out_of_descriptors = false;  // accept loop only

  Handler handler;
  ServerOptions opts;
  net::io_context ioc;
  // Keeps the I/O threads running while handlers work and no socket operation is pending.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  // The acceptor, its pause timer and the close at shutdown share one strand: with several I/O
  // threads, a close on one thread while an accept handler re-arms on another used the
  // acceptor's freed reactor state.
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  tcp::acceptor acceptor;
  net::steady_timer backoff;  // the accept loop's pause when out of descriptors
  std::vector<std::thread> io_threads;
  net::thread_pool workers;
  net::thread_pool reserved;  // for opts.reserved_paths
  int bound_port = 0;
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl* server, tcp::socket&& socket, uint64_t id, std::unique_ptr<ConnectionSlot> slot)
      : server_(server), stream_(std::move(socket)), id_(id), slot_(std::move(slot)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  ~Session() {
    SetActive(false);
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(id_);
  }

  // A new connection counts as busy until its first request is answered, so a stop that begins
  // while its first bytes are on the way still serves it.
  void Start() { WaitForRequest(); }

  // Shutdown: an idle connection closes now; a busy one closes after its response.
  void CloseIfIdle() {
    if (!active_) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    }
  }

  beast::tcp_stream& stream() { return stream_; }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // Wraps a completion handler of this connection: whatever it throws closes this connection
  // only, and is logged once with its cause.
  template <class F>
  auto Guard(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      try {
        f(std::forward<decltype(args)>(args)...);
      } catch (const std::exception& e) {
        self->Abort(e.what());
      } catch (...) {
        self->Abort("unknown exception");
      }
    };
  }

  void Abort(std::string_view cause) {
    if (!aborted_) {
      aborted_ = true;
      Logf("[http] connection from {} closed: {}", remote_, cause);
    }
    Close();
  }

  void SetActive(bool on) {
    if (active_ == on) return;
    active_ = on;
    server_->SessionBusy(on);
  }

  void WaitForRequest() {
    if (server_->shutting_down && served_any_) return Close();
    parser_.emplace();
    // The body limit applies once the gate has admitted the request (OnHeader), so that an
    // unauthorised caller learns nothing about it.
    parser_->body_limit(boost::none);
    parser_->header_limit(static_cast<uint32_t>(server_->opts.header_limit));
    if (buffer_.size() > 0) return ReadHeader();
    // Keep-alive wait: the idle limit applies until the first byte of the next request; a new
    // connection has the read limit for its first request.
    stream_.expires_after(served_any_ ? server_->opts.idle_timeout : server_->opts.read_timeout);
    stream_.async_read_some(buffer_.prepare(8192), Guard([this](beast::error_code ec, size_t n) {
                              if (ec) return Close();
                              buffer_.commit(n);
                              ReadHeader();
                            }));
  }

  void ReadHeader() {
    SetActive(true);
    stream_.expires_after(server_->opts.read_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        Guard([this](beast::error_code ec, size_t n) { OnHeader(ec, n); }));
  }

  // The header is in: refuse what cannot be served, run the gate, and only then read the body.
  void OnHeader(beast::error_code ec, size_t header_bytes) {
    if (ec == bhttp::error::header_limit || (!ec && header_bytes > server_->opts.header_limit)) {
      return RequestLineTooLong() ? SendError(414, "414 URI Too Long")
                                  : SendError(431, "431 Request Header Fields Too Large");
    }
    if (ec) return ReadFailed(ec);
    const auto& msg = parser_->get();
    // Only chunked, as the last coding, says where a body ends; with any other transfer coding
    // the server cannot know where the next request starts, so the connection ends here.
    if (msg.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) {
      return SendError(400, "400 Bad Request");
    }
    auto req = std::make_shared<Request>();
    if (!ReadHead(msg, *req)) return SendError(400, "400 Bad Request");
    header_at_ = std::chrono::steady_clock::now();
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    auto res = std::make_shared<Response>();
    if (!Admit(*req, *res)) return Respond(req, res);
    if (auto len = parser_->content_length(); len && *len > server_->opts.body_limit) {
      return ReadFailed(bhttp::error::body_limit);
    }
    parser_->body_limit(server_->opts.body_limit);
    if (beast::iequals(msg[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       msg.version());
      bhttp::async_write(stream_, *cont,
                         Guard([this, cont, req, res](beast::error_code ec, size_t) {
                           if (ec) return Close();
                           ReadBody(req, res);
                         }));
      return;
    }
    ReadBody(req, res);
  }

  // The request line is what overflowed: it was parsed and is too long itself, or it does not
  // end within the limit.
  bool RequestLineTooLong() const {
    const auto& msg = parser_->get();
    const size_t limit = server_->opts.header_limit;
    if (!msg.target().empty()) {
      return msg.method_string().size() + msg.target().size() + sizeof " HTTP/1.1\r\n" > limit;
    }
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const size_t eol = data.find('\n');
    return eol == std::string_view::npos || eol >= limit;
  }

  // The handler's view of a request header; false for a target that is no path.
  bool ReadHead(const Parser::value_type& msg, Request& req) const {
    req.method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t scheme = target.find("://") + 3;
      size_t slash = target.find('/', scheme);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    auto decoded = PercentDecode(req.raw_path);
    if (!decoded || req.raw_path.empty() || (req.raw_path[0] != '/' && req.raw_path != "*")) {
      return false;
    }
    req.path = std::move(*decoded);
    // Of a header sent more than once the first value counts: a second X-API-Key or X-Agent-ID
    // changes nothing.
    for (const auto& f : msg) {
      req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    }
    req.remote_addr = remote_;
    req.websocket_upgrade = websocket::is_upgrade(msg);
    return true;
  }

  // Runs the gate on the header; false when it answered the request itself.
  bool Admit(const Request& req, Response& res) {
    if (!server_->opts.gate) return true;
    try {
      return server_->opts.gate(req, res);
    } catch (const std::exception& e) {
      Logf("[http] handler error serving {} {}: {}", req.method, req.path, e.what());
    } catch (...) {
      Logf("[http] handler error serving {} {}: unknown exception", req.method, req.path);
    }
    Fail(res);
    return false;
  }

  void ReadBody(std::shared_ptr<Request> req, std::shared_ptr<Response> res) {
    bhttp::async_read(stream_, buffer_, *parser_,
                      Guard([this, req, res](beast::error_code ec, size_t) {
                        if (ec) return ReadFailed(ec);
                        req->body = std::move(parser_->get().body());
                        Dispatch(req, res);
                      }));
  }

  void ReadFailed(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == net::error::eof) {
      return Close();
    }
    if (ec == bhttp::error::body_limit) {
      return SendError(413, R"({"error":"request body too large"})" "\n", "application/json");
    }
    SendError(400, "400 Bad Request");
  }

  // A reply to a request that could not be read; the connection closes after it.
  void SendError(int status, std::string body,
                 const char* ctype = "text/plain; charset=utf-8") {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, ctype);
    res->set(bhttp::field::connection, "close");
    res->set(bhttp::field::date, DateHeader());
    res->body() = std::move(body);
    res->prepare_payload();
    res->keep_alive(false);
    stream_.expires_after(server_->opts.write_timeout);
    bhttp::async_write(stream_, *res, Guard([this, res](beast::error_code ec, size_t) {
                         if (ec) return Close();
                         LingerClose();
                       }));
  }

  void Dispatch(std::shared_ptr<Request> req, std::shared_ptr<Response> res) {
    stream_.expires_never();
    net::post(server_->PoolFor(req->path), [self = shared_from_this(), req, res] {
      try {
        self->server_->handler(*req, *res);
      } catch (const std::exception& e) {
        Logf("[http] handler error serving {} {}: {}", req->method, req->path, e.what());
        self->Fail(*res);
      } catch (...) {
        Logf("[http] handler error serving {} {}: unknown exception", req->method, req->path);
        self->Fail(*res);
      }
      net::post(self->stream_.get_executor(), self->Guard([self, req, res] {
        self->Respond(req, res);
      }));
    });
  }

  // Replaces a half-built reply after a handler failure, keeping the CORS headers.
  static void Fail(Response& res) {
    Response fresh;
    KeepAccessControl(res, fresh);
    RespondError(fresh, 500, "internal server error");
    res = std::move(fresh);
  }

  static void KeepAccessControl(const Response& from, Response& to) {
    for (const auto& [k, v] : from.headers) {
      if (beast::iequals(std::string_view(k).substr(0, std::min<size_t>(k.size(), 15)),
                         "access-control-")) {
        to.headers.emplace_back(k, v);
      }
    }
  }

  void Respond(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res) {
    if (server_->opts.observe) {
      server_->opts.observe(*req, *res, std::chrono::steady_clock::now() - header_at_);
    }
    if (res->websocket && req->websocket_upgrade && (res->status == 101 || res->status == 200)) {
      return Upgrade(res->websocket);
    }
    if (res->status >= 300 && res->status < 400 &&
        res->GetHeader("Location").size() > server_->opts.header_limit) {
      Response too_long;
      KeepAccessControl(*res, too_long);
      RespondText(too_long, 414, "414 URI Too Long");
      *res = std::move(too_long);
    }
    auto out = std::make_shared<bhttp::response<ReplyBody>>();
    out->version(version_);
    out->result(static_cast<unsigned>(res->status));
    bool has_ctype = false, has_date = false;
    for (const auto& [k, v] : res->headers) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
          beast::iequals(k, "Connection")) {
        continue;
      }
      if (beast::iequals(k, "Content-Type")) has_ctype = true;
      if (beast::iequals(k, "Date")) has_date = true;
      out->insert(k, v);
    }
    if (!has_date) out->set(bhttp::field::date, DateHeader());
    const int status = res->status;
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (bodiless) {
      res->body.clear();
    } else {
      out->body() = {std::move(res->body), std::move(res->file)};
      const uint64_t length = ReplyBody::size(out->body());
      if (!has_ctype && length > 0) {
        out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      out->set(bhttp::field::content_length, std::to_string(length));
      if (req->method == "HEAD") out->body() = {};
    }
    // A request refused by the gate may leave its body unread: the connection cannot be reused.
    const bool body_unread = !parser_->is_done();
    const bool keep = keep_alive_ && !server_->shutting_down && !body_unread;
    out->keep_alive(keep);
    stream_.expires_after(server_->opts.write_timeout);
    bhttp::async_write(stream_, *out, Guard([this, out, keep](beast::error_code ec, size_t) {
                         if (ec) return Close();
                         Sent(keep);
                       }));
  }

  // A reply went out: wait for the next request, or end the connection.
  void Sent(bool keep) {
    served_any_ = true;
    SetActive(false);
    if (!keep) return LingerClose();
    WaitForRequest();
  }

  void Upgrade(WebSocketHandler on_open) {
    auto req = parser_->release();
    stream_.expires_never();
    auto conn = std::make_shared<WsConn>(std::move(stream_), server_->opts.websocket_queue_limit,
                                         std::move(slot_));
    conn->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    conn->ws().set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
      r.set(bhttp::field::server, "tamrid");
    }));
    SetActive(false);
    Impl* server = server_;
    conn->ws().async_accept(req, [conn, on_open = std::move(on_open), server](beast::error_code ec) {
      if (ec) return;
      net::post(server->workers, [conn, on_open, server] {
        try {
          on_open(conn);
        } catch (const std::exception& e) {
          Logf("[ws] connection handler error: {}", e.what());
        }
        net::post(conn->ws().get_executor(), [conn] { conn->StartReading(); });
      });
    });
  }

  // Ends a connection after its last reply. Whatever the client still sends (a body that was
  // never read) is read and dropped for a moment after the write side is closed, so that the
  // client's kernel does not meet unread data with a reset before the client has read the reply.
  void LingerClose() {
    SetActive(false);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    Drain(0);
  }

  void Drain(size_t drained) {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16384),
                            Guard([this, drained](beast::error_code ec, size_t n) {
                              if (ec || drained + n > kLingerBytes) return Close();
                              Drain(drained + n);
                            }));
  }

  void Close() {
    SetActive(false);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  static constexpr size_t kLingerBytes = 1u << 20;

  Impl* server_;
  beast::tcp_stream stream_;
  uint64_t id_;
  std::unique_ptr<ConnectionSlot> slot_;  // handed to the WebSocket connection on upgrade
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  bool active_ = true;       // counted in server_->active from the accept on (strand only)
  bool served_any_ = false;  // a response went out on this connection (strand only)
  bool aborted_ = false;     // an exception ended the connection (strand only)
  // When the header of the request in hand was read (strand only; one request at a time).
  std::chrono::steady_clock::time_point header_at_;
};

namespace {

// The reply to a connection the server cannot take: past the connection cap, or out of
// descriptors. Sent without waiting; the connection is closed right after.
void Refuse(int fd) {
  static const std::string kBusy = [] {
    const std::string body = "503 Service Unavailable: too many connections\n";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  [[maybe_unused]] ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool OutOfResources(beast::error_code ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) return AcceptFailed(ec);
    out_of_descriptors = false;
    try {
      StartSession(std::move(socket));
    } catch (const std::exception& e) {
      Logf("[http] accept: {}", e.what());
    }
    Accept();
  });
}

void Server::Impl::StartSession(tcp::socket socket) {
  if (live->load() >= connection_cap) {
    Refuse(socket.native_handle());
    beast::error_code ec;
    socket.close(ec);
    return;
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu);
    uint64_t id = ++next_session;
    s = std::make_shared<Session>(this, std::move(socket), id,
                                  std::make_unique<ConnectionSlot>(live));
    sessions[id] = s;
    ++active;  // the new session starts busy
  }
  net::post(s->stream().get_executor(), [s] { s->Start(); });
}

void Server::Impl::AcceptFailed(beast::error_code ec) {
  // A connection that went away before it was taken, and the like: go on at once.
  if (!OutOfResources(ec)) return Accept();
  // Out of descriptors the pending connection stays queued and accept fails again at once:
  // shed what waits, pause, then try again.
  if (!out_of_descriptors) {
    out_of_descriptors = true;
    Logf("[http] accept: {}; refusing new connections until descriptors free up", ec.message());
  }
  ShedPending();
  backoff.expires_after(std::chrono::milliseconds(100));
  backoff.async_wait([this](beast::error_code e) {
    if (!e && acceptor.is_open()) Accept();
  });
}

void Server::Impl::ShedPending() {
  // The spare descriptor makes room to take each waiting connection and close it at once.
  if (reserve_fd >= 0) ::close(reserve_fd);
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    Refuse(fd);
    ::close(fd);
  }
  reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Server::Impl::RunIo() {
  // Completion handlers guard themselves; this catches whatever still escapes one, so that it
  // never ends the thread or the process.
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      Logf("[http] i/o error: {}", e.what());
    } catch (...) {
      Logf("[http] i/o error: unknown exception");
    }
  }
}

Server::Server(Handler root, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(root), options)) {}

Server::~Server() = default;

Status Server::Listen(const std::string& host, const std::string& port) {
  const std::string where = "listen tcp " + host + ":" + port;
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return Status::Error(where + ": invalid address");
  int p = 0;
  try {
    size_t used = 0;
    p = std::stoi(port, &used);
    if (used != port.size() || p < 0 || p > 65535) throw std::out_of_range(port);
  } catch (const std::exception&) {
    return Status::Error(where + ": unknown port");
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(p));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return Status::Error(where + ": socket: " + LowerFirst(ec.message()));
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return Status::Error(where + ": bind: " + LowerFirst(ec.message()));
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Status::Error(where + ": listen: " + LowerFirst(ec.message()));
  // Accepting also happens outside Asio when connections are shed, and must never block.
  a.native_non_blocking(true, ec);
  impl_->bound_port = a.local_endpoint().port();
  if (impl_->reserve_fd < 0) impl_->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  impl_->connection_cap = CapBelowDescriptorLimit(impl_->opts.max_connections);
  return Status::OK();
}

int Server::port() const { return impl_->bound_port; }

Status Server::Serve() {
  if (!impl_->acceptor.is_open()) return Status::Error("serve: not listening");
  impl_->Accept();
  for (int i = 1; i < impl_->opts.io_threads; ++i) {
    impl_->io_threads.emplace_back([this] { impl_->RunIo(); });
  }
  impl_->RunIo();
  for (auto& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
  return Status::OK();
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  Impl* impl = impl_.get();
  if (impl->shutting_down.exchange(true)) return Status::OK();
  net::post(impl->accept_strand, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->backoff.cancel();
    std::vector<std::shared_ptr<Impl::Session>> live;
    {
      std::lock_guard lock(impl->mu);
      for (auto& [id, w] : impl->sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) {
      net::post(s->stream().get_executor(), [s] { s->CloseIfIdle(); });
    }
  });
  Status result;
  {
    std::unique_lock lock(impl->mu);
    if (!impl->cv.wait_for(lock, grace, [impl] { return impl->active == 0; })) {
      result = Status::Error("context deadline exceeded");
    }
  }
  impl->work.reset();
  impl->ioc.stop();
  return result;
}

}  // namespace tamri::http
