// Backups and restores on real stores in temporary directories.
#include "governance/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "graph/graph_sqlite.h"
#include "store/mem_store.h"
#include "store/sqlite_store.h"
#include "tests/support/support.h"

namespace tamri::governance {
namespace {

namespace fs = std::filesystem;

// Builds a one-hot vector whose hot index is the byte length modulo kVectorDim, so "alpha" sets
// index 5 % kVectorDim. The result is repeatable and needs no model.
Result<std::vector<float>> Embed(const std::string& text) {
  std::vector<float> v(store::kVectorDim, 0.0f);
  v[text.size() % store::kVectorDim] = 1;
  return v;
}

// The 0777 mask drops the file type bits, leaving a value that compares with 0700 or 0600. A
// failed stat gives -1, which equals no mode, so a missing path fails the expectation.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Runs every TEST_P once per store kind named by the parameter. Member order matters: root_ is
// built from dir_, and destruction in reverse order removes manager_ before the stores and the
// clock it holds pointers to.
class Backups : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      auto s = store::SQLiteClient::Open(dir_.Join("tamri.db"), clock_, Embed);
      ASSERT_TRUE(s.ok()) << s.message();
      store_ = std::move(s).value();
      auto g = graph::SQLiteGraphStore::Open(dir_.Join("graph.db"));
      ASSERT_TRUE(g.ok()) << g.message();
      graph_ = std::move(g).value();
    } else {
      // graph_ stays null on this branch, and the tests look at it to decide whether a backup
      // should contain a graph copy.
      store_ = std::make_unique<store::MemLanceClient>(Embed, clock_);
    }
    BackupDeps d;
    d.root = root_;
    d.data_dir = dir_.path();
    d.store = store_.get();
    d.graph = graph_.get();
    // Counts restores that replaced live data, which lets a test prove that a refused one never
    // got that far.
    d.after_restore = [this] { ++restores_; };
    d.clock = &clock_;
    manager_ = std::make_unique<BackupManager>(std::move(d));
  }

  void Put(const std::string& id, const std::string& content) {
    store::MemoryRecord m;
    m.id = id;
    m.agent_id = "a";
    m.ns = "team-main";
    m.content = content;
    m.category = "distilled";
    ASSERT_TRUE(store_->InsertMemory(m).ok());
  }
  // Collected into a set so the order of the search hits plays no part; the limit of 100 is well
  // above the two records a test inserts at most.
  std::set<std::string> Ids() {
    auto r = store_->Search("memories", std::vector<float>(store::kVectorDim, 0.0f), 100, "");
    std::set<std::string> out;
    for (const auto& m : r.value()) out.insert(m.id);
    return out;
  }
  // BackupManager::MemoryFile is private, so the expected name is spelled out here and must change
  // along with it.
  std::string MemFile() const {
    return GetParam() == "sqlite" ? "orvelandrix.db" : "memories.json";
  }

  tamri::testing::TempDir dir_;
  // Two levels below dir_, so the first backup has to create the parent folder as well.
  std::string root_ = dir_.Join("backups/nested");
  ManualClock clock_;
  std::unique_ptr<store::LanceDB> store_;
  std::unique_ptr<graph::SQLiteGraphStore> graph_;
  std::unique_ptr<BackupManager> manager_;
  int restores_ = 0;
};

TEST_P(Backups, FoldersAreCompleteNamedAndPrivate) {
  EXPECT_TRUE(manager_->List().value().empty());  // no root yet
  Put("m1", "alpha");
  auto a = manager_->Backup();
  auto b = manager_->Backup();  // the same second
  ASSERT_TRUE(a.ok()) << a.message();
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(a->name, FormatLocal(clock_.Now(), "%Y%m%d-%H%M%S"));
  // The manual clock is not advanced between the two calls, so both backups want the same name and
  // the second takes the first suffix.
  EXPECT_EQ(b->name, a->name + "-1");
  EXPECT_EQ(Mode(root_), 0700);
  EXPECT_EQ(Mode(a->path), 0700);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(a->path)) {
    files.insert(e.path().filename().string());
    EXPECT_EQ(Mode(e.path().string()), 0600) << e.path();
  }
  // Comparing whole sets catches a stray extra file as well as a missing one.
  std::set<std::string> want = {"manifest.json", MemFile()};
  if (graph_) want.insert("graph.db");
  EXPECT_EQ(files, want);
  std::ifstream in(a->path + "/manifest.json");
  const Json manifest = Json::parse(in);
  // The manifest does not list itself: one item for the memory store, plus one for the graph when
  // there is one.
  EXPECT_EQ(manifest["items"].size(), graph_ ? 2u : 1u);
  // A SHA-256 digest is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(manifest["items"][0]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(manifest["notes"]["redis"], "no redis connection");

  // Only finished backups are listed; the staging folder of an interrupted one is not.
  fs::create_directories(root_ + "/.staging-20990101-000000");
  fs::create_directories(root_ + "/not-a-backup");
  auto list = manager_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, a->name);
  EXPECT_EQ((*list)[1].name, b->name);
}

TEST(BackupNames, Table) {
  // The row with the embedded NUL passes its length, 15 + 1 + 1 = 17, because a plain literal
  // would stop at the NUL and leave a valid name. The last row fits the pattern and is refused
  // only for its length of 28.
  const std::pair<std::string, bool> cases[] = {
      {"20260101-000000", true},
      {"20260101-000000-1", true},
      {"20260101-000000-12", true},
      {"20260101-000000-", false},
      {"20260101-00000", false},
      {"2026010a-000000", false},
      {"../x", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("20260101-000000\0x", 17), false},
      {"20260101-000000/..", false},
      {"", false},
      {"20260101-000000-123456789012", false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(BackupManager::ValidName(name), valid) << name;
  }
}

// Names that are no backup folder are not found, whatever they point at.
TEST_P(Backups, RestoreFindsOnlyRealBackupFolders) {
  Put("m1", "alpha");
  auto a = manager_->Backup();
  ASSERT_TRUE(a.ok()) << a.message();
  // The link has a valid name and leads to a complete backup, so only a check that does not follow
  // links can turn it down.
  fs::create_directory_symlink(a->path, root_ + "/20260101-000001");
  const std::vector<std::string> names = {
      "../x", ".", "..", "a/b", std::string("x\0y", 3), "20260101-000001", "20300101-000000"};
  for (const auto& name : names) {
    auto r = manager_->Restore(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.status().code(), 404) << name;
    EXPECT_EQ(r.message(), "backup not found: " + name);
  }
  EXPECT_EQ(restores_, 0);
}

// Flipped bytes, a missing file or a manifest that lies are refused before anything changes.
TEST_P(Backups, DamagedBackupsAreRefusedAndLiveDataStays) {
  Put("m1", "alpha");
  auto a = manager_->Backup();
  ASSERT_TRUE(a.ok()) << a.message();
  // Added after the backup, so live data and backup differ and a restore that slipped through
  // would show as a missing m2.
  Put("m2", "beta");
  const std::string mem = a->path + "/" + MemFile();
  std::string bytes;
  {
    std::ifstream in(mem, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    std::string name;
    std::function<void()> damage, repair;
  } cases[] = {
      {"flipped bytes",
       [&] {
         std::string flipped = bytes;
         // XOR with a non-zero value changes each of the eight bytes while the file size stays the
         // same, so a size check alone cannot notice. The file must hold at least 15 bytes for the
         // range to stay inside it.
         for (size_t i = flipped.size() / 2; i < flipped.size() / 2 + 8; ++i) flipped[i] ^= 0x5a;
         // The temporary stream closes at the end of the statement, so the bytes are written out
         // before Restore reads the file.
         std::ofstream(mem, std::ios::binary | std::ios::trunc) << flipped;
       },
       [&] { std::ofstream(mem, std::ios::binary | std::ios::trunc) << bytes; }},
      {"missing file", [&] { fs::rename(mem, mem + ".away"); },
       [&] { fs::rename(mem + ".away", mem); }},
      {"no manifest", [&] { fs::rename(a->path + "/manifest.json", a->path + "/m.away"); },
       [&] { fs::rename(a->path + "/m.away", a->path + "/manifest.json"); }},
  };
  for (const auto& c : cases) {
    c.damage();
    auto r = manager_->Restore(a->name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().code(), 422) << c.name;
    // rfind with position 0 tests for a prefix; the reason after it differs from case to case.
    EXPECT_EQ(r.message().rfind("backup rejected: ", 0), 0u) << r.message();
    EXPECT_EQ(Ids(), (std::set<std::string>{"m1", "m2"})) << c.name;
    // Undone before the next case so that each one meets only its own damage, and so that the
    // final restore finds an intact backup.
    c.repair();
  }
  EXPECT_EQ(restores_, 0);
  EXPECT_EQ(manager_->List()->size(), 1u);  // nothing was even backed up first

  auto r = manager_->Restore(a->name);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Ids(), (std::set<std::string>{"m1"}));
  EXPECT_EQ(restores_, 1);
  // The live data from before the restore is kept as a backup of its own.
  ASSERT_TRUE(manager_->Restore(r->pre_restore).ok());
  EXPECT_EQ(Ids(), (std::set<std::string>{"m1", "m2"}));
}

// The parameter doubles as the test name suffix, so a new value may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, Backups, ::testing::Values("memory", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tamri::governance
