#pragma once

// InitGraphStore opens the SQLite graph store at `path` (empty: kDefaultGraphPath) and logs
// "[tamrid] 图谱后端: SQLiteGraphStore — <path>"; when it cannot be opened it logs
// "[tamrid] WARN: SQLite 图谱初始化失败 (<error>)，降级为 InMemoryGraph" and returns an empty
// InMemoryGraph. It never fails.

#include <memory>
#include <string>

#include "graph/graph_store.h"

namespace tamri::graph {

std::unique_ptr<GraphStore> InitGraphStore(const std::string& path);

}  // namespace tamri::graph
