// The OpenAPI document and the MCP endpoint of an assembled service, through its own access
// layer and router (in process; no model server: encoding fails and nothing needs it here).
#include <gtest/gtest.h>

#include <set>

#include "app/app.h"
#include "common/clock.h"
#include "common/json.h"
#include "tests/support/support.h"

namespace tamri::app {
namespace {

// The same constant is configured as the service's key and sent by the requests; if the two
// differed, the calls would end in 401.
constexpr const char* kKey = "test-key";

// Each test gets its own App, data directory and clock, so sessions and rate-limit tokens spent in
// one test never reach another. Send runs a request through the root handler, Mcp adds the
// credentials, and Open and Call build JSON-RPC messages on top of Mcp.
class AgentInterfaces : public ::testing::Test {
 protected:
  AgentInterfaces() {
    Config c;
    c.api_key = kKey;
    c.sqlite_path = dir_.Join("tamri.db");
    c.graph_path = dir_.Join("graph.db");
    c.backup_dir = dir_.Join("backups");
    // Nothing is expected to listen on port 1, so connections fail at once. Without Redis the App
    // gets a null client and keeps its state in memory.
    c.redis_addr = "127.0.0.1:1";
    c.vllm_endpoint = "http://127.0.0.1:1/v1/embeddings";
    c.rerank_endpoint = "http://127.0.0.1:1/v1/rerank";
    c.web_ui_root = dir_.Join("web-ui");
    // The MCP endpoint receives this same setting; the "allowed origin" case below must send
    // exactly this value.
    c.cors_allowed_origin = "https://ui.example";
    app_ = std::make_unique<App>(std::move(c), clock_);
  }

  http::Response Send(const std::string& method, const std::string& path, const std::string& body,
                      const http::HeaderMap& headers) {
    // Must not be const: the router writes path parameters into this very object through a
    // const_cast.
    http::Request r;
    r.method = method;
    r.path = path;
    r.raw_path = path;
    r.headers = headers;
    r.body = body;
    http::Response w;
    app_->root()(r, w);
    return w;
  }

  // POST /mcp with the key, an agent id and the given extra headers.
  http::Response Mcp(const std::string& body, http::HeaderMap headers = {}) {
    headers.emplace("Authorization", std::string("Bearer ") + kKey);
    // Token buckets are kept per agent, so every call made through Mcp draws on the same ones.
    headers.emplace("X-Agent-ID", "mcp-test");
    return Send("POST", "/mcp", body, headers);
  }

  // A session speaking `version`; returns its id.
  std::string Open(const std::string& version = "2025-11-25") {
    auto w = Mcp(Json{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params", Json{{"protocolVersion", version}}}}
                     .dump());
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    EXPECT_EQ(w.status, 200) << w.body;
    return w.GetHeader("Mcp-Session-Id");
  }

  // One request of a session; the parsed reply.
  Json Call(const std::string& session, const std::string& method, const Json& params = {},
            int want_status = 200) {
    Json msg{{"jsonrpc", "2.0"}, {"id", "r1"}, {"method", method}};
    // The default argument is a null Json, and then the member is left out entirely, which is how
    // "ping" and a plain "tools/list" are sent.
    if (!params.is_null()) msg["params"] = params;
    auto w = Mcp(msg.dump(), {{"Mcp-Session-Id", session}});
    EXPECT_EQ(w.status, want_status) << method << ": " << w.body;
    // With exceptions off, a body that is not JSON comes back as a discarded value instead of
    // throwing here.
    return Json::parse(w.body, nullptr, false);
  }

  // The App holds a reference to the clock and opens its files in the directory, so both are
  // declared before it and outlive it.
  ManualClock clock_;
  testing::TempDir dir_;
  std::unique_ptr<App> app_;
};

TEST_F(AgentInterfaces, OpenAPIDocumentsEveryRegisteredRouteAndNoOther) {
  auto w = Send("GET", "/api/v1/openapi.json", "", {{"X-API-Key", kKey}});
  ASSERT_EQ(w.status, 200);
  Json doc = Json::parse(w.body);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  std::set<std::string> documented;
  for (const auto& [path, item] : doc["paths"].items()) {
    // Routes are matched by this member, not by the path key. The assertion is fatal because the
    // next line reads it as a string.
    ASSERT_TRUE(item.contains("x-tamri-route")) << path;
    // The insert reports false for a duplicate, so two paths claiming one route fail here.
    EXPECT_TRUE(documented.insert(item["x-tamri-route"].get<std::string>()).second) << path;
    // The route member itself counts as one, so an item needs at least one more entry to pass.
    EXPECT_GT(item.size(), 1u) << path << " has no operation";
  }
  const auto patterns = app_->router().Patterns();
  const std::set<std::string> registered(patterns.begin(), patterns.end());
  // Comparing in both directions names each stray route, where comparing the two sets as a whole
  // would only report a difference.
  for (const auto& p : registered) EXPECT_TRUE(documented.count(p)) << "undocumented: " << p;
  for (const auto& p : documented) EXPECT_TRUE(registered.count(p)) << "not registered: " << p;
}

TEST_F(AgentInterfaces, McpRefusesWhatTheTransportForbids) {
  const std::string session = Open();
  ASSERT_FALSE(session.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  struct Case {
    const char* name;
    std::string body;
    http::HeaderMap headers;
    // Status and code vary independently: transport faults give a 4xx with an error body, while a
    // well-formed message that asks for something unknown gets 200 with the error inside.
    int status;
    int code;  // JSON-RPC error code, 0 for none
  };
  // Each refused case departs from a good request in one point, so the expected answer cannot come
  // from another check.
  const Case cases[] = {
      {"foreign origin",
       ping,
       {{"Origin", "https://evil.example"}, {"Mcp-Session-Id", session}},
       403,
       -32600},
      {"no session", ping, {}, 400, -32600},
      {"unknown session", ping, {{"Mcp-Session-Id", "nope"}}, 404, -32001},
      {"unsupported version",
       ping,
       {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2024-01-01"}},
       400,
       -32600},
      {"not JSON", "{", {{"Mcp-Session-Id", session}}, 400, -32700},
      {"not an object", "[1]", {{"Mcp-Session-Id", session}}, 400, -32600},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", {{"Mcp-Session-Id", session}}, 400, -32600},
      {"null id",
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       {{"Mcp-Session-Id", session}},
       400,
       -32600},
      {"unknown method",
       R"({"jsonrpc":"2.0","id":2,"method":"nope"})",
       {{"Mcp-Session-Id", session}},
       200,
       -32601},
      {"unknown tool",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})",
       {{"Mcp-Session-Id", session}},
       200,
       -32602},
      {"params not an object",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":[]})",
       {{"Mcp-Session-Id", session}},
       200,
       -32602},
      {"unknown resource",
       R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"memory://a/b"}})",
       {{"Mcp-Session-Id", session}},
       200,
       -32002},
      {"allowed origin",
       ping,
       {{"Origin", "https://ui.example"}, {"Mcp-Session-Id", session}},
       200,
       0},
      {"notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {{"Mcp-Session-Id", session}},
       202,
       0},
  };
  for (const Case& c : cases) {
    auto w = Mcp(c.body, c.headers);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    // An accepted notification has no reply, so there is no JSON to parse.
    if (c.status == 202) {
      EXPECT_EQ(w.body, "") << c.name;
      continue;
    }
    Json reply = Json::parse(w.body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << c.name << ": " << w.body;
    EXPECT_EQ(reply["jsonrpc"], "2.0") << c.name;
    // The only success case with a body is a ping, hence id 7 and an empty result. A success case
    // using another method would need its own checks.
    if (c.code == 0) {
      EXPECT_EQ(reply["id"], 7) << c.name;
      EXPECT_EQ(reply["result"], Json::object()) << c.name;
    } else {
      EXPECT_EQ(reply["error"]["code"], c.code) << c.name << ": " << w.body;
    }
  }

  // The key: as a bearer token or X-API-Key on /mcp; a wrong one is refused before anything.
  http::HeaderMap wrong{{"Authorization", "Bearer wrong"}};
  // No session is sent either, and with a good key that alone gives 400; getting 401 shows that
  // the key is checked first.
  EXPECT_EQ(Send("POST", "/mcp", ping, wrong).status, 401);
  // Goes through Send because Mcp would add the bearer token and hide whether X-API-Key suffices.
  EXPECT_EQ(Send("POST", "/mcp", ping, {{"X-API-Key", kKey}, {"Mcp-Session-Id", session}}).status,
            200);
  // Other routes keep their own header.
  EXPECT_EQ(
      Send("GET", "/api/v1/stats", "", {{"Authorization", std::string("Bearer ") + kKey}}).status,
      401);
  // No server stream; DELETE ends the session.
  auto get = Send("GET", "/mcp", "", {{"X-API-Key", kKey}});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.GetHeader("Allow"), "POST, DELETE");
  EXPECT_EQ(Send("DELETE", "/mcp", "", {{"X-API-Key", kKey}, {"Mcp-Session-Id", session}}).status,
            204);
  // An ended session answers like one that never existed. This must stay last, since the session
  // is shared by everything above.
  EXPECT_EQ(Mcp(ping, {{"Mcp-Session-Id", session}}).status, 404);
}

TEST_F(AgentInterfaces, McpNegotiatesTheRevisionAndDescribesTools) {
  struct Case {
    const char* asked;
    const char* agreed;
    bool output_schemas;
  };
  // The last row asks for an unknown revision and is offered 2025-11-25 instead of an error.
  for (const Case& c :
       {Case{"2025-11-25", "2025-11-25", true}, Case{"2025-06-18", "2025-06-18", true},
        Case{"2025-03-26", "2025-03-26", false}, Case{"1999-01-01", "2025-11-25", true}}) {
    // Open would return only the session id; the body is needed here too.
    auto w = Mcp(Json{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params", Json{{"protocolVersion", c.asked}}}}
                     .dump());
    ASSERT_EQ(w.status, 200) << w.body;
    Json init = Json::parse(w.body);
    EXPECT_EQ(init["result"]["protocolVersion"], c.agreed) << c.asked;
    EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
    const std::string session = w.GetHeader("Mcp-Session-Id");
    ASSERT_EQ(session.size(), 32u);

    // No version header is sent, so the difference in schemas between rows comes from the revision
    // the session agreed at initialize.
    Json tools = Call(session, "tools/list")["result"]["tools"];
    ASSERT_EQ(tools.size(), 8u);
    for (const auto& t : tools) {
      EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
      EXPECT_EQ(t.contains("outputSchema"), c.output_schemas) << c.asked << " " << t["name"];
    }
  }
}

TEST_F(AgentInterfaces, McpToolsAnswerAsTheirRoutesAndShareTheirRateLimit) {
  const std::string session = Open();
  // A route's refusal is a tool error carrying the route's own message.
  Json bad = Call(session, "tools/call",
                  Json{{"name", "memory_correct"}, {"arguments", Json{{"memory_id", "m1"}}}});
  // The refusal arrives under "result", not as a JSON-RPC "error", and the HTTP status stays 200,
  // which Call checks.
  EXPECT_EQ(bad["result"]["isError"], true) << bad.dump();
  EXPECT_EQ(bad["result"]["content"][0]["text"],
            R"({"error":"memory_id and new_content required"})");
  Json fb = Call(session, "tools/call",
                 Json{{"name", "memory_feedback"},
                      {"arguments", Json{{"memory_id", "m1"}, {"feedback", "maybe"}}}});
  EXPECT_EQ(fb["result"]["isError"], true) << fb.dump();

  // Each call is one request of the agent on the route it uses: the burst of 10 recall-class
  // tokens is shared with the correction above (the feedback kind was refused before any
  // route; the clock stands still, nothing refills).
  int ok = 0;
  // Declared outside the loop so that the tenth answer can be examined afterwards.
  Json last;
  for (int i = 0; i < 10; ++i) {
    last = Call(session, "tools/call", Json{{"name", "conflicts_list"}});
    // A missing isError counts as success.
    if (!last["result"].value("isError", false)) {
      ++ok;
      EXPECT_EQ(last["result"]["structuredContent"]["count"], 0) << last.dump();
    }
  }
  // Ten tokens less one for the correction leaves nine: calls 0 to 8 succeed and call 9 is
  // refused.
  EXPECT_EQ(ok, 9);
  EXPECT_EQ(last["result"]["isError"], true);
  // The limiter's refusal also comes back as a tool error within a 200 reply.
  EXPECT_NE(last["result"]["content"][0]["text"].get<std::string>().find("rate_limit_exceeded"),
            std::string::npos);
  // Protocol messages themselves take no token.
  EXPECT_TRUE(Call(session, "ping")["result"].is_object());
}

}  // namespace
}  // namespace tamri::app
