#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "common/clock.h"
#include "store/lancedb.h"
#include "store/vector_index.h"

namespace tamri::app {

// The canonical data directory and the data directories of earlier installations that the
// start-up checks warn about.
inline constexpr const char* kDataDir = "/var/lib/orvelandrix";
inline const std::vector<std::string>& RetiredDataDirs() {
  static const std::vector<std::string> dirs = {"/home/vask/data",
                                                "/home/vask/.local/share/orvelandrix"};
  return dirs;
}

// InitStorageBackend returns the memory store chosen by `backend` (the exact value of
// STORAGE_BACKEND): "sqlite" opens the SQLite store on config.sqlite_path and falls back to the
// in-memory store when it cannot be opened; "lancedb" gives the sidecar store on
// config.lancedb_socket (no connection is made here); anything else gives the in-memory store.
// Never fails; logs one line naming the choice.
std::unique_ptr<store::LanceDB> InitStorageBackend(const std::string& backend,
                                                   store::EmbedFunc embed, const Config& config,
                                                   const Clock& clock = SystemClock::Get());

// Where RunStartupChecks looks; tests point these at temporary directories.
struct StartupDirs {
  std::string data_dir = kDataDir;
  std::vector<std::string> retired = RetiredDataDirs();
};

// RunStartupChecks only logs: retired data directories that still exist, the sidecar socket when
// the backend is "lancedb", and whether the data directory exists.
void RunStartupChecks(const std::string& backend, const Config& config,
                      const StartupDirs& dirs = StartupDirs());

}  // namespace tamri::app
