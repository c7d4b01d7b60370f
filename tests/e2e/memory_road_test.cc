// The memory road against the running service and the local model server: commit, recall in
// every mode, feedback, correction with version history, and conflicts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>

#include "common/json.h"
#include "retrieval/embedder.h"
#include "store/records.h"
#include "store/sqlite_store.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

using testing::Process;
using testing::Service;
using testing::TempDir;
using testing::TestClient;
using namespace std::chrono_literals;

// The local model server, shared by every test of this file.
using Models = testing::LocalModels;

// What a call returned, in two forms: body for looking up fields, raw for comparing exact bytes
// such as null against an empty list. When the reply is not JSON, body is a discarded value and
// raw still holds the text.
struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  std::string fallback_header;
};

// One seeded memory.
struct Seed {
  // Seeds are written as positional lists, so the order of the fields is part of their use: id,
  // namespace and content come first, and a seed that sets importance must also spell out category
  // and agent.
  std::string id, ns, content, category = "general", agent = "seed-agent";
  double importance = 1.0;
};

// One column of one row of the service's database, read beside the running service (null when
// there is no such row).
Json Column(const std::string& db_path, const std::string& sql, const std::string& arg) {
  sqlite3* db = nullptr;
  Json out;
  // Opened read-only, so that looking at a row cannot change what the running service sees.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        // The value keeps the type SQLite stored it with, so a version compares as an integer and
        // an importance as a double. A NULL column leaves the result null, the same as a missing
        // row.
        switch (sqlite3_column_type(st, 0)) {
          case SQLITE_INTEGER:
            out = sqlite3_column_int64(st, 0);
            break;
          case SQLITE_FLOAT:
            out = sqlite3_column_double(st, 0);
            break;
          case SQLITE_TEXT:
            // SQLite owns this text only until the statement moves on or is finalized. The
            // assignment copies it into the Json value before that happens.
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            break;
          default:
            break;
        }
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class MemoryRoad : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start";
    // Takes the agent name from the second header of Service::Auth(), so this depends on the order
    // in which that list is built.
    agent_ = Service::Auth()[1].second;
  }

  // Starts the service on the parameter's backend; SQLite stores are seeded first.
  void StartService(const std::vector<Seed>& seeds = {}, bool models = true) {
    // Tests call this themselves, because each chooses its own seeds and whether the model
    // endpoints are set. With models false both endpoints stay unset, and the service runs without
    // embeddings or reranking from the local server.
    Service::Options o;
    o.env["STORAGE_BACKEND"] = GetParam();
    o.env["SQLITE_PATH"] = dir_.Join("tamri.db");
    if (models) {
      o.env["VLLM_ENDPOINT"] = Models::Get().url() + "/v1/embeddings";
      o.env["RERANK_ENDPOINT"] = Models::Get().url() + "/v1/rerank";
    }
    // Seeding comes before the start: it opens the database file, fills it and closes it again,
    // and only then does the service open the same path.
    if (!seeds.empty()) SeedSQLite(seeds);
    svc_ = Service::Start(o);
    ASSERT_NE(svc_, nullptr);
  }

  void SeedSQLite(const std::vector<Seed>& seeds) {
    // The in-memory store lives inside the service's process, so nothing can be put into it from
    // here ahead of the start.
    ASSERT_EQ(GetParam(), "sqlite") << "memories can be placed only in a SQLite store";
    auto embedder = retrieval::Embedder::NewEmbedder(Models::Get().url() + "/v1/embeddings");
    auto db = store::SQLiteClient::Open(dir_.Join("tamri.db"));
    ASSERT_TRUE(db.ok()) << db.message();
    for (const auto& s : seeds) {
      store::MemoryRecord m;
      m.id = s.id;
      m.ns = s.ns;
      m.agent_id = s.agent;
      m.content = s.content;
      m.category = s.category;
      m.tier = store::kTierNormal;
      m.quality_score = 0.5;
      // The vector comes from the model server that the service itself will query, which makes
      // stored and query vectors comparable.
      auto v = embedder->EncodeSingle(s.content);
      ASSERT_TRUE(v.ok()) << v.message();
      m.vector = *v;
      ASSERT_TRUE((*db)->InsertMemory(m).ok());
      // Importance is not set on the record above, so a value other than the default 1.0 is
      // written by a separate update after the insert.
      if (s.importance != 1.0) {
        ASSERT_TRUE((*db)->Update("memories", s.id, Json{{"importance", s.importance}}).ok());
      }
    }
    (*db)->Close();
  }

  // A null body is sent as an empty one, not as the text "null". Call("POST", path, nullptr) is
  // therefore a POST without any content. The generous timeout leaves room for requests that wait
  // on the model server.
  Reply Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = svc_->client().Do(method, path, body.is_null() ? "" : body.dump(), Headers(), 30s);
    Reply out;
    out.status = r.status;
    out.raw = r.body;
    out.body = Json::parse(r.body, nullptr, false);
    out.fallback_header = testing::HeaderOf(r, "X-Fallback");
    return out;
  }
  Reply Post(const std::string& path, const Json& body) { return Call("POST", path, body); }

  TestClient::Headers Headers() const {
    return {{"X-API-Key", Service::kApiKey},
            {"X-Agent-ID", agent_},
            {"Content-Type", "application/json"}};
  }

  // The service answers null instead of an empty list in some cases, and both come out here as an
  // empty vector. The order of the hits is kept, so front() is the best one.
  static std::vector<std::string> Ids(const Json& results) {
    std::vector<std::string> out;
    if (!results.is_array()) return out;
    for (const auto& r : results) out.push_back(r.value("id", ""));
    return out;
  }

  static bool Has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  }

  // The directory is declared before the service, so the service is destroyed first and its files
  // are not taken away while it runs.
  TempDir dir_;
  std::string agent_;
  std::unique_ptr<Service> svc_;
};

// ---- on both stores ----

TEST_P(MemoryRoad, CommitRepliesAndRejects) {
  StartService();
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{not json", 400, "invalid body"},
      {R"({"agent_id": "a", "content": 5})", 400, "invalid body"},
      {R"({"agent_id": "a"})", 400, "agent_id and content required"},
      {R"({"content": "x"})", 400, "agent_id and content required"},
  };
  for (const auto& c : cases) {
    // Sent through the client directly, since Post takes a Json value and could not carry a body
    // that is not valid JSON.
    auto r = svc_->client().Do("POST", "/api/v1/commit", c.body, Headers());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.body;
  }
  auto fresh = Post("/api/v1/commit",
                    {{"agent_id", "claude"}, {"content", "the staging database moved to host b7"}});
  EXPECT_EQ(fresh.status, 201) << fresh.raw;
  EXPECT_EQ(fresh.body["status"], "ok");
  // A fresh commit is only recorded as an episode at this point. The memory is distilled from it
  // later in the background, so there is no memory id to report yet.
  EXPECT_EQ(fresh.body["memory_id"], "");
  EXPECT_TRUE(fresh.body["distill_note"].is_string());
  EXPECT_TRUE(fresh.body["episode_id"].get<std::string>().starts_with("ep_"));
  EXPECT_FALSE(fresh.body.contains("conflicts"));
}

TEST_P(MemoryRoad, CommitWithTheEmbedderDownWarns) {
  // Without the model endpoints the text cannot be encoded. The commit is still accepted with 201
  // and gets its episode, and the failure shows only as a warning in the reply.
  StartService({}, /*models=*/false);
  auto r = Post("/api/v1/commit", {{"agent_id", "claude"}, {"content", "fresh text"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(r.body.value("warning", "").starts_with("encode failed: ")) << r.raw;
  EXPECT_TRUE(r.body["episode_id"].is_string());
}

TEST_P(MemoryRoad, BatchCommit) {
  StartService();
  auto empty = Post("/api/v1/batch-commit", {{"items", Json::array()}});
  EXPECT_EQ(empty.status, 201);
  // Compared as bytes because the shape matters to clients: ids is null and not an empty list, and
  // the reply ends in a newline.
  EXPECT_EQ(empty.raw, "{\"count\":0,\"ids\":null,\"status\":\"ok\"}\n");
  auto two = Post("/api/v1/batch-commit",
                  {{"items",
                    {{{"agent_id", "a"}, {"content", "one"}},
                     {{"agent_id", "b"}, {"content", "two"}, {"category", "user_pref"}}}}});
  EXPECT_EQ(two.status, 201);
  EXPECT_EQ(two.body["count"], 2);
  ASSERT_EQ(two.body["ids"].size(), 2u);
  EXPECT_NE(two.body["ids"][0], two.body["ids"][1]);
  // An empty list of items is accepted above, but a request without any body is refused.
  EXPECT_EQ(Call("POST", "/api/v1/batch-commit", nullptr).status, 400);
}

TEST_P(MemoryRoad, RecallDefaultsAndEmptyAnswers) {
  StartService();
  EXPECT_EQ(Post("/api/v1/recall", {{"limit", 3}}).body["error"], "query required");
  // A limit of 1.5 is valid JSON but not an integer, so the whole body is rejected and the
  // fraction is not rounded away.
  EXPECT_EQ(Post("/api/v1/recall", {{"query", "x"}, {"limit", 1.5}}).body["error"], "invalid body");
  // Nothing stored: the graph mode answers null, hybrid an empty list.
  auto graph = Post("/api/v1/recall", {{"query", "gpu"}, {"mode", "graph"}});
  EXPECT_EQ(graph.status, 200);
  // The raw text tells null from an empty list, which a count of 0 alone would not.
  EXPECT_EQ(graph.raw, "{\"count\":0,\"results\":null}\n");
  auto hybrid = Post("/api/v1/recall", {{"query", "gpu"}, {"agent_id", "hermes-a06"}});
  EXPECT_EQ(hybrid.status, 200);
  EXPECT_EQ(hybrid.body["count"], 0);
  auto dbg = Post("/api/v1/recall/debug", {{"query", "gpu"}});
  ASSERT_EQ(dbg.status, 200);
  // With no candidates the trace stops after the search, so there are two steps here and four once
  // there is something to rerank.
  ASSERT_EQ(dbg.body["steps"].size(), 2u);
  EXPECT_EQ(dbg.body["steps"][1]["detail"], "0 candidates");
  EXPECT_TRUE(Post("/api/v1/bootstrap", nullptr).body["results"].is_array());
  auto stats = Call("GET", "/api/v1/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_TRUE(stats.body.contains("backend")) << stats.raw;
}

TEST_P(MemoryRoad, FeedbackOnUnknownMemoriesAndVersionRoutes) {
  StartService();
  // Feedback on an id that does not exist is answered with ok, so a caller cannot tell from the
  // reply whether a memory was there. The deprecation below behaves the same way.
  EXPECT_EQ(Post("/api/v1/feedback/useful", {{"memory_id", "no-such-id"}}).raw,
            "{\"memory_id\":\"no-such-id\",\"status\":\"ok\"}\n");
  EXPECT_EQ(Post("/api/v1/feedback/not-useful", {{"memory_id", ""}}).body["error"],
            "memory_id required");
  EXPECT_EQ(Post("/api/v1/feedback/deprecate", {{"memory_id", "m2"}}).body["status"], "deprecated");
  EXPECT_EQ(Post("/api/v1/feedback/correct", {{"memory_id", "m"}}).body["error"],
            "memory_id and new_content required");
  EXPECT_EQ(Call("GET", "/api/v1/memory/").body["error"], "id required");
  // The unsupported method gets the plain text 404 of the router instead of a JSON error, so the
  // body is compared as text.
  auto post = svc_->client().Do("POST", "/api/v1/memory/abc", "", Headers());
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "404 page not found\n");
  auto conflicts_post = svc_->client().Do("POST", "/api/v1/conflicts", "", Headers());
  EXPECT_EQ(conflicts_post.status, 404);
  auto resolve = Post("/api/v1/conflicts/resolve", {{"conflict_id", "nope"}, {"resolution", "x"}});
  // Resolving an unknown conflict also succeeds and echoes the id. Only missing fields are
  // refused.
  EXPECT_EQ(resolve.raw, "{\"conflict_id\":\"nope\",\"status\":\"resolved\"}\n");
  EXPECT_EQ(Post("/api/v1/conflicts/resolve", {{"conflict_id", "nope"}}).body["error"],
            "conflict_id and resolution required");
}

// A distilled memory takes the wording of a near-duplicate commit, and recall shows it at once
// (the cached answer with the old wording is dropped); the merged memory keeps catching
// duplicates.
TEST_P(MemoryRoad, DistilledMemoryTakesTheMergedWording) {
  StartService();
  // One fixed request serves all recalls of this test, so they all ask the same cached question.
  // Any change to it between calls would bypass the cached answer that the test is about.
  const Json recall = {{"query", "release train tuesday"}, {"namespace", "merge-main"}};
  const std::string first = "the release train leaves every second tuesday at noon";
  // Differs from the first text only in capitals and the final full stop: close enough to merge,
  // but not identical.
  const std::string reworded = "The release train leaves every second Tuesday at noon.";
  ASSERT_EQ(Post("/api/v1/commit",
                 {{"agent_id", "claude"}, {"namespace", "merge-main"}, {"content", first}})
                .status,
            201);
  // Without a language model the episode becomes one raw fact: the text itself.
  std::string id;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (id.empty() && std::chrono::steady_clock::now() < deadline) {
    // While nothing is stored the results may be null. Looping over a null Json value runs zero
    // times, so the poll simply goes on.
    const Json results = Post("/api/v1/recall", recall).body["results"];
    for (const auto& r : results) {
      // Matches on the exact text, so the id is taken only from the memory that this commit
      // produced.
      if (r.value("content", "") == first) id = r.value("id", "");
    }
    if (id.empty()) std::this_thread::sleep_for(50ms);  // the flush runs in the background
  }
  ASSERT_FALSE(id.empty()) << "the episode was not distilled";
  ASSERT_EQ(Post("/api/v1/recall", recall).body["results"][0]["content"], first);  // cached now

  auto near = Post("/api/v1/commit",
                   {{"agent_id", "claude"}, {"namespace", "merge-main"}, {"content", reworded}});
  EXPECT_EQ(near.status, 200) << near.raw;
  EXPECT_EQ(near.body["reason"], "near_dup");
  // The duplicate merges into the existing memory. The id stays the same while the content is
  // replaced, so references to the memory stay valid.
  EXPECT_EQ(near.body["memory_id"], id);
  auto after = Post("/api/v1/recall", recall);
  // Checked fatally before the first result is indexed, so an empty answer ends the test with the
  // raw reply shown.
  ASSERT_GE(after.body["results"].size(), 1u) << after.raw;
  EXPECT_EQ(after.body["results"][0]["id"], id);
  EXPECT_EQ(after.body["results"][0]["content"], reworded);

  // The stored wording is now the reworded one, so repeating it is an exact duplicate. The second
  // round shows that merging an exact duplicate leaves the memory able to catch the next one.
  for (int i = 0; i < 2; ++i) {
    auto again = Post("/api/v1/commit",
                      {{"agent_id", "claude"}, {"namespace", "merge-main"}, {"content", reworded}});
    EXPECT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(again.body["reason"], "exact_dup");
    EXPECT_EQ(again.body["memory_id"], id);
  }
}

// Every MemoryRoad test runs once per backend, and the backend becomes the suffix of its name, as
// in Stores/MemoryRoad.BatchCommit/sqlite. The parameter goes straight into STORAGE_BACKEND.
INSTANTIATE_TEST_SUITE_P(Stores, MemoryRoad, ::testing::Values("memory", "sqlite"),
                         [](const auto& info) { return info.param; });

// ---- with memories placed in a SQLite store ----

class SeededRoad : public MemoryRoad {};

// Two memories in claude-main and five in shared. Tests below rely on these numbers: the debug
// trace expects 7 candidates from 2 namespaces, and a recall in shared with a limit of 5 expects
// exactly 5. Adding or moving a memory means adjusting them.
std::vector<Seed> TeamMemories() {
  return {
      {"m-gpu", "claude-main", "the gpu driver on the build box is version 550"},
      {"m-deploy", "claude-main", "deploys run from the release branch every friday"},
      {"m-port", "shared", "the recall service listens on port 7821"},
      {"m-redis", "shared", "Redis 支持集群"},
      {"m-owner", "shared", "the owner prefers short answers"},
      {"m-nginx", "shared", "nginx proxies the dashboard on port 8080"},
      {"m-cpu", "shared", "the build box has sixteen cpu cores"},
  };
}

TEST_P(SeededRoad, RecallInEveryMode) {
  StartService(TeamMemories());
  // No namespace is given, only the agent. The search then covers the agent's own claude-main and
  // also shared.
  auto hybrid = Post("/api/v1/recall", {{"query", "gpu driver version"}, {"agent_id", "claude"}});
  ASSERT_EQ(hybrid.status, 200) << hybrid.raw;
  auto ids = Ids(hybrid.body["results"]);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "m-gpu");
  EXPECT_FALSE(hybrid.body.contains("mode"));
  auto semantic =
      Post("/api/v1/recall",
           {{"query", "gpu driver version"}, {"agent_id", "claude"}, {"mode", "semantic"}});
  // Semantic mode must give the same ids in the same order as the default mode for this question.
  EXPECT_EQ(Ids(semantic.body["results"]), ids);

  auto keyword = Post(
      "/api/v1/recall",
      {{"query", "gpu driver"}, {"namespace", "claude-main"}, {"mode", "keyword"}, {"limit", 2}});
  EXPECT_EQ(keyword.body["mode"], "keyword");
  ASSERT_GE(keyword.body["results"].size(), 1u);
  EXPECT_LE(keyword.body["results"].size(), 2u);
  EXPECT_EQ(keyword.body["results"][0]["id"], "m-gpu");
  // The memory holds both words of the query, and its keyword score is the full 1.
  EXPECT_EQ(keyword.body["results"][0]["score"], 1);

  // Graph mode has no search of its own: the shared top-up, at most 5, at 0.5.
  auto graph =
      Post("/api/v1/recall", {{"query", "port"}, {"agent_id", "claude"}, {"mode", "graph"}});
  ASSERT_EQ(graph.status, 200);
  EXPECT_GE(graph.body["count"], 1);
  EXPECT_LE(graph.body["count"], 5);
  // The uniform score marks these results as the top-up, since ranked hits would carry scores of
  // their own.
  for (const auto& r : graph.body["results"]) EXPECT_EQ(r["score"], 0.5);

  auto debug =
      Post("/api/v1/recall/debug", {{"query", "gpu driver"}, {"agent_id", "claude"}, {"limit", 2}});
  ASSERT_EQ(debug.status, 200);
  std::vector<std::string> steps;
  for (const auto& s : debug.body["steps"]) steps.push_back(s["step"]);
  // The order is checked as well as the names: the query is encoded, candidates are fetched, the
  // reranker scores them, and mmr makes the last selection.
  EXPECT_EQ(steps, (std::vector<std::string>{"encode", "ann_search", "rerank", "mmr"}));
  EXPECT_EQ(debug.body["steps"][0]["detail"], "dim=1024");
  EXPECT_EQ(debug.body["steps"][1]["detail"], "7 candidates from 2 namespaces");
  EXPECT_EQ(debug.body["steps"][2]["status"], "ok");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // score after the prefix depends on the model and is left open.
  EXPECT_EQ(debug.body["steps"][2]["detail"].get<std::string>().rfind("ranker=api, top_score=", 0),
            0u)
      << debug.body["steps"][2];
  // The limit of 2 applies to the final results, not to the 7 candidates that went into the
  // reranker.
  EXPECT_LE(debug.body["count"], 2);
  EXPECT_TRUE(debug.body["total_ms"].is_number_integer());
}

TEST_P(SeededRoad, LimitIsPartOfTheCachedQuestion) {
  StartService(TeamMemories());
  Json q = {{"query", "build box"}, {"namespace", "shared"}};
  // The small limit goes first on purpose. If the cache ignored the limit, the second request
  // would get the stored 2 results back instead of 5.
  q["limit"] = 2;
  EXPECT_EQ(Post("/api/v1/recall", q).body["count"], 2);
  q["limit"] = 5;
  // All five memories of shared are returned although only one mentions the build box, because the
  // nearest vectors fill the limit whatever their distance.
  EXPECT_EQ(Post("/api/v1/recall", q).body["count"], 5);
  EXPECT_EQ(Post("/api/v1/recall", q).body["count"], 5);  // the same request again
}

TEST_P(SeededRoad, ThinAnswersAreToppedUpFromShared) {
  StartService({{"m-only", "lonely-main", "the lonely agent keeps one note"},
                {"s1", "shared", "shared fact one"},
                {"s2", "shared", "shared fact two"}});
  auto r = Post("/api/v1/recall",
                {{"query", "lonely note"}, {"namespace", "lonely-main"}, {"limit", 1}});
  // Three results come back for a limit of 1: the one memory of the namespace plus both shared
  // ones, so the top-up is not cut to the limit. The ids are compared as a set because their order
  // does not matter here.
  auto ids = Ids(r.body["results"]);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"m-only", "s1", "s2"}));
  // A recall in "shared" itself is not topped up.
  auto shared =
      Post("/api/v1/recall", {{"query", "shared fact one"}, {"namespace", "shared"}, {"limit", 1}});
  EXPECT_EQ(shared.body["count"], 1);
}

TEST_P(SeededRoad, DuplicatesMergeAndContradictionsBecomeConflicts) {
  // Besides the duplicate, five memories near it: a merged memory whose importance sank would
  // fall out of the five candidates of the duplicate check.
  StartService(
      {{"m-dup", "claude-main", "the staging database lives on host b7", "general", "claude", 0.9},
       {"m-s1", "claude-main", "the staging database backup runs on host b9"},
       {"m-s2", "claude-main", "the staging database schema is owned by the data team"},
       {"m-s3", "claude-main", "the staging database replicas live on hosts c1 and c2"},
       {"m-s4", "claude-main", "the staging database is restarted every sunday"},
       {"m-s5", "claude-main", "the staging database uses postgres version 15"},
       {"m-redis", "shared", "Redis 支持集群"}});
  const std::string db = dir_.Join("tamri.db");
  const Json query = {{"query", "staging database host b7"}, {"agent_id", "claude"}};
  // Finds a memory by id wherever it is ranked. The placeholder text for a missing one makes a
  // failed comparison readable.
  auto content_of = [](const Json& results, const std::string& id) {
    for (const auto& r : results) {
      if (r.value("id", "") == id) return r.value("content", "");
    }
    return std::string("(not recalled)");
  };
  // Recall once, so that an answer with the old wording is cached.
  ASSERT_EQ(content_of(Post("/api/v1/recall", query).body["results"], "m-dup"),
            "the staging database lives on host b7");

  struct Step {
    std::string content, reason;
    int64_t version;
    double importance;
  };
  // The steps build on each other and must run in this order. Importance rises by 0.05 per merge
  // and stops at 1.0: 0.9, 0.95, 1.0, 1.0. The version rises by one each time, also when the text
  // is unchanged. The third step repeats the wording stored by the second, so it is an exact
  // duplicate again.
  const Step steps[] = {
      {"the staging database lives on host b7", "exact_dup", 2, 0.95},
      {"The staging database lives on host b7.", "near_dup", 3, 1.0},
      {"The staging database lives on host b7.", "exact_dup", 4, 1.0},
  };
  for (const auto& s : steps) {
    auto r = Post("/api/v1/commit", {{"agent_id", "claude"}, {"content", s.content}});
    // A merge answers 200 and names the existing memory, while a commit that creates something
    // answers 201.
    EXPECT_EQ(r.status, 200) << s.content << ": " << r.raw;
    EXPECT_EQ(r.body["reason"], s.reason) << r.raw;
    EXPECT_EQ(r.body["memory_id"], "m-dup") << r.raw;
    EXPECT_EQ(r.body["status"], "merged");
    // Read from the database file, because the commit's reply does not show whether the row itself
    // was updated.
    EXPECT_EQ(Column(db, "SELECT version FROM memories WHERE id=?", "m-dup"), s.version);
    // Compared with a tolerance, since sums of values such as 0.9 and 0.05 are not exact in binary
    // floating point.
    EXPECT_NEAR(Column(db, "SELECT importance FROM memories WHERE id=?", "m-dup").get<double>(),
                s.importance, 1e-9);
  }

  // The merged wording is what recall now shows (the cached answer was dropped).
  EXPECT_EQ(content_of(Post("/api/v1/recall", query).body["results"], "m-dup"),
            "The staging database lives on host b7.");

  // A classified commit ("Redis" is no shared keyword, but the category is) contradicting a
  // stored memory.
  auto contra = Post(
      "/api/v1/commit",
      {{"agent_id", "claude"}, {"category", "infrastructure"}, {"content", "Redis 不支持集群"}});
  // The contradicting commit is accepted with 201. The conflict is reported next to it, with the
  // content of the memory it disagrees with, and does not block it.
  EXPECT_EQ(contra.status, 201) << contra.raw;
  EXPECT_EQ(contra.body["conflicts"], Json::array({"Redis 支持集群"}));

  auto list = Call("GET", "/api/v1/conflicts");
  // Fatal on purpose, because the first conflict is indexed just below.
  ASSERT_EQ(list.body["count"], 1) << list.raw;
  EXPECT_EQ(list.body["pending"], 1);
  const Json c = list.body["conflicts"][0];
  EXPECT_EQ(c["entity"], "Redis");
  EXPECT_EQ(c["type"], "fact_conflict");
  EXPECT_EQ(c["strategy"], "ask_user");
  EXPECT_TRUE(c["id"].get<std::string>().starts_with("conflict_"));
  auto resolved =
      Post("/api/v1/conflicts/resolve", {{"conflict_id", c["id"]}, {"resolution", "keep_new"}});
  EXPECT_EQ(resolved.body["status"], "resolved");
  // A resolved conflict leaves the list entirely instead of staying with another status, and the
  // empty list is written as null.
  EXPECT_EQ(Call("GET", "/api/v1/conflicts").raw,
            "{\"conflicts\":null,\"count\":0,\"pending\":0}\n");
}

TEST_P(SeededRoad, FeedbackCorrectionAndDeprecation) {
  StartService(TeamMemories());
  EXPECT_EQ(Post("/api/v1/feedback", {{"memory_id", "m-gpu"}, {"useful", false}}).raw,
            "{\"status\":\"ok\"}\n");
  Json q = {{"query", "gpu driver version"}, {"agent_id", "claude"}};
  // Besides checking the hit, this caches the answer with version 550. Without it, the recall
  // after the correction would not show that the old answer is dropped.
  ASSERT_EQ(Post("/api/v1/recall", q).body["results"][0]["id"], "m-gpu");

  auto corrected = Post(
      "/api/v1/feedback/correct",
      {{"memory_id", "m-gpu"}, {"new_content", "the gpu driver on the build box is version 555"}});
  EXPECT_EQ(corrected.raw, "{\"memory_id\":\"m-gpu\",\"status\":\"corrected\"}\n");
  auto versions = Call("GET", "/api/v1/memory/m-gpu/versions");
  ASSERT_EQ(versions.status, 200) << versions.raw;
  EXPECT_EQ(versions.body["memory_id"], "m-gpu");
  // The memory was seeded without history, so the single entry comes from the correction above.
  ASSERT_EQ(versions.body["count"], 1);
  EXPECT_EQ(versions.body["versions"][0]["source"], "yoral_correction");
  // The same question now sees the corrected text at once.
  EXPECT_EQ(Post("/api/v1/recall", q).body["results"][0]["content"],
            "the gpu driver on the build box is version 555");

  EXPECT_EQ(Post("/api/v1/feedback/deprecate", {{"memory_id", "m-gpu"}, {"reason", "old"}})
                .body["status"],
            "deprecated");
  // The same question a third time: a deprecated memory has to disappear from the cached answer as
  // well as from new searches.
  EXPECT_FALSE(Has(Ids(Post("/api/v1/recall", q).body["results"]), "m-gpu"));

  // seed-agent is the default agent of a Seed, so it is the agent that the team memories belong
  // to.
  auto boot = Call("GET", "/api/v1/bootstrap?agent_id=seed-agent");
  ASSERT_EQ(boot.status, 200);
  EXPECT_EQ(boot.body["strategy"], "importance_ranked");
  EXPECT_GE(boot.body["count"], 1);
}

// A commit naming its namespace publishes "cache.invalidate", which the service's own "self"
// subscriber handles in process: the namespace's cached answers are dropped, and no delivery is
// attempted over HTTP.
TEST_P(SeededRoad, CommitNamingItsNamespaceDropsTheCachedAnswers) {
  StartService({{"m-wiki", "wiki-main", "the team wiki moved to the new intranet host"}});
  const std::string db = dir_.Join("tamri.db");
  const Json query = {{"query", "team wiki host"}, {"namespace", "wiki-main"}};
  // The first recall fills the cache with the old text, which the rest of the test depends on.
  ASSERT_EQ(Post("/api/v1/recall", query).body["results"][0]["content"],
            "the team wiki moved to the new intranet host");
  // The row changes behind the service's back: recall still answers from its cache.
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 10000);  // the service may be writing at that moment
    // Written past the service, so no code of its own learns about the change and nothing drops
    // the cached answer.
    ASSERT_EQ(sqlite3_exec(h,
                           "UPDATE memories SET content='the team wiki moved to host w2' "
                           "WHERE id='m-wiki'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the next recall, so the test's own connection does not keep the file busy.
    sqlite3_close(h);
  }
  // The control for the test: it shows that the cache really is in use. If recall read the row
  // each time, the new text would appear without any event and the final check would prove
  // nothing.
  ASSERT_EQ(Post("/api/v1/recall", query).body["results"][0]["content"],
            "the team wiki moved to the new intranet host");

  // Too short to be distilled: only the commit's event can drop the cached answer.
  EXPECT_EQ(Post("/api/v1/commit",
                 {{"agent_id", "claude"}, {"namespace", "wiki-main"}, {"content", "noted"}})
                .status,
            201);
  std::string now;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The event is handled some time after the commit has been answered, so the recall is repeated
  // until the new text shows up or the deadline passes.
  while (std::chrono::steady_clock::now() < deadline) {
    const Json results = Post("/api/v1/recall", query).body["results"];
    // Null or empty results become an empty string, so the loop goes on without indexing into
    // nothing.
    now = results.is_array() && !results.empty() ? results[0].value("content", "") : "";
    if (now == "the team wiki moved to host w2") break;
    std::this_thread::sleep_for(20ms);  // the events are published in the background
  }
  // Checked after the loop, so running out of time fails here and shows the last text that was
  // recalled.
  EXPECT_EQ(now, "the team wiki moved to host w2");
  EXPECT_EQ(svc_->process().Stderr().find("[eventbus] fire"), std::string::npos)
      << svc_->process().Stderr();
}

// Only the SQLite backend, because these tests place their memories in the database file before
// the service starts.
INSTANTIATE_TEST_SUITE_P(SQLite, SeededRoad, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tamri
