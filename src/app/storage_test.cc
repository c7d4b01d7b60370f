/*
 * Runs the backend choice and the start-up checks against a temporary directory and compares the
 * log lines they produce. The fixture installs `Capture` as the log sink, which fills the global
 * `g_log`, and tests read it through `Lines`. Since the log is shared, it is cleared before each
 * step whose lines are counted. Stores are identified by the "backend" entry of their stats, not
 * by their C++ type.
 */
#include "app/storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/log.h"
#include "store/mem_store.h"
#include "store/sidecar_store.h"
#include "store/sqlite_store.h"

namespace tamri::app {
namespace {

// Guards `g_log`, so reading or clearing it cannot collide with a message logged from another
// thread.
std::mutex g_log_mu;
std::vector<std::string> g_log;  // messages captured by the sink below, without the date

void Capture(std::string_view line) {
  std::lock_guard lock(g_log_mu);
  // Only the length of the sample date matters: 20 characters are cut from each line. A shorter
  // line would make `substr` throw.
  g_log.emplace_back(line.substr(std::string_view("2026/01/01 00:00:00 ").size()));
}

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamri-storage-XXXXXX").string();
    // `mkdtemp` replaces the XXXXXX in place, so it needs the writable buffer, and `dir_` can be
    // set only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    {
      std::lock_guard lock(g_log_mu);
      g_log.clear();
    }
    SetLogSinkForTest(&Capture);
  }
  void TearDown() override {
    // The sink is global to the process, so it is taken out here to keep later tests from logging
    // into `g_log`.
    SetLogSinkForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so callers can examine it while logging goes on.
    std::lock_guard lock(g_log_mu);
    return g_log;
  }
  std::string Backend(store::LanceDB& s) {
    auto st = s.Stats();
    EXPECT_TRUE(st.ok());
    return st.ok() ? (*st)["backend"].get<std::string>() : "";
  }
  std::string dir_;
};

TEST_F(Storage, BackendChoice) {
  struct Case {
    std::string backend;
    std::string sqlite_path;  // relative to the test directory; "" keeps the default
    std::string want_backend;
    std::string want_log;
  } cases[] = {
      {"", "", store::MemLanceClient::kBackendLabel, "[tamrid] 存储后端: 内存（零依赖）"},
      {"SQLite", "ok.db", store::MemLanceClient::kBackendLabel, "[tamrid] 存储后端: 内存（零依赖）"},
      {"sqlite", "ok.db", store::SQLiteClient::kBackendLabel, "[tamrid] 存储后端: SQLite — "},
      {"sqlite", "missing/dir/x.db", store::MemLanceClient::kBackendLabel,
       "[tamrid] SQLite 初始化失败 (sqlite open: "},
      {"sqlite", "file/x.db", store::MemLanceClient::kBackendLabel,
       "[tamrid] SQLite 初始化失败 (sqlite open: "},
      {"sqlite", "file", store::MemLanceClient::kBackendLabel,
       "[tamrid] SQLite 初始化失败 (migrate: sqlite: file is not a database)，降级为内存存储"},
      // No sidecar answers: the store is made all the same and reports itself offline.
      {"lancedb", "", store::SidecarStore::kOfflineLabel,
       "[tamrid] 存储后端: LanceDB (Rust IPC) — "},
  };
  // This one file drives two failures: "file/x.db" cannot be opened because its parent is not a
  // directory, while "file" itself is reached but rejected during migration.
  std::ofstream(dir_ + "/file") << std::string(4096, 'x');  // neither a directory nor a database
  for (const auto& c : cases) {
    {
      // Without this, lines from earlier cases would break the check for exactly one line below.
      std::lock_guard lock(g_log_mu);
      g_log.clear();
    }
    Config config;
    // The cases that keep the default path do not select "sqlite", so the real database location
    // is not opened.
    if (!c.sqlite_path.empty()) config.sqlite_path = dir_ + "/" + c.sqlite_path;
    config.lancedb_socket = dir_ + "/no-sidecar.sock";
    auto s = InitStorageBackend(c.backend, nullptr, config);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Backend(*s), c.want_backend) << c.backend << " " << c.sqlite_path;
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << c.backend << " " << c.sqlite_path;
    // Position 0 makes this a prefix match, which leaves room for the path or the error text that
    // follows.
    EXPECT_EQ(lines[0].find(c.want_log), 0u) << lines[0];
    if (c.want_backend == store::SQLiteClient::kBackendLabel) {
      EXPECT_NE(lines[0].find(config.sqlite_path), std::string::npos);
    }
    // Whatever was chosen works and starts empty.
    auto listed = s->Search("memories", std::vector<float>(1024, 0.0f), 10, "");
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
    store::MemoryRecord m;
    m.id = "m1";
    m.content = "x";
    // Without its sidecar the "lancedb" store refuses writes visibly.
    EXPECT_EQ(s->InsertMemory(m).ok(), c.backend != "lancedb");
  }
}

TEST_F(Storage, StartupChecksLogDirectoriesAndSocket) {
  const std::string retired = dir_ + "/old-data";
  std::filesystem::create_directory(retired);
  StartupDirs dirs;
  dirs.data_dir = dir_ + "/data";
  dirs.retired = {retired, dir_ + "/never-existed"};
  Config config;
  config.lancedb_socket = dir_ + "/no.sock";

  RunStartupChecks("lancedb", config, dirs);
  // The order is part of the check: retired directories, then the socket, then the data directory.
  // The retired path that was never created adds no line.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[WARN] 检测到废弃数据目录 " + retired + "，仍有数据残留（当前 canonical: " +
                             dirs.data_dir + "）",
                         "[WARN] LanceDB socket 不存在 (" + config.lancedb_socket +
                             ")，Rust sidecar 可能未运行",
                         "[WARN] canonical 数据目录不存在: " + dirs.data_dir + "（首次部署？）",
                     }));

  std::filesystem::create_directory(dirs.data_dir);
  // An ordinary empty file is enough, since the check only calls `stat` on the path and does not
  // connect.
  std::ofstream(config.lancedb_socket) << "";
  {
    std::lock_guard lock(g_log_mu);
    g_log.clear();
  }
  dirs.retired.clear();
  RunStartupChecks("lancedb", config, dirs);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[startup] LanceDB socket 就绪: " + config.lancedb_socket,
                         "[startup] 数据目录正常: " + dirs.data_dir,
                     }));
  {
    std::lock_guard lock(g_log_mu);
    g_log.clear();
  }
  // With another backend the socket check is skipped, and the retired list is empty by now, so
  // only the data directory line remains.
  RunStartupChecks("sqlite", config, dirs);
  EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
}  // namespace tamri::app
