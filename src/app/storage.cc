/*
 * Chooses and builds the memory store for a backend name, and logs the state of the directories
 * and socket it relies on. `InitStorageBackend` returns an owned store on each path, with
 * `MemStore` serving both as the default and as the fallback when SQLite fails to open.
 * `RunStartupChecks` creates and repairs nothing; its findings go to the log only.
 */
#include "app/storage.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/log.h"
#include "store/mem_store.h"
#include "store/sidecar_store.h"
#include "store/sqlite_store.h"

namespace tamri::app {

namespace {

// `stat` follows symbolic links, so a dangling link counts as absent. The kind of file is not
// checked.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::unique_ptr<store::LanceDB> MemStore(store::EmbedFunc embed, const Config& config,
                                         const Clock& clock) {
  auto s = std::make_unique<store::MemLanceClient>(std::move(embed), clock);
  s->SetSearchThreads(config.search_threads);
  return s;
}

}  // namespace

std::unique_ptr<store::LanceDB> InitStorageBackend(const std::string& backend,
                                                   store::EmbedFunc embed, const Config& config,
                                                   const Clock& clock) {
  // The comparison is case-sensitive: "SQLite" matches neither name and ends at the in-memory
  // store.
  if (backend == "sqlite") {
    // The service answers while a large store's index is read; searches wait for it.
    store::SQLiteOpenOptions options;
    options.load_index_in_background = true;
    options.search_threads = config.search_threads;
    // `embed` is passed without `std::move` because the fallback below still needs it if opening
    // fails.
    auto opened = store::SQLiteClient::Open(config.sqlite_path, clock, embed, options);
    if (!opened.ok()) {
      // A failed open is logged and not returned, so this line is the caller's only notice that it
      // received an in-memory store.
      Logf("[tamrid] SQLite 初始化失败 ({})，降级为内存存储", opened.message());
      return MemStore(std::move(embed), config, clock);
    }
    Logf("[tamrid] 存储后端: SQLite — {}", config.sqlite_path);
    return std::move(opened).value();
  }
  if (backend == "lancedb") {
    store::SidecarStore::Options options;
    options.socket_path = config.lancedb_socket;
    options.call.max_frame = config.ipc_max_frame;
    Logf("[tamrid] 存储后端: LanceDB (Rust IPC) — {}", config.lancedb_socket);
    return std::make_unique<store::SidecarStore>(std::move(options), std::move(embed), clock);
  }
  Logf("[tamrid] 存储后端: 内存（零依赖）");
  return MemStore(std::move(embed), config, clock);
}

void RunStartupChecks(const std::string& backend, const Config& config,
                      const StartupDirs& dirs) {
  // Retired directories are reported on existence alone; their contents are not looked at, so an
  // empty one is reported too.
  for (const auto& dir : dirs.retired) {
    if (Exists(dir)) {
      Logf("[WARN] 检测到废弃数据目录 {}，仍有数据残留（当前 canonical: {}）", dir, dirs.data_dir);
    }
  }
  if (backend == "lancedb") {
    struct stat st;
    if (::stat(config.lancedb_socket.c_str(), &st) != 0 && errno == ENOENT) {
      Logf("[WARN] LanceDB socket 不存在 ({})，Rust sidecar 可能未运行", config.lancedb_socket);
    } else {
      Logf("[startup] LanceDB socket 就绪: {}", config.lancedb_socket);
    }
  }
  if (!Exists(dirs.data_dir)) {
    Logf("[WARN] canonical 数据目录不存在: {}（首次部署？）", dirs.data_dir);
  } else {
    Logf("[startup] 数据目录正常: {}", dirs.data_dir);
  }
}

}  // namespace tamri::app
