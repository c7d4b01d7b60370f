// The operator's endpoints in process, on real stores: agents and the ephemeral cleaner, listing,
// export, audit, deletion and deduplication.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/admin_api.h"
#include "api/agent_api.h"
#include "common/time.h"
#include "governance/agent_registry.h"
#include "governance/ephemeral_cleaner.h"
#include "store/mem_store.h"
#include "store/sqlite_store.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

using tamri::testing::ServeInProcess;

// A unit vector along axis `i`, or between axes i and i+1 by `tilt`.
std::vector<float> Axis(int i, float tilt = 0) {
  // The index i + 1 is written even when tilt is 0, so i must stay below kVectorDim - 1. A tilt of
  // 0.1 gives a cosine of about 0.995 with the untilted axis (1 / sqrt(1.01)).
  std::vector<float> v(store::kVectorDim, 0.0f);
  v[i] = 1;
  v[i + 1] = tilt;
  return v;
}

// Texts map to fixed vectors: "x<n>..." to axis n, anything else to axis 0.
Result<std::vector<float>> TestEmbed(const std::string& text) {
  // The cast is needed because std::isdigit is undefined for a negative char, which a non-ASCII
  // byte may be.
  if (text.size() >= 2 && text[0] == 'x' && std::isdigit(static_cast<unsigned char>(text[1]))) {
    // Only one digit is read, so "x1 a fact" lands on axis 10 and "x2 another" on axis 20. The gap
    // of ten keeps a tilted vector, which also touches the next axis, orthogonal to those of the
    // other digits.
    return Axis(10 * (text[1] - '0'), text.find("tilted") != std::string::npos ? 0.1f : 0.0f);
  }
  return Axis(0);
}

// Runs each test against the store named by the parameter, with requests going through a real
// router and time moved only by hand. Member order matters: members are destroyed in reverse, so
// the router and cleaner go before the registry, store and clock they were built on, and the store
// goes before the directory holding its database.
class OperatorAPI : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The export tests compare formatted dates byte for byte, so the host's time zone must not
    // shift them; tzset makes the C library reread TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    if (GetParam() == "sqlite") {
      auto s = store::SQLiteClient::Open(dir_.Join("tamri.db"), clock_, TestEmbed);
      // A fatal failure here makes the framework skip the test body, so no test runs with a null
      // store_.
      ASSERT_TRUE(s.ok()) << s.message();
      store_ = std::move(s).value();
    } else {
      store_ = std::make_unique<store::MemLanceClient>(TestEmbed, clock_);
    }
    // The store must exist by now, since it is dereferenced here and its address is handed to the
    // admin routes below. Both callbacks append to the same list.
    cleaner_ = std::make_unique<governance::EphemeralCleaner>(
        registry_, *store_, clock_, [this](const std::string& ns) { invalidated_.push_back(ns); });
    RegisterAgentRoutes(router_, registry_, *cleaner_);
    RegisterAdminRoutes(
        router_, AdminDeps{store_.get(), nullptr,
                           [this](const std::string& ns) { invalidated_.push_back(ns); }, &clock_});
  }

  // Leaves importance and creation time unset; the listing test expects 1 and the clock's current
  // time for them, so a test ages a memory by moving clock_ before the call. The assertion returns
  // only from this helper, and the calling test carries on after a failure.
  void Put(const std::string& id, const std::string& ns, const std::string& content,
           const std::string& category = "distilled") {
    store::MemoryRecord m;
    m.id = id;
    // The same agent for every memory, whatever its namespace, so the cleaner test passes only if
    // namespaces are matched by name and not by this field.
    m.agent_id = "a";
    m.ns = ns;
    m.content = content;
    m.category = category;
    m.tier = store::kTierNormal;
    ASSERT_TRUE(store_->InsertMemory(m).ok());
  }

  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& query = "") {
    return ServeInProcess(router_, method, path, body, query);
  }
  Json CallJSON(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& query = "") {
    return Json::parse(Call(method, path, body, query).body);
  }
  // Reads back through the listing endpoint, so it sees what a client would. No limit is sent,
  // which caps the result at the default of 100.
  std::set<std::string> Live(const std::string& ns) {
    std::set<std::string> out;
    // Kept in a named variable because looping over a member of the temporary would leave the
    // range dangling.
    const Json list = CallJSON("GET", "/api/v1/memories", "", "namespace=" + ns);
    for (const auto& m : list["memories"]) {
      out.insert(m["id"].get<std::string>());
    }
    return out;
  }

  tamri::testing::TempDir dir_;
  ManualClock clock_{TimePoint(std::chrono::seconds(1'767'225'600))};  // 2026-01-01 00:00:00 UTC
  std::unique_ptr<store::LanceDB> store_;
  governance::AgentRegistry registry_{clock_};
  std::unique_ptr<governance::EphemeralCleaner> cleaner_;
  http::Router router_;
  std::vector<std::string> invalidated_;
};

TEST_P(OperatorAPI, RegisterAndListAgents) {
  auto first = Call("POST", "/api/v1/agents/register", R"({"agent_id":"hermes"})");
  ASSERT_EQ(first.status, 201) << first.body;
  const Json info = Json::parse(first.body);
  const std::string key = info["api_key"];
  // 67 is the three characters of "ov-" plus 64 lowercase hex digits; the digit check below starts
  // at offset 3 to skip the prefix.
  EXPECT_EQ(key.size(), 67u);
  EXPECT_EQ(key.rfind("ov-", 0), 0u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  // Compared as raw text because a parsed object would not show that agent_id comes first, with
  // api_key right after it.
  EXPECT_EQ(first.body.substr(0, first.body.find("\"api_key\"")), R"({"agent_id":"hermes",)");
  EXPECT_EQ(info["quota"], (Json{{"recall_qps", 10}, {"commit_qps", 2}, {"burst", 20}}));
  EXPECT_EQ(info["registered"], "now");
  // Registering does not count as a request, so last_seen stays 0 until TouchAgent is called.
  EXPECT_EQ(info["last_seen"], 0);

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"agent_id":"hermes"})", 409, "agent already registered"},
      {"", 400, "invalid body"},
      {R"({"agent_id":7})", 400, "invalid body"},
      {"{}", 400, "agent_id required"},
      {R"({"agent_id":")" + std::string(257, 'a') + R"("})", 400, "agent_id too long"},
  };
  // The 409 case relies on "hermes" being registered above. Messages show only 40 characters of
  // the body, so the 257-character id does not flood the output.
  for (const auto& c : cases) {
    auto w = Call("POST", "/api/v1/agents/register", c.body);
    EXPECT_EQ(w.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(Json::parse(w.body)["error"], c.error) << c.body.substr(0, 40);
  }

  registry_.TouchAgent("hermes");
  registry_.TouchAgent("stranger");  // not registered: not listed
  auto list = Call("GET", "/api/v1/agents");
  // The raw body is searched for both the field name and the key's value, so a key leaking under
  // another name would also be caught.
  EXPECT_EQ(list.body.find("api_key"), std::string::npos);
  EXPECT_EQ(list.body.find(key), std::string::npos);
  const Json l = Json::parse(list.body);
  // A count of 1 also shows that the rejected registrations left nothing behind.
  EXPECT_EQ(l["count"], 1);
  EXPECT_EQ(l["agents"][0]["agent_id"], "hermes");
  EXPECT_EQ(l["agents"][0]["last_seen"], UnixMillis(clock_.Now()));
}

// Idleness counts from the later of the last request and the registration; only registered
// agents' ephemeral namespaces are cleaned, and only deletions count.
TEST_P(OperatorAPI, EphemeralCleanerSparesWorkingAgents) {
  // With no agents the list is null and not an empty array, and GET is served as well as POST.
  EXPECT_EQ(Call("GET", "/api/v1/admin/ephemeral/clean").body,
            "{\"cleaned_namespaces\":null,\"status\":\"cleaned\"}\n");
  for (const char* id : {"fresh", "busy", "gone"}) {
    ASSERT_EQ(Call("POST", "/api/v1/agents/register", Json{{"agent_id", id}}.dump()).status, 201);
    Put(std::string(id) + "-e1", std::string(id) + "-ephemeral", std::string("note of ") + id);
    Put(std::string(id) + "-e2", std::string(id) + "-ephemeral", std::string("more of ") + id);
    Put(std::string(id) + "-m", std::string(id) + "-main", std::string("kept of ") + id);
  }
  Put("nobody-e", "nobody-ephemeral", "never registered");

  // Thirty seconds without a request is not yet idle, so this run must delete nothing.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(CallJSON("POST", "/api/v1/admin/ephemeral/clean")["cleaned_namespaces"], nullptr);

  // Total age is now 630 seconds. "busy" is saved by a request at this moment and "fresh2" by its
  // registration, although its last_seen is still 0.
  clock_.Advance(std::chrono::minutes(10));
  registry_.TouchAgent("busy");
  ASSERT_EQ(Call("POST", "/api/v1/agents/register", R"({"agent_id":"fresh2"})").status, 201);
  Put("fresh2-e", "fresh2-ephemeral", "just registered");
  const Json done = CallJSON("POST", "/api/v1/admin/ephemeral/clean");
  // "fresh" registered 10.5 minutes ago and never seen since: idle.
  EXPECT_EQ(done["cleaned_namespaces"], (Json{"fresh-ephemeral", "gone-ephemeral"}));
  EXPECT_TRUE(Live("fresh-ephemeral").empty());
  EXPECT_TRUE(Live("gone-ephemeral").empty());
  EXPECT_EQ(Live("busy-ephemeral"), (std::set<std::string>{"busy-e1", "busy-e2"}));
  EXPECT_EQ(Live("fresh2-ephemeral"), (std::set<std::string>{"fresh2-e"}));
  EXPECT_EQ(Live("nobody-ephemeral"), (std::set<std::string>{"nobody-e"}));
  EXPECT_EQ(Live("gone-main"), (std::set<std::string>{"gone-m"}));
  // Only namespaces that lost memories are reported to the callback; the two earlier runs that
  // cleaned nothing added no entries.
  EXPECT_EQ(invalidated_, (std::vector<std::string>{"fresh-ephemeral", "gone-ephemeral"}));
  auto audit = CallJSON("GET", "/api/v1/admin/audit");
  // One audit entry per deleted memory: two namespaces with two memories each.
  EXPECT_EQ(audit["count"], 4);
  EXPECT_EQ(audit["audit_logs"][0]["reason"], "ephemeral_expired");
  // Nothing left to delete: nothing reported.
  EXPECT_EQ(CallJSON("POST", "/api/v1/admin/ephemeral/clean")["cleaned_namespaces"], nullptr);
}

// A leading number is enough ("12abc" gives 12), while text without one, zero and negatives fall
// back to the default. Values too large for int64_t must clamp to the maximum, not wrap or count
// as unparsable.
TEST(ParseLimit, Table) {
  struct Case {
    std::optional<std::string> text;
    int64_t want;
  } cases[] = {
      {std::nullopt, 100},
      {"abc", 100},
      {"0", 100},
      {"-5", 100},
      {"", 100},
      {"1", 1},
      {"12abc", 12},
      {"+7", 7},
      {"999", 999},
      {"1000", 1000},
      {"1001", 1000},
      {"5000", 1000},
      {"99999999999999999999", 1000},
      {"99999999999999999999999999999999999999", 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLimit(c.text, kListDefault, kListMax), c.want) << c.text.value_or("<absent>");
  }
  // The same rule with the export's bounds: the cap comes from the arguments and is 5000 here.
  EXPECT_EQ(ParseLimit("99999", kExportDefault, kExportMax), 5000);
}

// Listing items carry the stored namespace, importance and time; limits given as text saturate.
TEST_P(OperatorAPI, ListingCarriesWhatTheStoreHolds) {
  Put("m1", "team-main", "first");
  clock_.Advance(std::chrono::seconds(90));
  // Both namespace and category are empty. The unfiltered listing must still return this memory,
  // with the namespace key left out.
  Put("m2", "", "second", "");
  // The raw text pins the key order and the number format, such as importance written as 1.
  const std::string raw = Call("GET", "/api/v1/memories", "", "limit=99999999999999999999").body;
  EXPECT_NE(raw.find(R"({"id":"m1","content":"first","category":"distilled",)"
                     R"("namespace":"team-main","importance":1,"created_at":1767225600})"),
            std::string::npos)
      << raw;
  const Json all = Json::parse(raw);
  EXPECT_EQ(all["limit"], 1000);
  EXPECT_EQ(all["count"], 2);
  // Indexed by id so that the checks do not depend on the listing's order.
  std::map<std::string, Json> by_id;
  for (const auto& m : all["memories"]) by_id[m["id"]] = m;
  EXPECT_FALSE(by_id["m2"].contains("namespace"));
  EXPECT_EQ(by_id["m2"]["created_at"], 1767225690);
  const Json one = CallJSON("GET", "/api/v1/memories", "", "namespace=team-main&limit=abc");
  EXPECT_EQ(one["limit"], 100);
  EXPECT_EQ(one["count"], 1);
}

TEST_P(OperatorAPI, ExportBytes) {
  Put("m1", "team-main", "line one\nline two");
  // Separates the two times in the output: the heading shows 00:01:01, the moment of export, while
  // the memory keeps 00:00:00, its creation.
  clock_.Advance(std::chrono::seconds(61));
  const std::string head = "# Tamri记忆导出\n\n> 导出时间: 2026-01-01 00:01:01\n";
  auto none = Call("GET", "/api/v1/memories/export", "", "namespace=empty-main");
  // An export that matches nothing still produces the full heading, with a count of 0.
  EXPECT_EQ(none.body, head + "> 命名空间: empty-main | 条数: 0\n\n---\n\n");
  auto w = Call("GET", "/api/v1/memories/export", "", "namespace=team-main&limit=99999");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(w.GetHeader("Content-Disposition"), "attachment; filename=tamri-memories-20260101.md");
  EXPECT_EQ(w.body, head +
                        "> 命名空间: team-main | 条数: 1\n\n---\n\n"
                        "## M1 — m1\n\n"
                        "- **分类**: distilled\n"
                        "- **命名空间**: team-main\n"
                        "- **重要性**: 1.00\n"
                        "- **时间**: 2026-01-01 00:00:00\n\n"
                        "### 内容\n\n"
                        "line one\nline two\n\n---\n\n");
  // No category, no namespace.
  std::vector<store::MemoryRecord> bare(1);
  // Calls the formatter directly, so no store fills in fields. An empty namespace argument becomes
  // "all" in the heading, an empty category becomes "unknown", and the record's own namespace line
  // is dropped.
  bare[0].id = "b";
  bare[0].content = "c";
  // Tells rounding from truncation: two decimals give 0.46, not 0.45.
  bare[0].importance = 0.456;
  bare[0].created_at = clock_.Now();
  EXPECT_EQ(ExportMarkdown(bare, "", clock_.Now()),
            head +
                "> 命名空间: all | 条数: 1\n\n---\n\n## M1 — b\n\n- **分类**: unknown\n"
                "- **重要性**: 0.46\n- **时间**: 2026-01-01 00:01:01\n\n### 内容\n\nc\n\n---\n\n");
}

TEST_P(OperatorAPI, DeleteDistilledOnlyByDelete) {
  Put("m1", "team-main", "to go");
  auto get = Call("GET", "/api/v1/distilled/m1");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "404 page not found\n");
  EXPECT_EQ(get.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  // The GET must have no side effect, so the memory is still listed before the real deletion.
  EXPECT_EQ(Live("team-main"), (std::set<std::string>{"m1"}));
  auto del = Call("DELETE", "/api/v1/distilled/m1");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"id\":\"m1\",\"status\":\"deleted\"}\n");
  EXPECT_TRUE(Live("team-main").empty());
  const Json audit = CallJSON("GET", "/api/v1/admin/audit");
  // Exactly one entry: the DELETE is audited and the refused GET is not.
  ASSERT_EQ(audit["count"], 1);
  EXPECT_EQ(audit["audit_logs"][0]["original_id"], "m1");
  EXPECT_EQ(audit["audit_logs"][0]["reason"], "manual_delete");
}

// Duplicates by text or by stored vector; the oldest survives, deletions happen and are counted.
TEST_P(OperatorAPI, DedupPairs) {
  struct Mem {
    const char* id;
    const char* content;
  };
  // For three identical memories a dry run reports 3 merged, as many as the pairs ab, ac and bc,
  // and deletes none. The real run reports 2 for both counts, since only b and c go.
  struct Case {
    std::string name;
    std::vector<Mem> mems;
    bool dry_run;
    int merged, deleted;
    std::set<std::string> left;
  } cases[] = {
      {"three identical", {{"a", "same"}, {"b", "same"}, {"c", "same"}}, false, 2, 2, {"a"}},
      {"three identical dry",
       {{"a", "same"}, {"b", "same"}, {"c", "same"}},
       true,
       3,
       0,
       {"a", "b", "c"}},
      {"near vectors", {{"a", "x1 a fact"}, {"b", "x1 a fact, tilted"}}, false, 1, 1, {"a"}},
      {"far vectors", {{"a", "x1 a fact"}, {"b", "x2 another"}}, false, 0, 0, {"a", "b"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    // All cases share one store, so each has its own namespace and ids. Survivors of an earlier
    // case would otherwise be scanned again.
    const std::string ns = "dedup" + std::to_string(round++) + "-main";
    // Inserted newest first: the oldest memory is the last one the store is given.
    for (size_t i = c.mems.size(); i-- > 0;) {
      Put(c.mems[i].id + std::string("-") + ns, ns, c.mems[i].content);
      // Steps the clock back, so with three memories c is stored at T, b at T-10 and a at T-20.
      // "a" survives only if age is judged by creation time and not by insertion order.
      clock_.Advance(-std::chrono::seconds(10));
    }
    // Moves past every timestamp used so far, so the next case's memories and audit entries are
    // later than this one's.
    clock_.Advance(std::chrono::hours(1));
    const Json r = CallJSON("POST", "/api/v1/admin/dedup",
                            Json{{"namespace", ns}, {"dry_run", c.dry_run}}.dump());
    EXPECT_EQ(r["scanned"], c.mems.size()) << c.name;
    EXPECT_EQ(r["merged"], c.merged) << c.name;
    EXPECT_EQ(r["deleted"], c.deleted) << c.name;
    std::set<std::string> left;
    for (const auto& id : c.left) left.insert(id + "-" + ns);
    EXPECT_EQ(Live(ns), left) << c.name;
  }
  const Json audit = CallJSON("GET", "/api/v1/admin/audit");
  // The newest entry comes first. It belongs to round 2, "near vectors", because the last case
  // deletes nothing; the reason names the surviving memory.
  EXPECT_EQ(audit["audit_logs"][0]["reason"], "merged_into_a-dedup2-main");

  // An empty object is valid and falls back to a default namespace, whereas an empty body is
  // rejected.
  EXPECT_EQ(CallJSON("POST", "/api/v1/admin/dedup", "{}")["namespace"], "hermes-main");
  auto bad = Call("POST", "/api/v1/admin/dedup", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid body\"}\n");
}

// Every TEST_P runs once per store, with the value as its name suffix, so values may hold only
// letters, digits and underscores. SetUp tests for "sqlite" alone; any other value would get the
// in-memory store.
INSTANTIATE_TEST_SUITE_P(Stores, OperatorAPI, ::testing::Values("memory", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tamri::api
