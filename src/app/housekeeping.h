#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/task_runner.h"
#include "selfopt/dashboard.h"
#include "selfopt/metrics.h"

namespace tamri::app {

// The resident set size in bytes from the text of /proc/self/status: the first line starting
// "VmRSS:", its second field read as a number of kibibytes. Nothing when the line is missing,
// has fewer than two fields or the number does not parse.
std::optional<double> ParseVmRSS(std::string_view status_text);

// Where the resource watcher looks.
struct ResourcePaths {
  std::string graph_db;                      // its size goes to tamri_sqlite_db_size_bytes
  std::string status = "/proc/self/status";  // VmRSS goes to tamri_memory_rss_bytes
};

// One run of the resource watcher: the dashboard's rates into their gauges, then the graph
// database's size and the process's resident set size. A value that cannot be read leaves its
// gauge as it was.
void WatchResourcesOnce(const ResourcePaths& paths, selfopt::Dashboard& dashboard,
                        selfopt::ServiceMetrics& metrics);

// The watcher every 15 s, the first run after 15 s.
void StartResourceWatcher(TaskRunner& runner, ResourcePaths paths, selfopt::Dashboard& dashboard,
                          selfopt::ServiceMetrics& metrics);

}  // namespace tamri::app
