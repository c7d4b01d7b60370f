// The note vault and the recall evaluation from outside: the real tamrid with its vault in a
// temporary directory, and an evaluation over a seeded SQLite store with the local model server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "retrieval/embedder.h"
#include "store/records.h"
#include "store/sqlite_store.h"
#include "tests/support/local_models.h"
#include "tests/support/support.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Service;
using testing::TempDir;
using Models = testing::LocalModels;

// The non-throwing overload hands back a discarded value for malformed text, so a bad body is
// reported as a test failure with the body printed instead of as an exception.
Json Parse(const http::ClientResponse& r) {
  auto v = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << r.body;
  return v;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of the direct entries only, with subdirectories and symlinks included. The sorted set
// makes comparisons independent of the order in which the directory is read. A missing directory
// throws.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The steps share one vault and build on each other, so their order matters: each pull count
// depends on what the earlier pushes, pulls and edits left behind.
TEST(VaultE2E, PushEditPullAndFindNotesByEntity) {
  auto svc = Service::Start();
  ASSERT_NE(svc, nullptr);
  const auto& c = svc->client();
  const std::string vault = svc->dir().Join("vault");
  const std::string folder = vault + "/02-Memory";

  // This must run before any note is written, because the first WriteFile creates the vault
  // directory. Comparing the whole object also catches an added or missing field.
  EXPECT_EQ(
      Parse(c.Get("/api/v1/obsidian/status", Service::Auth())),
      (Json{{"last_sync", "0001-01-01T00:00:00Z"}, {"vault_exists", false}, {"vault_path", ""}}));

  // The owner's own notes, one named like a memory about to be pushed.
  svc->dir().WriteFile("vault/02-Memory/GPU driver updated to 550.md", "my own GPU note\n");
  // The word CUDA in this note is what the entity lookup at the end of the test finds. The name
  // has nothing in common with a pushed memory, so this file is expected to keep it.
  svc->dir().WriteFile("vault/02-Memory/ideas.md",
                       "---\ntags: idea\n---\nTry the CUDA 12 toolkit\n");
  svc->dir().WriteFile("vault/projects/docker.md", "# Containers\nThe build runs in Docker.\n");

  // Only the first memory carries a category and a score; the other two show that an id and
  // content are enough.
  const Json push = {{"memories",
                      {{{"id", "m-en"},
                        {"content", "GPU driver updated to 550"},
                        {"category", "fact"},
                        {"quality_score", 0.9}},
                       {{"id", "m-zh1"}, {"content", "显卡驱动已经更新到五百五十版本"}},
                       {{"id", "m-zh2"}, {"content", "内存条已经换成六十四吉字节了"}}}}};
  auto pushed = c.Post("/api/v1/obsidian/push", push.dump(), Service::Auth());
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(Parse(pushed),
            (Json{{"count", 3}, {"failed", 0}, {"status", "pushed"}, {"written", 3}}));
  // The two Chinese texts have 15 and 14 characters, yet both are expected to become the same ten
  // underscores, so their file names collide on purpose.
  const std::string cjk(10, '_');
  // When a name is taken, the later note gets its memory id appended. m-en yields to the owner's
  // file, and m-zh2 yields to m-zh1, which comes earlier in the same push.
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"GPU driver updated to 550.md",
                                                    "GPU driver updated to 550 m-en.md", "ideas.md",
                                                    cjk + ".md", cjk + " m-zh2.md"}));
  EXPECT_EQ(Read(folder + "/GPU driver updated to 550.md"), "my own GPU note\n");

  // The first pull imports the owner's two notes, not the service's own.
  auto pulled = c.Post("/api/v1/obsidian/pull", "{}", Service::Auth());
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  // The two are the GPU note and ideas.md. projects/docker.md lies outside 02-Memory and is not
  // counted.
  EXPECT_EQ(Parse(pulled), (Json{{"count", 2}, {"status", "pulled"}}));

  // The owner edits one pushed note; a symlinked note appears. Only the edit is imported.
  {
    // The name without an id belongs to m-zh1.
    const std::string path = folder + "/" + cjk + ".md";
    std::string text = Read(path);
    // The new words go at the end of the note's own text, just before the footer that the service
    // wrote. If the footer's start changed, find would return npos and insert would throw, ending
    // the test here.
    text.insert(text.find("\n\n---\n*由"), "，并且重启过");
    // The temporary stream is closed at the end of this statement, so the edit is on disk before
    // the next pull.
    std::ofstream(path, std::ios::binary) << text;
  }
  TempDir outside;
  outside.WriteFile("secret.md", "a secret outside the vault");
  fs::create_symlink(outside.Join("secret.md"), folder + "/secret.md");
  EXPECT_EQ(Parse(c.Post("/api/v1/obsidian/pull", "{}", Service::Auth()))["count"], 1);
  // Pulling again without a change must find nothing, which shows that the edit from the previous
  // pull is remembered as imported.
  EXPECT_EQ(Parse(c.Post("/api/v1/obsidian/pull", "{}", Service::Auth()))["count"], 0);
  EXPECT_EQ(Read(folder + "/GPU driver updated to 550.md"), "my own GPU note\n");

  // Folders that lead out of the vault, by ".." or through a symlink, are refused.
  fs::create_directory_symlink(outside.path(), vault + "/link");
  // The second path starts in a real folder and then climbs out, ending at the same place as the
  // first: "escape" beside the vault. The last one names a folder that does not exist yet below
  // the symlink, so a check of existing paths alone would not catch it.
  for (const char* f : {"../escape", "02-Memory/../../escape", "link", "link/deeper"}) {
    auto r = c.Post(
        "/api/v1/obsidian/push",
        Json{{"folder", f}, {"memories", {{{"id", "m-x"}, {"content", "escape try"}}}}}.dump(),
        Service::Auth());
    EXPECT_EQ(r.status, 400) << f;
    EXPECT_EQ(Parse(r), (Json{{"error", "invalid folder"}})) << f;
    EXPECT_EQ(c.Post("/api/v1/obsidian/pull", Json{{"folder", f}}.dump(), Service::Auth()).status,
              400)
        << f;
  }
  // A 400 alone would not show that nothing was written first, so both possible targets are
  // checked on disk.
  EXPECT_EQ(FilesIn(outside.path()), (std::set<std::string>{"secret.md"}));
  EXPECT_FALSE(fs::exists(svc->dir().Join("escape")));
  EXPECT_EQ(Parse(c.Post("/api/v1/obsidian/push", "not json", Service::Auth())),
            (Json{{"error", "invalid body"}}));
  // This body is valid JSON of the wrong type, a different case from the unparsable one above.
  EXPECT_EQ(c.Post("/api/v1/obsidian/push", R"({"memories": "x"})", Service::Auth()).status, 400);

  auto status = Parse(c.Get("/api/v1/obsidian/status", Service::Auth()));
  EXPECT_EQ(status["vault_path"], vault);
  EXPECT_EQ(status["vault_exists"], true);
  EXPECT_NE(status["last_sync"], "0001-01-01T00:00:00Z");

  // Notes by entity: the entity itself and its graph neighbours; the service's notes and the
  // symlinked note are not searched.
  ASSERT_EQ(
      c.Post("/api/v1/graph/edge", R"({"from": "n_cuda", "to": "n_docker", "relation": "runs_in"})",
             Service::Auth())
          .status,
      200);
  // ideas.md matches through its text. projects/docker.md never mentions CUDA and is reached only
  // through the edge from n_cuda to n_docker, so the edge has to exist before this request.
  auto notes = Parse(c.Get("/api/v1/graph/notes?entity=CUDA", Service::Auth()));
  EXPECT_EQ(notes["entity"], "CUDA");
  ASSERT_EQ(notes["notes_count"], 2) << notes.dump();
  std::set<std::string> paths;
  for (const auto& n : notes["notes"]) paths.insert(n["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{"02-Memory/ideas.md", "projects/docker.md"}));
  for (const auto& n : notes["notes"]) {
    // The note is picked by path because the order of the results is not part of what is tested.
    // Its title comes from the heading, not from the file name.
    if (n["path"] == "projects/docker.md") {
      EXPECT_EQ(n["title"], "Containers");
      EXPECT_EQ(n["entities"], (Json{"n_docker"}));
    }
  }
  auto none = Parse(c.Get("/api/v1/graph/notes?entity=nothing_here", Service::Auth()));
  EXPECT_EQ(none["notes"], nullptr);
  EXPECT_EQ(none["notes_count"], 0);
}

// recall_count of a memory in the service's database, read beside the running service.
int64_t RecallCount(const std::string& db_path, const std::string& id) {
  // The result stays -1 when the database cannot be opened or has no such row, so a caller can
  // tell that from a real count of 0.
  sqlite3* db = nullptr;
  int64_t out = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT recall_count FROM memories WHERE id = ?", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    }
    // Finalizing a null statement is harmless, so this also covers a failed prepare. The close
    // below is needed even after a failed open, since SQLite may still hand out a handle then.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The store is filled and closed before the service opens the same file. The evaluation must come
// before the ordinary recall, because that recall changes the counts and the cache that are
// compared here.
TEST(EvalE2E, HandComputedFiguresAndNoSideEffects) {
  ASSERT_TRUE(Models::Get().up()) << "tamri-models did not start";
  TempDir data;
  const std::string db_path = data.Join("tamri.db");
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"m-gpu", "the gpu driver on the build box is version 550"},
      {"m-port", "the recall service listens on port 7821"},
      {"m-owner", "the owner prefers short answers"},
      {"m-cpu", "the build box has sixteen cpu cores"},
  };
  {
    // The seeds are embedded by the same model server that the service is given below, so stored
    // vectors and query vectors are comparable.
    auto embedder = retrieval::Embedder::NewEmbedder(Models::Get().url() + "/v1/embeddings");
    auto db = store::SQLiteClient::Open(db_path);
    ASSERT_TRUE(db.ok()) << db.message();
    for (const auto& [id, content] : seeds) {
      store::MemoryRecord m;
      m.id = id;
      m.ns = "shared";
      m.agent_id = "seed-agent";
      m.content = content;
      m.category = "general";
      m.tier = store::kTierNormal;
      m.quality_score = 0.5;
      auto v = embedder->EncodeSingle(content);
      ASSERT_TRUE(v.ok()) << v.message();
      m.vector = *v;
      ASSERT_TRUE((*db)->InsertMemory(m).ok());
    }
    (*db)->Close();
  }
  Service::Options o;
  // These values replace the defaults of Service::Start, which would otherwise use an empty
  // database in its own directory and endpoints on a closed port.
  o.env["STORAGE_BACKEND"] = "sqlite";
  o.env["SQLITE_PATH"] = db_path;
  o.env["VLLM_ENDPOINT"] = Models::Get().url() + "/v1/embeddings";
  o.env["RERANK_ENDPOINT"] = Models::Get().url() + "/v1/rerank";
  auto svc = Service::Start(o);
  ASSERT_NE(svc, nullptr);
  const auto& c = svc->client();

  // Each query finds all four memories (n = 4) with the one sharing its words first.
  struct Case {
    const char* query;
    std::vector<std::string> expected;
    // The expected ids that the search really returned. m-gone is never seeded, so it can be
    // expected but never hit.
    std::vector<std::string> hits;
    // Recall is hits over expected ids and precision is hits over the four results returned, not
    // over five. The second case has 1 of 2 expected, giving 0.5, and 1 of 4 returned, giving
    // 0.25.
    double recall, precision;
  } cases[] = {
      {"gpu driver version", {"m-gpu"}, {"m-gpu"}, 1, 0.25},  // rr 1, ndcg 1
      {"which port does the recall service use",
       {"m-port", "m-gone"},
       {"m-port"},
       0.5,
       0.25},                                   // rr 1, ndcg 0.6
      {"short answers", {"m-gone"}, {}, 0, 0},  // all 0
  };
  Json queries = Json::array();
  for (const auto& k : cases) queries.push_back({{"query", k.query}, {"expected_ids", k.expected}});
  const Json body = {{"queries", queries}, {"model", "hashing"}};

  const Json cache_before = Parse(c.Get("/api/v1/admin/cache", Service::Auth()));
  std::string last_id;
  // The second round must give the same figures as the first, which would fail if a run influenced
  // the next one. It also gives the history two entries to compare.
  for (int round = 0; round < 2; ++round) {
    auto r = c.Post("/api/v1/eval/run", body.dump(), Service::Auth());
    ASSERT_EQ(r.status, 200) << r.body;
    Json run = Parse(r);
    // Ids are compared as text, so a later run must sort after an earlier one.
    EXPECT_GT(run["id"].get<std::string>(), last_id);
    last_id = run["id"];
    EXPECT_EQ(run["queries"], 3);
    // The mean over the three queries: (1 + 0.5 + 0) / 3 = 0.5.
    EXPECT_NEAR(run["recall_at_5"].get<double>(), 0.5, 1e-9);
    // (0.25 + 0.25 + 0) / 3 = 1/6.
    EXPECT_NEAR(run["precision_at_5"].get<double>(), 1.0 / 6, 1e-9);
    // The expected memory comes first in two queries and is absent in the third: (1 + 1 + 0) / 3 =
    // 2/3.
    EXPECT_NEAR(run["mean_reciprocal_rank"].get<double>(), 2.0 / 3, 1e-9);
    // The 0.6 equals 1 / (1 + 2/3). A log2 discount would give about 0.613 for that query and miss
    // the tolerance.
    EXPECT_NEAR(run["ndcg"].get<double>(), (1 + 0.6) / 3, 1e-9);
    // The figures are keyed by the seeds' namespace, not by their agent_id "seed-agent".
    EXPECT_NEAR(run["recall_by_agent"]["shared"].get<double>(), 0.5, 1e-9);
    ASSERT_EQ(run["query_details"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const Json& d = run["query_details"][i];
      // For the last case this compares with an empty array, so a null would fail.
      EXPECT_EQ(d["hits"], Json(cases[i].hits)) << cases[i].query;
      EXPECT_NEAR(d["recall_at_5"].get<double>(), cases[i].recall, 1e-9) << cases[i].query;
      EXPECT_NEAR(d["precision_at_5"].get<double>(), cases[i].precision, 1e-9) << cases[i].query;
    }
  }
  // Evaluating changed nothing it measures.
  for (const auto& [id, content] : seeds) EXPECT_EQ(RecallCount(db_path, id), 0) << id;
  EXPECT_EQ(Parse(c.Get("/api/v1/admin/cache", Service::Auth())), cache_before);
  auto history = Parse(c.Get("/api/v1/eval/history", Service::Auth()));
  EXPECT_EQ(history["count"], 2);
  EXPECT_EQ(history["trend"], "stable");

  // An ordinary recall of the same query does count and cache.
  ASSERT_EQ(c.Post("/api/v1/recall", R"({"query": "gpu driver version", "namespace": "shared"})",
                   Service::Auth())
                .status,
            200);
  // Exactly one new entry, so the earlier comparison was made against a cache that really does
  // record recalls.
  EXPECT_EQ(Parse(c.Get("/api/v1/admin/cache", Service::Auth()))["size"],
            cache_before["size"].get<int>() + 1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (RecallCount(db_path, "m-gpu") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling the background count, bounded by the deadline
  }
  // Checked again after the loop, because the loop also ends at the deadline, and to catch a
  // recall counted twice.
  EXPECT_EQ(RecallCount(db_path, "m-gpu"), 1);

  auto gen = Parse(c.Post("/api/v1/eval/generate", R"({"namespace": "shared"})", Service::Auth()));
  EXPECT_EQ(gen["count"], 12);
  EXPECT_EQ(gen["queries"][0]["category"], "system_fact");
  // Compared as raw text, so the spacing and the final newline are fixed too.
  EXPECT_EQ(c.Post("/api/v1/eval/run", R"({"queries": []})", Service::Auth()).body,
            "{\"error\":\"at least one query required\"}\n");
  EXPECT_EQ(c.Post("/api/v1/eval/run", R"({"queries": "x"})", Service::Auth()).status, 400);
}

}  // namespace
}  // namespace tamri
