/*
 * Accepts connections on a background thread, reads a request up to its Content-Length, records it
 * and sends the reply function's text as JSON with status 200. The constructor starts the thread,
 * and the destructor stops the loop and joins it. The recorded requests are shared with the test's
 * thread under mu_, while the reply function runs on the server's thread without that lock.
 */
#pragma once

// A small loopback HTTP/1.1 server for tests: it answers every request with the reply function's
// body and keeps the requests it received. One connection at a time, "Connection: close".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamri::distill::testing {

struct ReceivedRequest {
  std::string head;  // request line and headers
  std::string body;
};

class CannedHttpServer {
 public:
  using ReplyFn = std::function<std::string(const ReceivedRequest&)>;

  explicit CannedHttpServer(ReplyFn reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started last, when the members the loop uses are constructed, even those declared after
    // thread_.
    thread_ = std::thread([this] { Loop(); });
  }
  ~CannedHttpServer() {
    stop_ = true;
    // Joined before the socket is closed, so the loop never polls a closed descriptor. When idle
    // it notices stop_ within about 20 ms.
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path = "/v1/chat/completions") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t want = 0;
    for (int i = 0; i < 100000; ++i) {
      pollfd p{c, POLLIN, 0};
      // A client that stays silent for two seconds is dropped, and its request is neither recorded
      // nor answered.
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        // Searches all the data so far, since the blank line can be split between two reads.
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string head = data.substr(0, header_end);
          std::string lower = head;
          // Header names are case-insensitive. Lowering keeps the length, so an offset found in
          // `lower` also fits `head`.
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          size_t cl = lower.find("content-length:");
          want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
    }
    ReceivedRequest req{data.substr(0, header_end), data.substr(header_end + 4, want)};
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply is made, so a client that has its answer finds the request in
      // requests().
      requests_.push_back(req);
    }
    std::string body = reply_(req);
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t off = 0;
    while (off < resp.size()) {
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
      // could end the test process.
      ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  ReplyFn reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
};

// The body of a chat-completions reply whose first choice's message is `message`.
inline std::string ChatReply(const std::string& message_json) {
  // The message goes in as it stands, so it must already be valid JSON.
  return R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":)" +
         message_json + R"(,"finish_reason":"stop"}]})";
}

}  // namespace tamri::distill::testing
