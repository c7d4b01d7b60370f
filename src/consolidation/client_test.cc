/*
 * Runs SidecarClient against FakeSidecar, which listens on a real socket and answers with prepared
 * bytes. One test follows a good exchange both ways, comparing the decoded report and the request
 * the peer received. The other goes through a missing peer and a table of bad replies, checking
 * how each error text begins. The client's environment is a map in the fixture, so the process's
 * own variables play no part.
 */
#include "consolidation/client.h"

#include <gtest/gtest.h>

#include "consolidation/fake_sidecar_test.h"
#include "tests/support/support.h"

namespace tamri::consolidation {
namespace {

using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  SidecarClient Client(std::chrono::milliseconds deadline = 10min) {
    SidecarClient::Options o;
    // The lambda holds `this`, so a client must not outlive the fixture; changes to env_ show on
    // its next call.
    o.env = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    o.deadline = deadline;
    return SidecarClient(o);
  }

  // Declaration order matters: socket_ is built from dir_, and env_ from socket_.
  testing::TempDir dir_;
  std::string socket_ = dir_.Join("c.sock");
  std::map<std::string, std::string> env_ = {{"TAMRI_IPC_SOCKET", socket_},
                                             {"LLM_ENDPOINT", "http://llm/v1"},
                                             {"LLM_MODEL", "m1"},
                                             {"BGE_MODEL_DIR", "/models/bge"}};
};

TEST_F(ClientTest, SendsTheWholeRequestAndDecodesTheReport) {
  // clusters_found is left out on purpose: ToJSON drops zero counts, so listing it as 0 would
  // break the round-trip comparison below.
  const Json report = {
      {"mode", "cluster_only"},
      {"timestamp", "2026-01-01T00:00:00Z"},
      {"noise_points", 12},
      {"decay_rates", {{"general", 0.015}}},
      {"quality", {{"score", 0.8}, {"low_info", 2}, {"total", 40}, {"hallucinations", 1}}},
      {"quality_score", 0.8}};
  Json sent;
  {
    // The constructor is already listening when it returns, so the client can dial at once.
    FakeSidecar fake(socket_, OkFrame(report));
    auto r = Client().Run("/data/lancedb", "/data/graph.db", "cluster_only");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->clusters, 0);  // absent
    EXPECT_EQ(r->noise, 12);
    EXPECT_EQ(r->decay_rates.at("general"), 0.015);
    ASSERT_TRUE(r->quality.has_value());
    EXPECT_EQ(r->quality->hallucinations, 1);
    EXPECT_EQ(ToJSON(*r), report);
    sent = fake.request();
  }
  // The empty key comes from env_ having no LLM_API_KEY. The integer 1 matches epsilon's 1.0
  // because JSON numbers compare by value.
  EXPECT_EQ(sent, (Json{{"task", "cluster_only"},
                        {"lancedb_path", "/data/lancedb"},
                        {"sqlite_path", "/data/graph.db"},
                        {"llm_endpoint", "http://llm/v1"},
                        {"llm_model", "m1"},
                        {"llm_api_key", ""},
                        {"llm_budget", 0},
                        {"epsilon", 1},
                        {"min_points", 3},
                        {"model_dir", "/models/bge"}}));
}

TEST_F(ClientTest, FailuresGiveTheirStepsText) {
  // No sidecar at all.
  auto down = Client().Run("d", "s", "full");
  ASSERT_FALSE(down.ok());
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(down.message().rfind("connect to " + socket_ + ": ", 0), 0u) << down.message();
  EXPECT_NE(down.message().find("(is tamri-consolidate running?)"), std::string::npos);

  std::string long_body(3000, 'x');
  long_body[10] = '\n';
  struct Case {
    // Without a value the fake stays silent and holds the connection, so the client runs into its
    // deadline.
    std::optional<std::string> reply;
    std::string want;  // the error starts with this
  };
  // The frame announcing 100 bytes over 60 fails before any parse. The two zero bytes end inside
  // the length prefix; their explicit size is needed because a C string would stop at the first
  // zero.
  const std::vector<Case> cases = {
      {Frame(R"({"status":"error","failure_step":"cluster","error_detail":"no data"})"),
       "consolidate error: step=cluster, no data"},
      {Frame(R"({"status":"ok","report_json":"{not json"})"), "unmarshal report: "},
      {Frame(R"({"status":"ok","report_json":"{\"clusters_found\":2.5}"})"),
       "unmarshal report: clusters_found: want an integer"},
      {Frame(std::string(60, ' '), 100), "truncated response: got 60, expected 100"},
      {std::string("\0\0", 2), "read response length: "},
      {Frame(long_body), "unmarshal response: "},
      {std::nullopt, "read response length: deadline exceeded"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, as one answers a single connection. Its destructor joins the
    // thread before the next one listens on the same path.
    FakeSidecar fake(socket_, c.reply);
    // Short because the silent case waits it out in full.
    auto r = Client(300ms).Run("d", "s", "full");
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.message().rfind(c.want, 0), 0u) << r.message();
    // Sidecar text is quoted cut and on one line.
    EXPECT_EQ(r.message().find('\n'), std::string::npos) << r.message();
    // The long body is cut to 512 bytes; its newline grows to two characters and "..." follows,
    // giving 516. With 40 characters of message before it that makes 556.
    EXPECT_LT(r.message().size(), 700u);
  }
}

}  // namespace
}  // namespace tamri::consolidation
