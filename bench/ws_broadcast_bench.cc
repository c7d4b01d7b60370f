// WebSocket fan-out: WSBus::Broadcast to 200 connected clients through the real server.
//
// The server runs in-process on a free loopback port with the agent WebSocket route. 200 Beast
// clients (one io_context, one reader thread, async reads) connect and register; then each round
// calls Broadcast once and measures the time from the call until the last client has received
// that round's message. Every wait has a deadline, and an alarm ends the process (exit 2) if
// anything hangs, so the program always finishes by itself.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/ws_api.h"
#include "common/log.h"
#include "http/router.h"
#include "http/server.h"
#include "integrations/ws_bus.h"

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr int kClients = 200;
constexpr int kWarmup = 5;
constexpr int kRounds = 50;
constexpr unsigned kWatchdogSeconds = 55;

extern "C" void OnAlarm(int) {
  static const char msg[] = "ws_broadcast_bench: watchdog expired, giving up\n";
  (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
  _exit(2);
}

// Per-round receipt counts and the time the last client received the round's message.
class Rounds {
 public:
  explicit Rounds(int n) : received_(n, 0), done_at_(n) {}

  void Received(int round) {
    auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    if (round < 0 || round >= static_cast<int>(received_.size())) {
      ++unexpected_;
      return;
    }
    if (++received_[round] == kClients) {
      done_at_[round] = now;
      cv_.notify_all();
    }
  }
  // Waits until every client has the round's message; false when the deadline passes first.
  bool WaitAll(int round, SteadyClock::time_point deadline, SteadyClock::time_point* done_at) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return received_[round] >= kClients; })) {
      return false;
    }
    *done_at = done_at_[round];
    return true;
  }
  int Count(int round) {
    std::lock_guard lock(mu_);
    return received_[round];
  }
  int unexpected() {
    std::lock_guard lock(mu_);
    return unexpected_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> received_;
  std::vector<SteadyClock::time_point> done_at_;
  int unexpected_ = 0;
};

// The round number of a message {"payload":{"round":N},"type":"bench.tick"}, or -1.
int RoundOf(const std::string& text) {
  static constexpr std::string_view kKey = "\"round\":";
  auto pos = text.find(kKey);
  if (pos == std::string::npos) return -1;
  int round = -1;
  const char* begin = text.data() + pos + kKey.size();
  std::from_chars(begin, text.data() + text.size(), round);
  return round;
}

struct Client {
  explicit Client(net::io_context& ioc) : ws(ioc) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  bool ended = false;
};

void ReadNext(Client& c, Rounds& rounds) {
  c.ws.async_read(c.buf, [&c, &rounds](beast::error_code ec, size_t) {
    if (ec) {
      c.ended = true;
      return;
    }
    rounds.Received(RoundOf(beast::buffers_to_string(c.buf.data())));
    c.buf.consume(c.buf.size());
    ReadNext(c, rounds);
  });
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

int Run() {
  tamri::SetLogSinkForTest([](std::string_view) {});  // 200 connect lines per run otherwise
  tamri::integrations::WSBus bus;
  tamri::http::Router router;
  tamri::api::RegisterWSRoutes(router, bus);
  tamri::http::Server server(
      [&router](const tamri::http::Request& r, tamri::http::Response& w) {
        tamri::http::Request copy = r;
        router.Serve(copy, w);
      },
      {});
  if (auto st = server.Listen("127.0.0.1", "0"); !st.ok()) {
    std::fprintf(stderr, "listen: %s\n", st.message().c_str());
    return 1;
  }
  auto serving = std::async(std::launch::async, [&server] { return server.Serve(); });
  const int port = server.port();
  int rc = 0;

  net::io_context ioc;
  std::vector<std::unique_ptr<Client>> clients;
  Rounds rounds(kWarmup + kRounds);
  auto connect_start = SteadyClock::now();
  try {
    auto ep = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                     static_cast<uint16_t>(port));
    for (int i = 0; i < kClients; ++i) {
      auto c = std::make_unique<Client>(ioc);
      beast::get_lowest_layer(c->ws).connect(ep);
      c->ws.handshake("127.0.0.1", "/api/v1/ws/agent-" + std::to_string(i % 20));
      clients.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connect: %s\n", e.what());
    rc = 1;
  }

  // Registration happens on the server's worker after the handshake reply; wait for all.
  auto reg_deadline = SteadyClock::now() + 10s;
  while (rc == 0 && bus.ConnectionCount() < static_cast<size_t>(kClients)) {
    if (SteadyClock::now() > reg_deadline) {
      std::fprintf(stderr, "only %zu of %d clients registered\n", bus.ConnectionCount(), kClients);
      rc = 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  double connect_ms = Ms(SteadyClock::now() - connect_start);

  auto guard = net::make_work_guard(ioc);
  std::promise<void> reader_done;
  auto reader_finished = reader_done.get_future();
  for (auto& c : clients) ReadNext(*c, rounds);
  std::thread reader([&] {
    ioc.run();
    reader_done.set_value();
  });

  std::vector<double> all_ms, call_us;
  for (int r = 0; rc == 0 && r < kWarmup + kRounds; ++r) {
    auto start = SteadyClock::now();
    bus.Broadcast("bench.tick", tamri::Json{{"round", r}});
    auto returned = SteadyClock::now();
    SteadyClock::time_point done;
    if (!rounds.WaitAll(r, start + 5s, &done)) {
      std::fprintf(stderr, "round %d: only %d of %d clients received within 5 s\n", r,
                   rounds.Count(r), kClients);
      rc = 1;
      break;
    }
    if (r >= kWarmup) {
      all_ms.push_back(Ms(done - start));
      call_us.push_back(Ms(returned - start) * 1000);
    }
  }

  // Shutdown: close every client (close handshake, bounded by the stream timeout), wait for
  // the server to unregister them, let the reader thread run out, then stop the server.
  net::post(ioc, [&clients] {
    for (auto& c : clients) {
      beast::get_lowest_layer(c->ws).expires_after(2s);
      c->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
    }
  });
  auto unreg_deadline = SteadyClock::now() + 5s;
  while (bus.ConnectionCount() > 0 && SteadyClock::now() < unreg_deadline) {
    std::this_thread::sleep_for(1ms);
  }
  size_t left = bus.ConnectionCount();
  guard.reset();
  if (reader_finished.wait_for(5s) != std::future_status::ready) {
    std::fprintf(stderr, "client reads still pending after 5 s; stopping the io_context\n");
    ioc.stop();
    rc = rc ? rc : 1;
  }
  reader.join();
  clients.clear();
  auto st = server.Shutdown(2s);
  if (serving.wait_for(5s) != std::future_status::ready) {
    std::fprintf(stderr, "server did not stop within 5 s\n");
    _exit(2);
  }
  (void)serving.get();

  std::printf("clients %d, connect+register %.1f ms, load average %.2f\n", kClients, connect_ms,
              LoadAverage());
  if (!all_ms.empty()) {
    std::printf("all-received time over %zu rounds: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(target < 50 ms)\n",
                all_ms.size(), Percentile(all_ms, 0.5), Percentile(all_ms, 0.99),
                *std::max_element(all_ms.begin(), all_ms.end()));
    std::printf("Broadcast call itself: p50 %.1f us, max %.1f us\n", Percentile(call_us, 0.5),
                *std::max_element(call_us.begin(), call_us.end()));
  }
  std::printf("shutdown: %zu connections still registered after client close, server %s, "
              "unexpected messages %d\n",
              left, st.ok() ? "stopped" : st.message().c_str(), rounds.unexpected());
  if (rc == 0 && !all_ms.empty() && *std::max_element(all_ms.begin(), all_ms.end()) >= 50) {
    std::printf("SLOW: some round took 50 ms or more\n");
  }
  return rc;
}

}  // namespace

int main() {
  std::signal(SIGALRM, OnAlarm);
  alarm(kWatchdogSeconds);
  int rc = Run();
  std::fflush(stdout);
  return rc;
}
