#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace tamri::http {
namespace {

using namespace std::chrono_literals;

// Peer is a loopback listener that accepts connections, reads each request's head and then
// either holds the connection open without a word, or answers 200 with a body of `body_bytes`
// bytes (announced in Content-Length and streamed in chunks while the client reads).
class Peer {
 public:
  static constexpr size_t kHold = static_cast<size_t>(-1);

  explicit Peer(size_t body_bytes) : body_bytes_(body_bytes) {
    fd_ = tamri::testing::ListenLoopback(16, port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (body_bytes_ == kHold) {
        held_.push_back(c);  // never answered, closed at the end of the test
        continue;
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_bytes_) +
                          "\r\nConnection: close\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::string chunk(64 << 10, 'x');
      for (size_t left = body_bytes_; left > 0 && !stop_;) {
        ssize_t n = ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client closed the connection
        left -= static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  const size_t body_bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // touched by the peer thread only, until join
  std::thread thread_;
};

TEST(HttpClient, APeerThatNeverAnswersEndsTheCallAtItsLimit) {
  Peer silent(Peer::kHold);
  HttpClient client;
  auto start = std::chrono::steady_clock::now();
  auto r = client.PostJSON(silent.url(), "{}", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with("POST " + silent.url() + ": ")) << r.message();
  EXPECT_NE(r.message().find("timed out"), std::string::npos) << r.message();
  EXPECT_LT(took, 10s);  // the limit ended it, not the peer
}

TEST(HttpClient, ReplyBodiesStopAtTheirCap) {
  constexpr size_t kCap = 1 << 20;
  struct Case {
    std::string name;
    size_t body;
    size_t cap;
    bool truncate;
    bool ok;
    size_t kept;
  };
  for (const Case& c : std::vector<Case>{
           {"under the cap", kCap / 2, kCap, false, true, kCap / 2},
           {"at the cap", kCap, kCap, false, true, kCap},
           {"over the cap fails", 4 * kCap, kCap, false, false, 0},
           {"over the cap, truncated", 4 * kCap, kCap, true, true, kCap},
           {"never read", 4 * kCap, 0, true, true, 0},
       }) {
    SCOPED_TRACE(c.name);
    Peer peer(c.body);
    ClientRequest req;
    req.method = "GET";
    req.url = peer.url();
    req.max_body_bytes = c.cap;
    req.truncate_body = c.truncate;
    auto r = HttpClient().Do(req);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.message());
    if (!c.ok) {
      EXPECT_EQ(r.message(), "GET " + peer.url() + ": reply body over 1048576 bytes");
      continue;
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.kept);
    EXPECT_EQ(r->truncated, c.body > c.cap);
  }
}

}  // namespace
}  // namespace tamri::http
