/*
 * Runs the event bus against real loopback sockets. Receiver plays the subscriber in several
 * behaviours, from a plain status to silence or an endless-looking reply, and records what
 * arrives. The fixture supplies the task runner, a manual clock and a log sink that collects lines
 * for the assertions. A typical test subscribes receivers, publishes, waits for the runner to go
 * idle, and then compares bodies, connection counts and log lines. Two tests also wait on the
 * receiver itself, for states that the runner going idle does not show.
 */
#include "governance/eventbus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/time.h"

namespace tamri::governance {
namespace {

// Receiver is a minimal HTTP/1.1 listener on 127.0.0.1 that records each request body and
// answers with a fixed status, a redirect, not at all, or a 200 whose body of kStreamBytes it
// streams for as long as the client reads.
class Receiver {
 public:
  enum class Mode { kStatus, kRedirect, kSilent, kStream };
  static constexpr size_t kStreamBytes = size_t{128} << 20;

  // The status is used only in kStatus mode and the location only in kRedirect mode, which answers
  // 302 whatever status is passed.
  explicit Receiver(Mode mode = Mode::kStatus, int status = 200, std::string location = "")
      : mode_(mode), status_(status), location_(std::move(location)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so tests do not collide; getsockname below reads
    // back the number that url() needs.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and the port is known. Members declared after the
    // thread are initialised by then too, because this is the constructor body.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Receiver() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // Wakes connections held open in kSilent mode; without it their threads would never end and
    // the joins below would hang.
    cv_.notify_all();
    // The acceptor is joined first because it appends to workers_; only afterwards is the list
    // stable enough to walk.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  int connections() const { return connections_.load(); }
  // Connections answered and closed.
  int served() const { return served_.load(); }
  // Reply body bytes handed to the kernel (kStream).
  size_t streamed() const { return streamed_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the loop takes to notice stop_ when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      // Each connection gets its own thread, so one that is held silent does not keep later ones
      // from being accepted.
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t header_end = std::string::npos, need = 0;
    while (true) {
      // The request is complete once the headers, the 4 bytes of the blank line and the announced
      // body are in. With headers ending at 100 and a length of 50, that is 154 bytes.
      if (header_end != std::string::npos && in.size() >= header_end + 4 + need) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A client that closes early ends the read; whatever body has arrived by then is still
      // recorded if the headers were complete.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos &&
          (header_end = in.find("\r\n\r\n")) != std::string::npos) {
        auto pos = in.find("Content-Length: ");
        // The search text "Content-Length: " is 16 characters long, so the number starts at pos +
        // 16. A match past the headers belongs to the body and is ignored.
        if (pos != std::string::npos && pos < header_end) need = std::stoul(in.substr(pos + 16));
      }
    }
    if (header_end != std::string::npos) {
      std::lock_guard lock(mu_);
      // Recorded before any reply is sent, so when the bus has seen a status, bodies() already
      // includes that request.
      bodies_.push_back(in.substr(header_end + 4));
    }
    std::string reply;
    if (mode_ == Mode::kStream) {
      Stream(c);
    } else if (mode_ == Mode::kSilent) {
      std::unique_lock lock(mu_);
      // Holds the connection open without a reply until the receiver is destroyed.
      cv_.wait(lock, [this] { return stop_; });
    } else if (mode_ == Mode::kRedirect) {
      reply = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      reply = "HTTP/1.1 " + std::to_string(status_) +
              " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // The client may already have closed the connection; MSG_NOSIGNAL turns that into an error
    // return where SIGPIPE would end the test process. The reply is empty for kStream and kSilent.
    if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
    // Counted after the close, so a test that sees the count knows the exchange is over and
    // streamed() no longer grows for it.
    ++served_;
  }

  void Stream(int c) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kStreamBytes) +
                       "\r\nConnection: close\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    std::string chunk(64 << 10, 'x');
    // Sends 64 KiB at a time, 2048 full chunks for the whole body. A send may take less than a
    // chunk, so the bytes really accepted are added up.
    while (streamed_ < kStreamBytes) {
      ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client has gone
      streamed_ += static_cast<size_t>(n);
    }
  }

  Mode mode_;
  int status_;
  std::string location_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only until join
  std::atomic<int> connections_{0};
  std::atomic<int> served_{0};
  std::atomic<size_t> streamed_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                // guarded by mu_
  std::vector<std::string> bodies_;  // guarded by mu_
};

// Polls `cond` until it holds or 20 s pass.
template <typename Cond>
bool Eventually(Cond cond) {
  // Uses real time, since the sockets and threads do not follow the fixture's ManualClock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Delivery workers log from their own threads while the test reads, so the lines need a lock. They
// live outside the fixture and are cleared in SetUp to keep tests apart.
std::mutex log_mu;
std::vector<std::string> log_lines;

class EventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(log_mu);
      log_lines.clear();
    }
    SetLogSinkForTest([](std::string_view line) {
      std::lock_guard lock(log_mu);
      log_lines.emplace_back(line);
    });
  }
  void TearDown() override {
    // The runner stops before the sink is removed, so its tasks have no chance to log through a
    // sink being taken away.
    runner_.Stop();
    SetLogSinkForTest(nullptr);
  }
  std::vector<std::string> Logs(std::string_view containing) {
    std::lock_guard lock(log_mu);
    std::vector<std::string> out;
    for (const auto& l : log_lines) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Delivery workers hold a pointer to the bus, which is a local of the test and is destroyed
  // before TearDown. A test that publishes to a remote URL therefore has to drain before it
  // returns.
  void Drain() { ASSERT_TRUE(runner_.WaitIdle(std::chrono::seconds(20))); }

  TaskRunner runner_;
  ManualClock clock_;
};

TEST_F(EventBusTest, DeliversOneDocumentPerSubscription) {
  Receiver a, b, other;
  NetworkEventBus bus(runner_, clock_);
  ASSERT_TRUE(bus.Subscribe("memory.committed", a.url()).ok());
  ASSERT_TRUE(bus.Subscribe("memory.committed", b.url()).ok());
  ASSERT_TRUE(bus.Subscribe("memory.committed", b.url()).ok());  // twice: gets each event twice
  ASSERT_TRUE(bus.Subscribe("gap.filled", other.url()).ok());
  EXPECT_EQ(Logs("[eventbus] subscribed memory.committed <- " + a.url()).size(), 1u);

  bus.Publish("memory.committed",
              Json{{"agent_id", "hermes"}, {"namespace", "hermes-main"}, {"memory_id", ""}});
  Drain();

  ASSERT_EQ(a.bodies().size(), 1u);
  EXPECT_EQ(b.bodies().size(), 2u);
  EXPECT_TRUE(other.bodies().empty());
  Json doc = Json::parse(a.bodies()[0]);
  EXPECT_EQ(doc["type"], "memory.committed");
  EXPECT_EQ(doc["payload"]["namespace"], "hermes-main");
  EXPECT_EQ(doc["timestamp"], FormatRFC3339(clock_.Now()));
  // Keys in the order payload, timestamp, type.
  EXPECT_LT(a.bodies()[0].find("\"payload\""), a.bodies()[0].find("\"timestamp\""));
  EXPECT_LT(a.bodies()[0].find("\"timestamp\""), a.bodies()[0].find("\"type\""));
  EXPECT_TRUE(Logs("fire").empty());

  // A type nobody subscribed to sends nothing and logs nothing.
  bus.Publish("nobody.listens", Json::object());
  Drain();
  // The total is still 1 + 2 + 0 from the first event.
  EXPECT_EQ(a.bodies().size() + b.bodies().size() + other.bodies().size(), 3u);
}

TEST_F(EventBusTest, FailuresAreLoggedOnceAndNeverRetried) {
  Receiver failing(Receiver::Mode::kStatus, 500);
  Receiver silent(Receiver::Mode::kSilent);
  Receiver target;
  Receiver redirecting(Receiver::Mode::kRedirect, 302, target.url());
  // The short limit makes the silent receiver time out after 300 ms; the default would take 5 s.
  NetworkEventBus bus(runner_, clock_, {.timeout = std::chrono::milliseconds(300)});
  for (auto* r : {&failing, &silent, &redirecting}) {
    ASSERT_TRUE(bus.Subscribe("gap.filled", r->url()).ok());
  }
  // Nothing listens on this one: the connection is refused.
  Receiver* gone = new Receiver();
  std::string refused = gone->url();
  // Creating and destroying a receiver yields a port that was just free, with no listener on it.
  delete gone;
  ASSERT_TRUE(bus.Subscribe("gap.filled", refused).ok());

  bus.Publish("gap.filled", Json{{"topic", "gpu"}, {"count", 1}});
  Drain();

  EXPECT_EQ(Logs("[eventbus] fire " + failing.url() + " -> status 500").size(), 1u);
  EXPECT_EQ(failing.connections(), 1);
  // A delivery without any response logs the start of the document, while an answered one logs its
  // status; the prefix tells the two apart.
  auto timeouts = Logs("[eventbus] fire " + silent.url() + " -> {\"payload\"");
  ASSERT_EQ(timeouts.size(), 1u);
  // A single connection after the timeout shows that the event was not sent again.
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_EQ(Logs("[eventbus] fire " + refused + " -> ").size(), 1u);
  // The redirect is not followed, and a 3xx status is not logged.
  EXPECT_EQ(redirecting.connections(), 1);
  EXPECT_EQ(target.connections(), 0);
  EXPECT_TRUE(Logs("[eventbus] fire " + redirecting.url()).empty());
}

TEST_F(EventBusTest, SelfHandlesCacheInvalidationInProcess) {
  std::vector<std::string> dropped;
  NetworkEventBus bus(runner_, clock_);
  bus.SetInvalidator([&dropped](const std::string& ns) { dropped.push_back(ns); });
  ASSERT_TRUE(bus.Subscribe("cache.invalidate", NetworkEventBus::kSelf).ok());
  ASSERT_TRUE(bus.Subscribe("memory.committed", NetworkEventBus::kSelf).ok());
  Receiver peer;
  ASSERT_TRUE(bus.Subscribe("cache.invalidate", peer.url()).ok());

  bus.Publish("cache.invalidate", Json{{"namespace", "hermes-main"}, {"reason", "commit"}});
  // An empty namespace must not reach the invalidator, yet the HTTP peer still receives this
  // event.
  bus.Publish("cache.invalidate", Json{{"namespace", ""}, {"reason", "commit"}});
  bus.Publish("memory.committed", Json{{"namespace", "other-main"}});
  Drain();

  // Of the three events only the first qualifies: the second has no namespace text, and the third
  // is a type that "self" ignores.
  EXPECT_EQ(dropped, std::vector<std::string>{"hermes-main"});
  EXPECT_EQ(peer.bodies().size(), 2u);  // other subscribers still get HTTP deliveries
  EXPECT_TRUE(Logs("fire").empty());
}

TEST_F(EventBusTest, SubscribeAcceptsOnlyHttpURLs) {
  NetworkEventBus bus(runner_, clock_);
  struct Case {
    std::string url;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:9000/hook", true},
           {"https://hooks.example.com/x?y=1", true},
           {"HTTP://127.0.0.1/", true},
           {"self", true},
           {"", false},
           {"file:///etc/passwd", false},
           {"gopher://127.0.0.1:6379/_FLUSHALL", false},
           {"ftp://example.com/", false},
           {"127.0.0.1:9000/hook", false},
           {"http:///nohost", false},
           {"http://exa mple.com/", false},
           {"http://example.com/\r\nX: y", false},
       }) {
    Status st = bus.Subscribe("t", c.url);
    EXPECT_EQ(st.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(st.message(), "invalid callback_url") << c.url;
    }
  }
  // The four accepted URLs are stored and the rejected ones leave no entry behind.
  EXPECT_EQ(bus.ListSubscribers()["t"].size(), 4u);
}

TEST_F(EventBusTest, UnsubscribeRemovesEveryCopyAndKeepsTheType) {
  NetworkEventBus bus(runner_, clock_);
  const std::string u = "http://127.0.0.1:1/a", v = "http://127.0.0.1:1/b";
  ASSERT_TRUE(bus.Subscribe("x", u).ok());
  ASSERT_TRUE(bus.Subscribe("x", v).ok());
  ASSERT_TRUE(bus.Subscribe("x", u).ok());
  bus.Unsubscribe("x", u);
  // Unsubscribing from an unknown type is harmless but leaves that type listed with no URLs, as
  // checked below.
  bus.Unsubscribe("never", u);
  auto subs = bus.ListSubscribers();
  EXPECT_EQ(subs["x"], std::vector<std::string>{v});
  ASSERT_TRUE(subs.count("never"));
  EXPECT_TRUE(subs["never"].empty());
}

TEST_F(EventBusTest, AFullSubscriberQueueDropsItsOldestEventsAndCountsThem) {
  using namespace std::chrono_literals;
  // Held in an optional so that the receiver can be destroyed in mid-test, while the bus still has
  // events for it.
  std::optional<Receiver> stalled(std::in_place, Receiver::Mode::kSilent);
  Receiver healthy;
  selfopt::MetricsRegistry registry;
  auto counter = registry.Register("tamri_eventbus_dropped_total", "events dropped",
                                   selfopt::MetricType::kCounter);
  ASSERT_TRUE(counter.ok());
  // The 60 s limit is longer than the 20 s that Eventually waits, so a timeout cannot free the
  // stalled worker and hide a blocked pool.
  NetworkEventBus bus(runner_, clock_, {.timeout = 60s, .workers = 2, .queue_per_subscriber = 3});
  bus.SetDropCounter(*counter);
  ASSERT_TRUE(bus.Subscribe("t", stalled->url()).ok());
  ASSERT_TRUE(bus.Subscribe("u", healthy.url()).ok());

  bus.Publish("t", Json{{"n", 0}});
  // Waiting for the connection makes sure event 0 has left the queue; otherwise it could be among
  // the dropped events and change the count.
  ASSERT_TRUE(Eventually([&] { return stalled->connections() == 1; }));  // event 0 under way
  for (int n = 1; n <= 10; ++n) bus.Publish("t", Json{{"n", n}});
  // Events 1, 2 and 3 fill the queue, and each of 4 to 10 pushes out the oldest one: 7 drops.
  EXPECT_EQ(bus.dropped(), 7u);
  EXPECT_EQ((*counter)->Value(), 7);

  // The stalled subscriber holds one worker, never the pool: the other subscriber is served.
  for (int n = 0; n < 3; ++n) bus.Publish("u", Json{{"n", n}});
  EXPECT_TRUE(Eventually([&] { return healthy.bodies().size() == 3; }));
  EXPECT_EQ(stalled->connections(), 1);

  // Closing the stalled peer fails its delivery at once; the queue left holds 8, 9 and 10.
  std::string url = stalled->url();
  stalled.reset();
  Drain();
  // Four failures are logged: event 0, cut off without a reply, and then 8, 9 and 10, which find
  // no working receiver.
  EXPECT_EQ(Logs("[eventbus] fire " + url + " -> ").size(), 4u);
  for (int n = 1; n <= 10; ++n) {
    // Every failed delivery logs its payload, so the log shows which events were tried: 8 to 10
    // once each, 1 to 7 not at all.
    EXPECT_EQ(Logs("{\"payload\":{\"n\":" + std::to_string(n) + "}").size(), n >= 8 ? 1u : 0u) << n;
  }
}

TEST_F(EventBusTest, ASubscriberStreamingAHugeReplyCostsNothing) {
  Receiver streamer(Receiver::Mode::kStream);
  NetworkEventBus bus(runner_, clock_, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(bus.Subscribe("t", streamer.url()).ok());
  bus.Publish("t", Json::object());
  Drain();  // the delivery ends once the status is in, long before the time limit
  // The runner can be idle before the receiver notices the closed connection, so the byte count is
  // read only after serving has ended.
  ASSERT_TRUE(Eventually([&] { return streamer.served() == 1; }));
  // Only what socket buffers hold left the peer, not the 128 MiB it offered.
  EXPECT_LT(streamer.streamed(), size_t{32} << 20);
  EXPECT_EQ(streamer.bodies().size(), 1u);
  EXPECT_TRUE(Logs("fire").empty());  // a 200: nothing to log
}

}  // namespace
}  // namespace tamri::governance
