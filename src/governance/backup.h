#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "store/lancedb.h"

namespace tamri::graph {
class SQLiteGraphStore;
}
namespace tamri::redis {
class RedisClient;
}

namespace tamri::governance {

// What a backup or restore works on. The stores are the ones the service opened.
struct BackupDeps {
  std::string root;      // the backup root (TAMRI_BACKUP_DIR)
  std::string data_dir;  // where the live data lives, as restore reports it
  store::LanceDB* store = nullptr;
  // The graph when it is kept in SQLite; null when it lives in memory (then it is not backed up).
  graph::SQLiteGraphStore* graph = nullptr;
  // Asked to snapshot itself on its own disk (best effort); may be null.
  redis::RedisClient* redis = nullptr;
  // Runs after a restore replaced live data: drops the recall and graph caches. May be empty.
  std::function<void()> after_restore;
  const Clock* clock = &SystemClock::Get();
};

// BackupManager writes consistent copies of the service's data into timestamped folders under
// the backup root and puts one back in process.
//
// A backup is written into a hidden staging folder and renamed to its name (YYYYMMDD-HHMMSS in
// local time, "-1", "-2", ... when that name is taken) only once complete; it holds the memory
// store's own copy, the graph's copy and manifest.json with each file's size and SHA-256.
// Folders are 0700 and files 0600 (memories hold secrets).
//
// A restore checks the name, then every file against the manifest and its store, before it
// touches anything; then takes a backup of the live data, restores the memory store and the
// graph into their live connections, and puts the live data back from that backup when a step
// fails. One backup or restore runs at a time.
//
// Errors carry an HTTP status in their code: 404 unknown backup, 409 busy, 422 a backup that does
// not check out, 500 anything else.
class BackupManager {
 public:
  static constexpr const char* kManifest = "manifest.json";
  static constexpr const char* kGraphFile = "graph.db";

  explicit BackupManager(BackupDeps deps) : deps_(std::move(deps)) {}

  struct Created {
    std::string name;
    std::string path;
  };
  Result<Created> Backup();

  struct Listed {
    std::string name;
    TimePoint modified_at;
  };
  // The backups under the root in name order; none when the root does not exist yet.
  Result<std::vector<Listed>> List() const;

  struct Restored {
    std::string name;
    std::string pre_restore;  // the backup of the live data taken first
  };
  Result<Restored> Restore(const std::string& name);

  const std::string& data_dir() const { return deps_.data_dir; }

  // A backup name: ^\d{8}-\d{6}(-\d+)?$ (and not too long).
  static bool ValidName(const std::string& name);

 private:
  Result<Created> BackupLocked();
  // The memory store's file name inside a backup: the SQLite copy, or the in-memory document.
  std::string MemoryFile() const;
  // Checks every file of the backup folder `dir` against its manifest and its store.
  Status Verify(const std::string& dir) const;
  std::string NewName() const;

  const BackupDeps deps_;
  std::mutex busy_;  // held for the whole of one backup or restore
};

}  // namespace tamri::governance
