// A model server that accepts connections and never answers: commits still end within the
// embedding time limit with their warning, keep their episodes, and /health stays quick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Service;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// StalledPeer accepts every connection on a loopback port and holds it open without reading a
// byte or answering, until the test ends.
class StalledPeer {
 public:
  StalledPeer() {
    fd_ = tamri::testing::ListenLoopback(512, port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~StalledPeer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // touched by the accept thread only, until join
  std::thread thread_;
};

// Episode id -> content, read from the service's SQLite file.
std::map<std::string, std::string> StoredEpisodes(const std::string& path) {
  std::map<std::string, std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, content FROM episodes", -1, &st, nullptr),
            SQLITE_OK);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(Stall, CommitsAgainstAModelServerThatNeverAnswers) {
  constexpr int kCommits = 100;
  constexpr auto kLimit = 2s;
  // The service runs 64 handler threads: the commits past them wait for one round.
  constexpr int kRounds = (kCommits + 63) / 64;

  StalledPeer models;
  Service::Options o;
  o.env["STORAGE_BACKEND"] = "sqlite";
  o.env["VLLM_ENDPOINT"] = models.url("/v1/embeddings");
  o.env["EMBED_TIMEOUT"] = "2";
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);
  const std::string db_path = svc->dir().Join("tamri.db");

  // /health, polled for as long as the commits run.
  std::atomic<bool> committing{true};
  Clock::duration health_max{0};
  int health_polls = 0, health_failures = 0;
  std::thread health([&] {
    while (committing) {
      auto start = Clock::now();
      auto r = svc->client().Do("GET", "/health", "", {}, 10s);
      health_max = std::max(health_max, Clock::now() - start);
      ++health_polls;
      if (r.status != 200) ++health_failures;
      std::this_thread::sleep_for(20ms);
    }
  });

  struct Outcome {
    int status = 0;
    Json body;
    Clock::duration took{0};
  };
  std::vector<Outcome> outcomes(kCommits);
  std::vector<testing::TestClient::Headers> auth(kCommits);
  for (auto& a : auth) a = Service::Auth();  // a fresh agent each: no per-agent limit applies
  std::vector<std::thread> committers;
  for (int i = 0; i < kCommits; ++i) {
    committers.emplace_back([&, i] {
      Json body = {{"agent_id", "stall-" + std::to_string(i)},
                   {"content", "stalled model note " + std::to_string(i)}};
      auto start = Clock::now();
      auto r = svc->client().Post("/api/v1/commit", EncodeJSON(body), auth[i]);
      outcomes[i].took = Clock::now() - start;
      outcomes[i].status = r.status;
      outcomes[i].body = Json::parse(r.body, nullptr, false);
    });
  }
  for (auto& t : committers) t.join();
  committing = false;
  health.join();

  // Each commit ends when its embedding call hits the limit, answering 201 with the warning.
  const std::string warning =
      "encode failed: encode: all endpoints failed: POST " + models.url("/v1/embeddings") + ": ";
  std::map<std::string, std::string> expected;  // episode id -> content
  for (int i = 0; i < kCommits; ++i) {
    SCOPED_TRACE("commit " + std::to_string(i));
    const Outcome& c = outcomes[i];
    ASSERT_EQ(c.status, 201) << c.body.dump();
    EXPECT_EQ(c.body.value("status", ""), "ok");
    EXPECT_TRUE(c.body.value("warning", "").starts_with(warning)) << c.body.dump();
    EXPECT_LT(c.took, kRounds * kLimit + 10s);
    expected[c.body.value("episode_id", "")] = "stalled model note " + std::to_string(i);
  }
  EXPECT_EQ(expected.size(), static_cast<size_t>(kCommits));  // one distinct episode each

  EXPECT_GT(health_polls, 0);
  EXPECT_EQ(health_failures, 0);
  // Well under the model's limit: no /health waited on the stalled model (a sanitized build on a
  // busy machine takes a few hundred milliseconds now and then, which proves nothing either way).
  EXPECT_LT(health_max, kLimit / 2)
      << "slowest /health: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(health_max).count() << " ms over "
      << health_polls << " polls";

  // None is lost: every episode is in the store with its text.
  svc->Stop();
  EXPECT_EQ(StoredEpisodes(db_path), expected);
}

}  // namespace
}  // namespace tamri
