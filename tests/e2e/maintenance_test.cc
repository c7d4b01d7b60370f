// Self-maintenance of a running tamrid: the forgetting pass spares what is new and retires what
// has long been idle, and recalls that keep finding nothing open a knowledge gap that an
// answering commit closes, with the notices on the WebSocket.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <thread>

#include "common/json.h"
#include "common/time.h"
#include "retrieval/embedder.h"
#include "store/records.h"
#include "store/sqlite_store.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Service;
using testing::TempDir;
using namespace std::chrono_literals;
using Models = testing::LocalModels;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

// A WebSocket client of one agent that reads the service's pushes with a deadline.
class Listener {
 public:
  // Connects and upgrades synchronously. Any network error makes it return false instead of
  // throwing, so the caller can assert on the result.
  bool Open(int port, const std::string& agent) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
        ec);
    if (ec) return false;
    // The decorator adds headers to the upgrade request, so it has to be set before the handshake.
    // The agent being listened for is named in the URL path, while X-Agent-ID carries a fixed name
    // of its own.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set("X-API-Key", Service::kApiKey);
      req.set("X-Agent-ID", "maintenance-listener");
    }));
    ws_.handshake("127.0.0.1", "/api/v1/ws/" + agent, ec);
    return !ec;
  }
  // Closes the socket directly, without a WebSocket closing handshake. The error code overload
  // keeps the destructor from throwing, even when Open failed or was not called.
  ~Listener() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Waits for a message of `type`, skipping others; its payload, or nothing by the deadline.
  std::optional<Json> WaitFor(const std::string& type, std::chrono::milliseconds timeout = 20s) {
    // One deadline covers the whole wait, so skipped messages do not extend it. A skipped message
    // is gone for good, which means that tests must wait for notices in the order in which they
    // are sent.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // A WebSocket stream allows one outstanding read at a time. A read still pending when a wait
      // times out is therefore kept, and the next call picks up its result instead of starting
      // another.
      if (!pending_) {
        pending_ = true;
        ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
          pending_ = false;
          done_ = !ec;
        });
      }
      // An io_context that has run out of work stays stopped, and run_for would return at once
      // without this restart.
      ioc_.restart();
      // Returns as soon as the read completes, since nothing else is queued on this context, or
      // else when the remaining time is used up.
      ioc_.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      // Still false after a timeout and after a failed read, so the loop condition decides whether
      // to go on.
      if (!done_) continue;
      done_ = false;
      Json msg = Json::parse(beast::buffers_to_string(buf_.data()), nullptr, false);
      // Reads append to the buffer. Without emptying it, the next message would be parsed together
      // with this one.
      buf_.consume(buf_.size());
      if (msg.is_object() && msg.value("type", "") == type) return msg["payload"];
    }
    return std::nullopt;
  }

 private:
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  beast::flat_buffer buf_;
  bool pending_ = false;
  bool done_ = false;
};

class Maintenance : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
  // model server.
  void SetUp() override { ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start"; }

  // Called by each test itself, not by SetUp, because a test may first have to fill the database
  // file at db_path_ while no service has it open.
  void Start(const std::string& backend) {
    Service::Options o;
    o.env["STORAGE_BACKEND"] = backend;
    o.env["SQLITE_PATH"] = db_path_;
    o.env["VLLM_ENDPOINT"] = Models::Get().url() + "/v1/embeddings";
    o.env["RERANK_ENDPOINT"] = Models::Get().url() + "/v1/rerank";
    svc_ = Service::Start(o);
    ASSERT_NE(svc_, nullptr);
  }

  // Accepts any 2xx status, since a commit that stores something new answers 201 while other calls
  // answer 200.
  Json Post(const std::string& path, const Json& body) {
    auto r = svc_->client().Post(path, body.dump(), Service::Auth());
    EXPECT_EQ(r.status / 100, 2) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  Json Get(const std::string& path) {
    auto r = svc_->client().Get(path, Service::Auth());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // Keeps the order of the reply, so front() is the best hit. Results that are null instead of a
  // list give an empty vector.
  std::vector<std::string> RecallIds(const std::string& query, const std::string& ns) {
    std::vector<std::string> ids;
    Json r = Post("/api/v1/recall", {{"query", query}, {"namespace", ns}});
    if (r["results"].is_array()) {
      for (const auto& x : r["results"]) ids.push_back(x.value("id", ""));
    }
    return ids;
  }

  TempDir dir_;
  // Declaration order matters: db_path_ is built from dir_, and svc_ comes last so that the
  // service is destroyed before the directory it writes to.
  std::string db_path_ = dir_.Join("tamri.db");
  std::unique_ptr<Service> svc_;
};

// The word pair repeats after 100 notes, but the note and host numbers keep each text distinct.
// Content(1) is "note 1: the compass job on host 7 runs ledger checks", and Content(101) has the
// same two words with 101 and 707.
std::string Content(int i) {
  static const char* kWords[] = {"ledger", "compass", "harbor", "lantern", "orchard",
                                 "quarry", "meadow",  "signal", "tundra",  "violet"};
  return "note " + std::to_string(i) + ": the " + kWords[i % 10] + " job on host " +
         std::to_string(i * 7) + " runs " + kWords[(i / 10) % 10] + " checks";
}

// The stored recall count of a memory, read beside the running service (-1 when unreadable).
int64_t RecallCount(const std::string& db_path, const std::string& id) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The service may hold a lock on the file, so the read waits up to 10 seconds instead of
    // failing with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT recall_count FROM memories WHERE id=?", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare. The close
    // below is needed even when the open failed, because SQLite usually hands out a handle then
    // too.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Sets when a memory was created and last recalled, beside the running service.
void Age(const std::string& db_path, const std::vector<std::string>& ids, TimePoint when) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  // ?1 appears twice but is bound once, so both columns get the same instant. Setting only one
  // would leave the memory recent by the other.
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "UPDATE memories SET created_at=?1, last_recalled_at=?1 WHERE id=?2",
                         -1, &st, nullptr),
      SQLITE_OK);
  const std::string at = FormatRFC3339(when);
  for (const auto& id : ids) {
    sqlite3_bind_text(st, 1, at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    // A statement that has been stepped must be reset before it takes new bindings for the next
    // id.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(Maintenance, ForgettingSparesNewMemoriesAndRetiresIdleOnes) {
  {
    // The memories are written before the service starts, with vectors from the same model server
    // that it will use, so that its own query vectors are comparable with them.
    auto embedder = retrieval::Embedder::NewEmbedder(Models::Get().url() + "/v1/embeddings");
    auto db = store::SQLiteClient::Open(db_path_);
    ASSERT_TRUE(db.ok()) << db.message();
    for (int i = 0; i < 200; ++i) {
      store::MemoryRecord m;
      m.id = "mem-" + std::to_string(i);
      m.ns = "forget-main";
      m.agent_id = "forget";
      m.content = Content(i);
      m.category = "general";
      // mem-0 is the only core memory. That leaves 199 of the 200 as candidates for forgetting.
      m.tier = i == 0 ? "core" : store::kTierNormal;
      auto v = embedder->EncodeSingle(m.content);
      ASSERT_TRUE(v.ok()) << v.message();
      m.vector = *v;
      ASSERT_TRUE((*db)->InsertMemory(m).ok());
    }
    (*db)->Close();
  }
  Start("sqlite");

  // Nothing new goes, never recalled as it is.
  Json first = Post("/api/v1/admin/forget", Json::object());
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["scanned"], 199);  // the core memory is no candidate
  EXPECT_EQ(first["forgotten"], 0);

  // mem-0 (core) and mem-1..mem-40 sit idle for 90 days; mem-1 is recalled (and cached) first,
  // and one recall does not save it.
  auto before = RecallIds(Content(1), "forget-main");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front(), "mem-1");
  // The recall counts land in the background; aging waits for them.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The recall above returns before its count is written. Aging too early would let that late
  // write touch the row after its times were set back.
  while (RecallCount(db_path_, "mem-1") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(RecallCount(db_path_, "mem-1"), 1);
  std::vector<std::string> aged;
  // The bound is inclusive, so this is 41 ids, the core memory among them.
  for (int i = 0; i <= 40; ++i) aged.push_back("mem-" + std::to_string(i));
  Age(db_path_, aged, SystemClock::Get().Now() - std::chrono::hours(24 * 90));

  Json second = Post("/api/v1/admin/forget", Json::object());
  EXPECT_EQ(second["scanned"], 199);
  // 41 aged memories less the core one make 40. The scan above still covers 199, because the first
  // pass removed nothing.
  EXPECT_EQ(second["forgotten"], 40);
  // The same question as before the pass: a cached answer that outlived the pass would still name
  // mem-1.
  auto after = RecallIds(Content(1), "forget-main");
  EXPECT_EQ(std::count(after.begin(), after.end(), "mem-1"), 0);
  auto core = RecallIds(Content(0), "forget-main");
  ASSERT_FALSE(core.empty());
  EXPECT_EQ(core.front(), "mem-0");
  // 200 seeded less 40 forgotten leave 160, with the core memory still counted.
  EXPECT_EQ(Get("/api/v1/stats")["memory_count"], 160);
}

TEST_F(Maintenance, EmptyRecallsOpenAGapThatAnAnsweringCommitCloses) {
  Start("memory");
  Listener ws;
  // The listener has to be connected before the recalls below, or the notice of the gap could be
  // pushed while nobody is there to receive it.
  ASSERT_TRUE(ws.Open(svc_->port(), "system"));
  // The client's handshake can finish before the service has registered the connection, so the
  // test waits for the service's own log line.
  ASSERT_TRUE(svc_->process().WaitForStderr("[ws] agent system connected"));

  const std::string query = "which port does the ingress controller use";
  // A gap's topic is the query followed by the namespace in brackets, which keeps the same
  // question in two namespaces apart.
  const std::string topic = query + " [gap-main]";
  // Three misses of one question make a single gap with a miss count of 3, not three gaps.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RecallIds(query, "gap-main").empty());
  Json gaps = Get("/api/v1/gaps");
  EXPECT_EQ(gaps["count"], 1);
  EXPECT_EQ(gaps["open"], 1);
  ASSERT_EQ(gaps["gaps"].size(), 1u);
  EXPECT_EQ(gaps["gaps"][0]["topic"], topic);
  EXPECT_EQ(gaps["gaps"][0]["miss_count"], 3);
  auto detected = ws.WaitFor("gap.detected");
  ASSERT_TRUE(detected);
  EXPECT_EQ((*detected)["query"], topic);

  Post("/api/v1/commit", {{"agent_id", "gap"},
                          {"namespace", "gap-main"},
                          {"content", "the ingress controller uses port 8443 for its admin api"}});
  // Distillation stores the answer in the background; the first recall that finds it closes
  // the gap.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Each poll is itself a recall: the one that finds the answer ends the loop and closes the gap
  // too. Polls before that can be further misses, which is why miss_count is checked before the
  // commit and not after it.
  while (RecallIds(query, "gap-main").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
  }
  auto filled = ws.WaitFor("gap.filled");
  ASSERT_TRUE(filled);
  EXPECT_EQ((*filled)["topic"], topic);
  gaps = Get("/api/v1/gaps");
  EXPECT_EQ(gaps["open"], 0);
  EXPECT_EQ(gaps["gaps"][0]["closed"], true);
  // One gap was opened and that one is closed, so the rate is 1.
  EXPECT_EQ(Get("/api/v1/metrics/self")["gap_closure_rate"], 1);
}

}  // namespace
}  // namespace tamri
