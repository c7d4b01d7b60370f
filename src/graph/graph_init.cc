/*
 * Picks the graph backend at start-up: SQLite when it opens, otherwise an in-memory graph, so
 * callers always get a store.
 */
#include "graph/graph_init.h"

#include "common/log.h"
#include "graph/graph_mem.h"
#include "graph/graph_sqlite.h"

namespace tamri::graph {

std::unique_ptr<GraphStore> InitGraphStore(const std::string& path) {
  auto store = SQLiteGraphStore::Open(path);
  if (!store.ok()) {
    Logf("[tamrid] WARN: SQLite 图谱初始化失败 ({})，降级为 InMemoryGraph", store.message());
    return std::make_unique<InMemoryGraph>();
  }
  // Logs the store's own path because the argument may be empty, which selects the default.
  Logf("[tamrid] 图谱后端: SQLiteGraphStore — {}", (*store)->path());
  return std::move(*store);
}

}  // namespace tamri::graph
