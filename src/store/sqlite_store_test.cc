#include "store/sqlite_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>

#include "store/lancedb_contract.h"
#include "store/sqlite_util.h"

namespace tamri::store {
namespace {

using contract::ContractParams;
using contract::LanceDBContract;
using contract::StoreEnv;
using contract::Vec;
using contract::VersionOrder;

ContractParams SQLiteParams(bool load_in_background) {
  ContractParams p;
  p.name = load_in_background ? "SQLiteLoadingInBackground" : "SQLite";
  p.make = [load_in_background](const StoreEnv& env) -> std::unique_ptr<LanceDB> {
    SQLiteOpenOptions options;
    options.load_index_in_background = load_in_background;
    auto s = SQLiteClient::Open(env.dir + "/tamri.db", *env.clock, env.embed, options);
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() ? std::move(s).value() : nullptr;
  };
  p.score_uses_importance = true;
  p.search_fills_namespace_and_time = true;
  p.search_validates_namespace = true;
  p.keeps_audit_log = true;
  p.forgetting_maps_full = true;
  p.backend_label = SQLiteClient::kBackendLabel;
  p.stats_has_tombstones = true;
  p.top_by_quality_ordered = true;
  p.top_by_quality_zero_limit = 10;
  p.version_order = VersionOrder::kNewestFirst;
  p.content_update_unknown_id_records_version = true;
  p.update_keeps_recall_time = true;
  p.skill_candidates = true;
  p.restores_backups = true;
  return p;
}

// Every operation gives the same answers whether the index is read at open or in the background,
// with each test's first calls meeting the load.
INSTANTIATE_TEST_SUITE_P(SQLite, LanceDBContract,
                         ::testing::Values(SQLiteParams(false), SQLiteParams(true)),
                         contract::ContractParamName);

// A second connection to the same file, for looking at what the store wrote.
class Peek {
 public:
  explicit Peek(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Peek() { sqlite3_close(db_); }
  // The first column of the first row as a JSON value (null when no row).
  Json One(const std::string& sql, const std::string& arg = "") {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    if (!arg.empty()) sqlite3_bind_text(s, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    Json out;
    if (sqlite3_step(s) == SQLITE_ROW) {
      switch (sqlite3_column_type(s, 0)) {
        case SQLITE_INTEGER:
          out = sqlite3_column_int64(s, 0);
          break;
        case SQLITE_FLOAT:
          out = sqlite3_column_double(s, 0);
          break;
        case SQLITE_TEXT:
          out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
          break;
        case SQLITE_BLOB: {
          auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 0));
          out = Json::binary(std::vector<uint8_t>(p, p + sqlite3_column_bytes(s, 0)));
          break;
        }
        default:
          break;
      }
    }
    sqlite3_finalize(s);
    return out;
  }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SQLiteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamri-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/tamri.db";
    Reopen();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Reopen() {
    store_.reset();
    auto s = SQLiteClient::Open(path_, clock_, [this](const std::string& t) { return Embed(t); });
    ASSERT_TRUE(s.ok()) << s.message();
    store_ = std::move(s).value();
  }
  Result<std::vector<float>> Embed(const std::string& text) {
    if (down_) return Status::Error("embed: down");
    if (auto it = learned_.find(text); it != learned_.end()) return it->second;
    return Vec({{static_cast<int>(std::hash<std::string>{}(text) % 1000), 1}});
  }
  Status Put(const std::string& id, const std::string& ns, const std::vector<float>& vec) {
    MemoryRecord m;
    m.id = id;
    m.agent_id = "a";
    m.ns = ns;
    m.content = "content of " + id;
    m.category = "general";
    m.tier = "normal";
    m.vector = vec;
    return store_->InsertMemory(m);
  }
  std::vector<std::string> Ids(const std::vector<float>& q, int64_t k, const std::string& ns = "") {
    auto r = store_->Search("memories", q, k, ns);
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& m : *r) out.push_back(m.id);
    }
    return out;
  }

  ManualClock clock_;
  bool down_ = false;
  std::map<std::string, std::vector<float>> learned_;
  std::string dir_, path_;
  std::unique_ptr<SQLiteClient> store_;
};

TEST_F(SQLiteStore, EverythingSurvivesAReopen) {
  ASSERT_TRUE(Put("a", "x-main", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("b", "x-main", Vec({{0, 0.6f}, {1, 0.8f}})).ok());
  ASSERT_TRUE(Put("c", "shared", Vec({{1, 1}})).ok());
  ASSERT_TRUE(store_->SoftDelete("c", "auto_forget").ok());
  ASSERT_TRUE(store_->Update("memories", "a", Json{{"importance", 0.5}}).ok());
  learned_["moved on"] = Vec({{2, 1}});
  ASSERT_TRUE(store_->UpdateMemoryContent("b", "moved on", "fix").ok());
  ASSERT_TRUE(store_->InsertEpisode("a", "x-main", "ep", "general").ok());
  Reopen();
  EXPECT_EQ(Ids(Vec({{2, 1}}), 1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Ids(Vec({{0, 1}}), 10), (std::vector<std::string>{"a", "b"}));
  auto stats = store_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(*stats, (Json{{"memory_count", 2},
                          {"episode_count", 1},
                          {"tombstone_count", 1},
                          {"db_path", path_},
                          {"backend", SQLiteClient::kBackendLabel}}));
  auto h = store_->GetVersionHistory("b");
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0]["content"], "moved on");
}

// Forgetting and consolidation candidates are read a page of rows at a time: across pages they
// still come oldest first by max(last_recalled_at, created_at), equal keys in insertion order,
// deleted and core rows left out. Rows are inserted newest first, so the order is the reverse of
// the rowids.
TEST_F(SQLiteStore, ForgettingCandidatesAreOrderedAcrossPages) {
  const int n = 4500;
  const TimePoint start = clock_.Now();
  for (int i = 0; i < n; ++i) {
    clock_.Set(start - std::chrono::seconds(i / 2));  // two rows per second: equal keys in pairs
    ASSERT_TRUE(Put("m" + std::to_string(i), "x-main", Vec({{i % 100, 1}})).ok());
  }
  clock_.Set(start);
  ASSERT_TRUE(store_->SoftDelete("m7", "auto_forget").ok());
  ASSERT_TRUE(store_->Update("memories", "m8", Json{{"tier", "core"}}).ok());
  const std::string later = FormatRFC3339(start + std::chrono::hours(1));
  ASSERT_TRUE(store_->RecordRecalls({"m4499"}, later, kFreshnessVerified).ok());

  auto cand = store_->GetCandidatesForForgetting();
  ASSERT_TRUE(cand.ok()) << cand.message();
  std::vector<std::string> want;
  for (int i = n - 2; i >= 0; i -= 2) {  // oldest second first; within it, the earlier insert
    for (int j : {i, i + 1}) {
      if (j != 7 && j != 8 && j != n - 1) want.push_back("m" + std::to_string(j));
    }
  }
  want.push_back("m" + std::to_string(n - 1));  // recalled last: newest key
  std::vector<std::string> got;
  for (const Json& c : *cand) got.push_back(c["id"].get<std::string>());
  EXPECT_EQ(got, want);
  // The consolidation passes' plain records come in the same pages and order.
  auto plain = store_->GetConsolidationCandidates();
  ASSERT_TRUE(plain.ok()) << plain.message();
  got.clear();
  for (const CandidateRecord& c : *plain) got.push_back(c.id);
  EXPECT_EQ(got, want);
}

TEST_F(SQLiteStore, VectorsAreLittleEndianFloatBlobs) {
  std::vector<float> v(kVectorDim, 0.0f);
  v[0] = 1.0f;
  ASSERT_TRUE(Put("v", "n", v).ok());
  down_ = true;
  ASSERT_TRUE(Put("none", "n", {}).ok());
  Peek peek(path_);
  Json blob = peek.One("SELECT vector FROM memories WHERE id=?", "v");
  ASSERT_TRUE(blob.is_binary());
  const auto& bytes = blob.get_binary();
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_TRUE(peek.One("SELECT vector IS NULL FROM memories WHERE id=?", "none") == 1);
  EXPECT_EQ(sqlite::BlobToVector("\x00\x00\x80\x3F\x01", 5), std::vector<float>{1.0f});
  EXPECT_TRUE(sqlite::BlobToVector(nullptr, 0).empty());
}

TEST_F(SQLiteStore, InsertWithoutVectorIsEmbeddedFromContent) {
  learned_["content of e"] = Vec({{3, 1}});
  ASSERT_TRUE(Put("e", "n", {}).ok());
  ASSERT_TRUE(Put("other", "n", Vec({{3, 0.5f}, {4, 0.5f}})).ok());
  EXPECT_EQ(Ids(Vec({{3, 1}}), 1), (std::vector<std::string>{"e"}));
  Reopen();
  EXPECT_EQ(Ids(Vec({{3, 1}}), 1), (std::vector<std::string>{"e"}));
}

TEST_F(SQLiteStore, UpdateFieldMaps) {
  ASSERT_TRUE(Put("m", "n-main", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("o", "n-main", Vec({{0, 0.8f}, {1, 0.6f}})).ok());
  Peek peek(path_);
  auto col = [&](const std::string& c) {
    return peek.One("SELECT " + c + " FROM memories WHERE id=?", "m");
  };

  ASSERT_TRUE(store_->Update("memories", "m", Json{{"not_useful_count", Json{{"$inc", 1}}}}).ok());
  EXPECT_EQ(col("not_useful_count"), 1);
  ASSERT_TRUE(store_->Update("memories", "m", Json{{"useful_count", 99}, {"tier", "core"}}).ok());
  EXPECT_EQ(col("useful_count"), 1);
  EXPECT_EQ(col("tier"), "normal");  // only the counter moves

  // The recall update also keeps the time and the freshness it is given.
  ASSERT_TRUE(store_
                  ->Update("memories", "m",
                           Json{{"recall_count", Json{{"$inc", "1"}}},
                                {"last_recalled_at", "2026-01-01T10:00:00Z"},
                                {"freshness", "verified"}})
                  .ok());
  EXPECT_EQ(col("recall_count"), 1);
  EXPECT_EQ(col("last_recalled_at"), "2026-01-01T10:00:00Z");
  EXPECT_EQ(col("freshness"), "verified");
  ASSERT_TRUE(store_->Update("memories", "m", Json{{"recall_count", 1}}).ok());
  EXPECT_EQ(col("recall_count"), 2);

  struct Bad {
    Json fields;
    std::string error;
  } bad[] = {
      {Json{{"quality_score", Json{{"a", 1}}}}, "unsupported arg type map[string]interface {}"},
      {Json{{"tier", Json::array({1})}}, "unsupported arg type []interface {}"},
      {Json{{"tier; DROP TABLE memories", "x"}}, "invalid column name"},
      {Json{{"no_such", 1}}, "no such column: no_such"},
  };
  for (const auto& b : bad) {
    Status s = store_->Update("memories", "m", b.fields);
    ASSERT_FALSE(s.ok()) << b.fields.dump();
    EXPECT_NE(s.message().find(b.error), std::string::npos) << s.message();
  }
  EXPECT_TRUE(peek.One("SELECT COUNT(*) FROM memories") == 2);

  // Plain columns: deletion flag, namespace and quality change what reads see.
  ASSERT_TRUE(store_->Update("memories", "m", Json{{"is_deleted", true}}).ok());
  EXPECT_EQ(Ids(Vec({{0, 1}}), 10), (std::vector<std::string>{"o"}));
  ASSERT_TRUE(
      store_->Update("memories", "m", Json{{"is_deleted", false}, {"namespace", "p"}}).ok());
  EXPECT_EQ(Ids(Vec({{0, 1}}), 10, "p"), (std::vector<std::string>{"m"}));
  EXPECT_EQ(Ids(Vec({{0, 1}}), 10, "n-main"), (std::vector<std::string>{"o"}));
  ASSERT_TRUE(store_->Update("memories", "m", Json{{"quality_score", 0.95}}).ok());
  EXPECT_EQ(col("quality_score"), 0.95);

  // A merge sends a new content: the vector follows it, unless embedding fails.
  learned_["merged text"] = Vec({{5, 1}});
  ASSERT_TRUE(store_
                  ->Update("memories", "m",
                           Json{{"content", "merged text"},
                                {"version", 2},
                                {"importance", 0.9},
                                {"updated_at", "2026-01-01T00:00:00Z"}})
                  .ok());
  EXPECT_EQ(col("content"), "merged text");
  EXPECT_EQ(col("version"), 2);
  EXPECT_EQ(Ids(Vec({{5, 1}}), 1), (std::vector<std::string>{"m"}));
  down_ = true;
  ASSERT_TRUE(store_->Update("memories", "m", Json{{"content", "again"}}).ok());
  EXPECT_EQ(Ids(Vec({{5, 1}}), 1), (std::vector<std::string>{"m"}));

  // Other tables are left alone.
  EXPECT_TRUE(store_->Update("episodes", "m", Json{{"no_such", Json::object()}}).ok());
}

TEST_F(SQLiteStore, ContentCorrectionsNumberVersions) {
  ASSERT_TRUE(Put("m", "n", Vec({{0, 1}})).ok());
  ASSERT_TRUE(store_->UpdateMemoryContent("m", "two", "s").ok());
  ASSERT_TRUE(store_->UpdateMemoryContent("m", "three", "s").ok());
  Peek peek(path_);
  EXPECT_EQ(peek.One("SELECT version FROM memories WHERE id=?", "m"), 3);
  EXPECT_EQ(peek.One("SELECT source FROM memories WHERE id=?", "m"), "s");
  EXPECT_EQ(peek.One("SELECT COUNT(*) FROM version_history WHERE reason='corrected'"), 2);
  // Ids are looked up whatever characters they hold.
  ASSERT_TRUE(Put("mem.1 'x'", "n", Vec({{1, 1}})).ok());
  ASSERT_TRUE(store_->UpdateMemoryContent("mem.1 'x'", "two", "s").ok());
  EXPECT_EQ(peek.One("SELECT version FROM memories WHERE id=?", "mem.1 'x'"), 2);
}

TEST_F(SQLiteStore, OpenFailuresAndClose) {
  auto missing = SQLiteClient::Open(dir_ + "/no/such/dir/x.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("sqlite open: ", 0), 0u) << missing.message();

  const std::string junk = dir_ + "/junk.db";
  std::ofstream(junk) << std::string(8192, 'j');
  auto not_db = SQLiteClient::Open(junk);
  ASSERT_FALSE(not_db.ok());
  EXPECT_EQ(not_db.message().rfind("migrate: sqlite: ", 0), 0u) << not_db.message();

  auto is_dir = SQLiteClient::Open(dir_);
  EXPECT_FALSE(is_dir.ok());

  store_->Close();
  store_->Close();
  EXPECT_FALSE(store_->Search("memories", Vec({{0, 1}}), 5, "").ok());
  EXPECT_FALSE(Put("late", "n", Vec({{0, 1}})).ok());
  store_->IncrementUseful("late");  // silent
}

// The snapshot a clean stop writes is read at every later open, followed by the rows whose
// indexed columns changed since (logged by triggers, whoever wrote them), so a crash costs only
// those rows.
TEST_F(SQLiteStore, IndexSnapshotAndTheRowsChangedSinceGiveTheIndex) {
  const std::string snapshot = path_ + ".index";
  ASSERT_TRUE(Put("a", "x-main", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("b", "x-main", Vec({{0, 0.6f}, {1, 0.8f}})).ok());
  ASSERT_TRUE(Put("c", "shared", Vec({{1, 1}})).ok());
  ASSERT_TRUE(Put("e", "x-main", Vec({{4, 1}})).ok());
  ASSERT_TRUE(store_->SoftDelete("c", "auto_forget").ok());
  auto stamps = [&] { return Peek(path_).One("SELECT COUNT(*) FROM index_snapshot"); };
  auto changes = [&] { return Peek(path_).One("SELECT COUNT(*) FROM index_snapshot_changes"); };
  // Sets a row's vector from outside; `quietly` drops the trigger first, so that only the
  // snapshot still holds the old vector and a search shows which of the two was read.
  auto set_vector = [&](const char* id, const std::vector<float>& v, bool quietly) {
    Peek p(path_);
    if (quietly) {
      ASSERT_EQ(sqlite3_exec(p.db(), "DROP TRIGGER index_changes_on_update", 0, 0, 0), SQLITE_OK);
    }
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(p.db(), "UPDATE memories SET vector=? WHERE id=?", -1, &st, nullptr),
        SQLITE_OK);
    const std::string blob = sqlite::VectorToBlob(v);
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, id, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  };
  // Which of the rows the index holds, each with its score against `q`.
  auto held = [&](const std::vector<float>& q) {
    std::map<std::string, double> out;
    const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f"};
    auto scores = store_->Scores(q, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (scores[i]) out[ids[i]] = std::round(*scores[i] * 100) / 100;
    }
    return out;
  };
  using Held = std::map<std::string, double>;

  // A clean stop, then an open: the file is read (a keeps the vector only the snapshot has) and
  // kept, with its stamp, for the open after.
  ASSERT_TRUE(store_->SaveIndexSnapshot().ok());
  EXPECT_EQ(std::filesystem::status(snapshot).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(stamps(), 1);
  store_.reset();
  set_vector("a", Vec({{5, 1}}), /*quietly=*/true);
  Reopen();
  EXPECT_EQ(held(Vec({{0, 1}})), (Held{{"a", 1}, {"b", 0.6}, {"e", 0}}));
  EXPECT_TRUE(std::filesystem::exists(snapshot));
  EXPECT_EQ(stamps(), 1);
  EXPECT_EQ(changes(), 0);
  EXPECT_EQ(
      Peek(path_).One("SELECT COUNT(*) FROM sqlite_master WHERE name=?", "index_changes_on_update"),
      1);

  // Writes after it, from the service and from outside, then a crash (no clean stop): the
  // file, then the logged rows. A column the index does not hold logs nothing.
  ASSERT_TRUE(Put("d", "x-main", Vec({{3, 1}})).ok());
  ASSERT_TRUE(store_->SoftDelete("b", "auto_forget").ok());
  store_.reset();
  {
    Peek p(path_);
    ASSERT_EQ(sqlite3_exec(p.db(), "UPDATE memories SET recall_count=3", 0, 0, 0), SQLITE_OK);
  }
  EXPECT_EQ(changes(), 2);
  set_vector("a", Vec({{6, 1}}), /*quietly=*/false);
  set_vector("e", Vec({{7, 1}}), /*quietly=*/true);
  EXPECT_EQ(changes(), 3);
  Reopen();
  EXPECT_EQ(held(Vec({{6, 1}, {3, 1}, {4, 1}})), (Held{{"a", 0.58}, {"d", 0.58}, {"e", 0.58}}));
  // A crash again: the same file and log are read once more.
  Reopen();
  EXPECT_EQ(held(Vec({{6, 1}, {3, 1}, {4, 1}})), (Held{{"a", 0.58}, {"d", 0.58}, {"e", 0.58}}));

  // A clean stop writes the index as it stands and empties the log.
  ASSERT_TRUE(store_->SaveIndexSnapshot().ok());
  EXPECT_EQ(changes(), 0);
  Reopen();
  EXPECT_EQ(held(Vec({{6, 1}, {3, 1}, {4, 1}})), (Held{{"a", 0.58}, {"d", 0.58}, {"e", 0.58}}));

  // A damaged file: the rows are read (e's row vector now), the file, stamp and log dropped.
  ASSERT_TRUE(Put("f", "x-main", Vec({{8, 1}})).ok());
  store_.reset();
  std::filesystem::resize_file(snapshot, std::filesystem::file_size(snapshot) - 9);
  Reopen();
  EXPECT_EQ(held(Vec({{7, 1}, {8, 1}})), (Held{{"a", 0}, {"d", 0}, {"e", 0.71}, {"f", 0.71}}));
  EXPECT_FALSE(std::filesystem::exists(snapshot));
  EXPECT_EQ(stamps(), 0);
  EXPECT_EQ(changes(), 0);
  ASSERT_TRUE(Put("g", "x-main", Vec({{9, 1}})).ok());
  EXPECT_EQ(changes(), 0) << "nothing is logged without a snapshot";

  // What a killed process leaves (a snapshot half written, a spent one not yet removed) is
  // removed by the next open.
  store_.reset();
  std::ofstream(snapshot + ".tmp") << "half";
  std::ofstream(snapshot + ".spent") << "old";
  Reopen();
  store_->Close();  // waits for the removal
  EXPECT_FALSE(std::filesystem::exists(snapshot + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(snapshot + ".spent"));
}

// A snapshot written in the background, by a child process, while the store goes on writing:
// what is written meanwhile is logged and read after the file at the next open.
TEST_F(SQLiteStore, IndexSnapshotWrittenInTheBackground) {
  const std::string snapshot = path_ + ".index";
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(Put("m" + std::to_string(i), "n", Vec({{i, 1}})).ok());
  }
  store_->StartSnapshotInBackground();
  ASSERT_TRUE(Put("late", "n", Vec({{50, 1}})).ok());  // before or after the fork
  ASSERT_TRUE(store_->SoftDelete("m0", "auto_forget").ok());
  store_->WaitSnapshotInBackground();
  EXPECT_EQ(Peek(path_).One("SELECT COUNT(*) FROM index_snapshot WHERE stamp<>''"), 1);
  ASSERT_TRUE(std::filesystem::exists(snapshot));
  ASSERT_TRUE(Put("later", "n", Vec({{51, 1}})).ok());
  // A crash: a row changed quietly from outside keeps the file's vector, which shows the file
  // was read; the rows written around and after the fork are there.
  store_.reset();
  {
    Peek p(path_);
    ASSERT_EQ(sqlite3_exec(p.db(), "DROP TRIGGER index_changes_on_update", 0, 0, 0), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(p.db(), "UPDATE memories SET importance=0.5 WHERE id='m1'", 0, 0, 0),
              SQLITE_OK);
  }
  Reopen();
  auto scores = store_->Scores(Vec({{1, 1}, {50, 1}, {51, 1}}), {"m0", "m1", "late", "later"});
  EXPECT_FALSE(scores[0]);
  ASSERT_TRUE(scores[1] && scores[2] && scores[3]);
  EXPECT_NEAR(*scores[1], *scores[2], 1e-6) << "m1's weight is the file's";
  EXPECT_NEAR(*scores[3], *scores[2], 1e-6);

  // Close while one is being written stops it; the open after reads the file of before.
  store_->StartSnapshotInBackground();
  store_->Close();
  Reopen();
  EXPECT_EQ(Ids(Vec({{51, 1}}), 1), (std::vector<std::string>{"later"}));
}

// While the index is being read, what does not need it answers, and what does waits for it: a
// search then sees the rows as they are, including a write that waited with it. A stop in the
// middle writes no snapshot and leaves the file of before for the next open.
TEST_F(SQLiteStore, ServesWhileTheIndexLoads) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Put("m" + std::to_string(i), "n", Vec({{i, 1}})).ok());
  store_.reset();  // no snapshot: the rows are read

  auto open_held = [&](std::promise<void>& release) {
    SQLiteOpenOptions options;
    options.load_index_in_background = true;
    options.before_index_load = [gate = release.get_future().share()] { gate.wait(); };
    auto s = SQLiteClient::Open(path_, clock_, nullptr, options);
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() ? std::move(s).value() : nullptr;
  };
  std::promise<void> release;
  store_ = open_held(release);
  ASSERT_TRUE(store_);
  auto stats = store_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["memory_count"], 30);
  EXPECT_TRUE(store_->InsertEpisode("a", "n", "said while loading", "general").ok());
  EXPECT_TRUE(store_->RecordRecalls({"m1"}, "2026-01-01T00:00:00Z", kFreshnessVerified).ok());
  auto got = store_->GetMemories({"m2"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);

  auto search = std::async(std::launch::async, [&] { return Ids(Vec({{3, 1}}), 2); });
  auto insert = std::async(std::launch::async, [&] { return Put("new", "n", Vec({{3, 1}})); });
  auto remove = std::async(std::launch::async, [&] { return store_->SoftDelete("m3", "x"); });
  EXPECT_EQ(search.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(insert.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(insert.get().ok());
  EXPECT_TRUE(remove.get().ok());
  (void)search.get();  // before or after the two writes
  EXPECT_EQ(Ids(Vec({{3, 1}}), 1), (std::vector<std::string>{"new"}));
  EXPECT_EQ(Ids(Vec({{3, 1}}), 40).size(), 30u);  // m3 is gone, "new" came

  // A stop during a load from the snapshot: no snapshot of a half-read index, and the file and
  // its log stay.
  ASSERT_TRUE(store_->SaveIndexSnapshot().ok());
  store_.reset();
  {
    std::promise<void> held;
    store_ = open_held(held);
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held.set_value();
    });
    Status saved = store_->SaveIndexSnapshot();
    later.join();
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(saved.message(), "snapshot: the index was still being read");
    EXPECT_FALSE(Put("after", "n", Vec({{5, 1}})).ok()) << "the load was cancelled";
    store_.reset();
  }
  EXPECT_TRUE(std::filesystem::exists(path_ + ".index"));
  EXPECT_EQ(Peek(path_).One("SELECT COUNT(*) FROM index_snapshot WHERE stamp<>''"), 1);
  Reopen();
  EXPECT_EQ(Ids(Vec({{3, 1}}), 1), (std::vector<std::string>{"new"}));
  EXPECT_EQ(Ids(Vec({{3, 1}}), 40).size(), 30u);
}

// A backup made by an older version (whose triggers removed the stamp at any change, and which
// had no change log) restores, and gets the log and its triggers: a write after a snapshot is
// logged and leaves the stamp.
TEST_F(SQLiteStore, RestoreOfABackupFromBeforeTheChangeLog) {
  ASSERT_TRUE(Put("a", "n", Vec({{0, 1}})).ok());
  const std::string copy = dir_ + "/old.db";
  ASSERT_TRUE(store_->Backup(copy).ok());
  {
    Peek old(copy);
    for (const char* sql :
         {"DROP TRIGGER index_changes_on_insert", "DROP TRIGGER index_changes_on_delete",
          "DROP TRIGGER index_changes_on_update", "DROP TABLE index_snapshot_changes",
          "CREATE TRIGGER index_snapshot_on_insert AFTER INSERT ON memories "
          "BEGIN DELETE FROM index_snapshot; END"}) {
      ASSERT_EQ(sqlite3_exec(old.db(), sql, 0, 0, 0), SQLITE_OK) << sql;
    }
  }
  ASSERT_TRUE(Put("b", "n", Vec({{1, 1}})).ok());
  Status restored = store_->RestoreFrom(copy);
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(Ids(Vec({{0, 1}}), 10), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(store_->SaveIndexSnapshot().ok());
  ASSERT_TRUE(Put("c", "n", Vec({{2, 1}})).ok());
  Peek p(path_);
  EXPECT_EQ(p.One("SELECT COUNT(*) FROM index_snapshot"), 1);
  EXPECT_EQ(p.One("SELECT id FROM index_snapshot_changes"), "c");
  EXPECT_EQ(p.One("SELECT COUNT(*) FROM sqlite_master WHERE name=?", "index_snapshot_on_insert"),
            0);
}

TEST_F(SQLiteStore, BackupIsAUsableDatabase) {
  ASSERT_TRUE(Put("a", "n", Vec({{0, 1}})).ok());
  ASSERT_TRUE(Put("b", "n", Vec({{1, 1}})).ok());
  const std::string copy = dir_ + "/copy.db";
  ASSERT_TRUE(store_->Backup(copy).ok());
  auto other = SQLiteClient::Open(copy);
  ASSERT_TRUE(other.ok()) << other.message();
  auto r = (*other)->Search("memories", Vec({{1, 1}}), 1, "");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().id, "b");
  EXPECT_FALSE(store_->Backup(dir_ + "/no/such/dir/copy.db").ok());
}

TEST_F(SQLiteStore, InsertByTable) {
  ASSERT_TRUE(store_->Insert("episodes", Json{{"agent_id", "a"}, {"content", "c"}}).ok());
  ASSERT_TRUE(
      store_
          ->Insert("memories",
                   Json{{"id", "r"}, {"agent_id", "a"}, {"namespace", "n"}, {"content", "raw"}})
          .ok());
  EXPECT_FALSE(store_->Insert("memories", Json{{"id", 5}}).ok());
  EXPECT_FALSE(store_->Insert("tombstones", Json::object()).ok());
  auto stats = store_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["episode_count"], 1);
  EXPECT_EQ((*stats)["memory_count"], 1);
}

// The in-memory index must answer exactly what a scan of the table answers, through every kind
// of write.
TEST_F(SQLiteStore, SearchAgreesWithAFullTableScan) {
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  auto rnd = [&] {
    std::vector<float> v(kVectorDim);
    for (auto& f : v) f = nd(rng);
    return v;
  };
  // More rows than one batch of a load from the rows, so that the reopen below reads several.
  const std::string nss[] = {"a", "b", "c"};
  for (int i = 0; i < 700; ++i) {
    ASSERT_TRUE(
        Put("m" + std::to_string(i), nss[i % 3], i % 17 == 0 ? std::vector<float>{} : rnd()).ok());
  }
  for (int i = 0; i < 700; i += 5) {
    const std::string id = "m" + std::to_string(i);
    switch (i % 4) {
      case 0:
        ASSERT_TRUE(store_->SoftDelete(id, "r").ok());
        break;
      case 1:
        ASSERT_TRUE(store_->Update("memories", id, Json{{"importance", 0.1 * (i % 9)}}).ok());
        break;
      case 2:
        learned_["text " + id] = rnd();
        ASSERT_TRUE(store_->UpdateMemoryContent(id, "text " + id, "s").ok());
        break;
      default:
        ASSERT_TRUE(store_->Update("memories", id, Json{{"namespace", "c"}}).ok());
    }
  }
  ASSERT_TRUE(store_->Update("memories", "m0", Json{{"is_deleted", 0}}).ok());

  auto reference = [&](const std::vector<float>& q, const std::string& ns) {
    Peek peek(path_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(peek.db(),
                       "SELECT id, namespace, vector, importance FROM memories WHERE is_deleted=0",
                       -1, &s, nullptr);
    std::map<std::string, double> scores;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string rns = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      if (!ns.empty() && rns != ns) continue;
      auto v = sqlite::BlobToVector(sqlite3_column_blob(s, 2), sqlite3_column_bytes(s, 2));
      double imp = sqlite3_column_type(s, 3) == SQLITE_NULL ? 0 : sqlite3_column_double(s, 3);
      scores[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] =
          CosineSim(q, v) * (imp <= 0 ? 1 : imp);
    }
    sqlite3_finalize(s);
    return scores;
  };
  // The index as kept up by the writes, then as loaded from the rows by a reopen. Before it, a
  // row is marked deleted from outside with a mark other than 1: the load leaves it out.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      {
        Peek peek(path_);
        ASSERT_EQ(sqlite3_exec(peek.db(), "UPDATE memories SET is_deleted=2 WHERE id='m3'", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
      }
      Reopen();
    }
    for (const std::string ns : {"", "a", "c"}) {
      for (int t = 0; t < 3; ++t) {
        auto q = rnd();
        auto ref = reference(q, ns);
        auto got = Ids(q, 1000, ns);
        ASSERT_EQ(got.size(), ref.size());
        for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(ref[got[i - 1]], ref[got[i]]);
        auto top = Ids(q, 7, ns);
        EXPECT_EQ(top, std::vector<std::string>(got.begin(), got.begin() + 7));
      }
    }
  }
}

// A search reads its rows by id in one statement; ids that need escaping, or are not even valid
// UTF-8, still find their rows, in score order.
TEST_F(SQLiteStore, SearchFindsRowsOfAnyId) {
  const std::vector<std::string> ids = {
      "q\"uote", "back\\slash", "记忆", "tab\tnew\nline", std::string("raw\xff\xfe"), "plain"};
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each later id sits a little further from the query, so the order is known.
    ASSERT_TRUE(Put(ids[i], "", Vec({{0, 1}, {1, 0.1f * static_cast<float>(i)}})).ok());
  }
  EXPECT_EQ(Ids(Vec({{0, 1}}), 10), ids);
  auto rows = store_->Search("memories", Vec({{0, 1}}), 10, "");
  ASSERT_TRUE(rows.ok());
  for (const auto& m : *rows) EXPECT_EQ(m.content, "content of " + m.id);
}

// A writer killed with SIGKILL in the middle of a stream of inserts loses none of the inserts it
// had acknowledged.
TEST_F(SQLiteStore, AcknowledgedInsertsSurviveSigkill) {
  store_.reset();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto s = SQLiteClient::Open(path_);
    if (!s.ok()) _exit(2);
    for (int i = 0; i < 1000000; ++i) {
      MemoryRecord m;
      m.id = "k" + std::to_string(i);
      m.agent_id = "a";
      m.ns = "n";
      m.content = "c" + std::to_string(i);
      m.vector = Vec({{i % kVectorDim, 1}});
      if (!(*s)->InsertMemory(m).ok()) _exit(3);
      uint32_t n = static_cast<uint32_t>(i);
      if (write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
    }
    _exit(0);
  }
  close(fds[1]);
  uint32_t last = 0, n = 0;
  int acked = 0;
  while (acked < 300 && read(fds[0], &n, sizeof n) == sizeof n) {
    last = n;
    ++acked;
  }
  kill(pid, SIGKILL);
  // Drain what was acknowledged before the kill landed.
  while (read(fds[0], &n, sizeof n) == sizeof n) last = n;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GE(acked, 300);

  Reopen();
  auto all = store_->Search("memories", std::vector<float>(kVectorDim, 0.0f), 10000000, "n");
  ASSERT_TRUE(all.ok());
  std::set<std::string> present;
  for (const auto& m : *all) present.insert(m.id);
  Peek peek(path_);
  for (uint32_t i = 0; i <= last; ++i) {
    const std::string id = "k" + std::to_string(i);
    ASSERT_TRUE(present.count(id)) << id << " lost (last acknowledged k" << last << ")";
    ASSERT_EQ(peek.One("SELECT length(vector) FROM memories WHERE id=?", id), 4096) << id;
  }
  // The last acknowledged write is searchable with its own content (its vector is shared with
  // every 1024th insert, so all of those score alike).
  const int axis = static_cast<int>(last % kVectorDim);
  auto hits = store_->Search("memories", Vec({{axis, 1}}), 1000000, "n");
  ASSERT_TRUE(hits.ok());
  const std::string last_id = "k" + std::to_string(last);
  auto it = std::find_if(hits->begin(), hits->end(),
                         [&](const MemoryRecord& m) { return m.id == last_id; });
  ASSERT_NE(it, hits->end()) << last_id << " not found by its vector";
  EXPECT_EQ(it->content, "c" + std::to_string(last));
}

TEST_F(SQLiteStore, DistilledMemoriesKeepTheirEpisode) {
  auto ep = store_->InsertEpisode("a", "x-main", "the episode", "general");
  ASSERT_TRUE(ep.ok());
  ASSERT_TRUE(store_->MarkEpisodeQueued(*ep).ok());
  MemoryRecord m;
  m.agent_id = "a";
  m.ns = "x-main";
  m.category = "distilled";
  m.tier = "normal";
  m.derived_from = *ep;
  std::vector<MemoryRecord> facts;
  for (const char* id : {"f1", "taken", "f2"}) {
    m.id = id;
    m.content = std::string("fact ") + id;
    facts.push_back(m);
  }
  ASSERT_TRUE(Put("taken", "x-main", Vec({{0, 1}})).ok());  // the second fact's id is in use
  auto statuses = store_->InsertDerived(*ep, facts);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_TRUE(statuses[0].ok());
  EXPECT_FALSE(statuses[1].ok());
  EXPECT_TRUE(statuses[2].ok());

  Peek peek(path_);
  EXPECT_EQ(peek.One("SELECT derived_from FROM memories WHERE id=?", "f1"), *ep);
  EXPECT_EQ(peek.One("SELECT derived_from FROM memories WHERE id=?", "f2"), *ep);
  EXPECT_EQ(peek.One("SELECT derived_from FROM memories WHERE id=?", "taken"), "");
  EXPECT_EQ(peek.One("SELECT distill_status FROM episodes WHERE id=?", *ep), "distilled");
  EXPECT_EQ(peek.One("SELECT distilled_to FROM episodes WHERE id=?", *ep), R"(["f1","f2"])");
  // A plain insert keeps the episode it names too.
  m.id = "plain";
  ASSERT_TRUE(store_->InsertMemory(m).ok());
  EXPECT_EQ(peek.One("SELECT derived_from FROM memories WHERE id=?", "plain"), *ep);
}

// A database made before the distillation queue was kept opens, gains its columns, and its old
// episodes (never handed to distillation as far as it knows) are not distilled again.
TEST_F(SQLiteStore, OlderDatabaseGainsTheQueueColumns) {
  store_.reset();
  std::filesystem::remove(path_);
  {
    Peek old(path_);
    for (const char* sql :
         {"CREATE TABLE episodes (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, namespace TEXT NOT "
          "NULL DEFAULT '', content TEXT NOT NULL, category TEXT NOT NULL DEFAULT 'general', "
          "created_at TEXT NOT NULL)",
          "INSERT INTO episodes VALUES ('ep_1','a','x-main','old episode','general',"
          "'2025-01-01T00:00:00Z')"}) {
      ASSERT_EQ(sqlite3_exec(old.db(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
  }
  Reopen();
  auto q = store_->QueuedEpisodes();
  ASSERT_TRUE(q.ok()) << q.message();
  EXPECT_TRUE(q->empty());
  ASSERT_TRUE(store_->MarkEpisodeQueued("ep_1").ok());
  Reopen();  // the mark is on disk
  q = store_->QueuedEpisodes();
  ASSERT_TRUE(q.ok()) << q.message();
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ(q->front().content, "old episode");
  EXPECT_EQ(FormatRFC3339(q->front().created_at), "2025-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tamri::store
