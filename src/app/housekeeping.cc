/*
 * Samples the process's memory use and the graph database's file size into gauges, together with
 * the dashboard's rates. The timer task calls `WatchResourcesOnce`, which hands the status text to
 * `ParseVmRSS` and sets a gauge only when its reading succeeded.
 */
#include "app/housekeeping.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamri::app {

std::optional<double> ParseVmRSS(std::string_view status_text) {
  std::istringstream in{std::string(status_text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line);
    std::string label, kib;
    if (!(fields >> label >> kib)) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(kib.data(), kib.data() + kib.size(), v);
    // `end` must reach the end of the field, so "12x" is refused. `from_chars` also accepts "inf"
    // and "nan", hence the finite check.
    if (ec != std::errc() || end != kib.data() + kib.size() || !std::isfinite(v)) {
      return std::nullopt;
    }
    return v * 1024;
  }
  return std::nullopt;
}

void WatchResourcesOnce(const ResourcePaths& paths, selfopt::Dashboard& dashboard,
                        selfopt::ServiceMetrics& metrics) {
  metrics.SyncFromDashboard(dashboard.Metrics());
  std::error_code ec;
  // The `error_code` overload keeps a missing file from throwing, so the memory reading below
  // still runs.
  const auto size = std::filesystem::file_size(paths.graph_db, ec);
  if (!ec) metrics.sqlite_db_size_bytes().Set(static_cast<double>(size));
  std::ifstream in(paths.status);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  if (auto rss = ParseVmRSS(text.str())) metrics.memory_rss_bytes().Set(*rss);
}

void StartResourceWatcher(TaskRunner& runner, ResourcePaths paths, selfopt::Dashboard& dashboard,
                          selfopt::ServiceMetrics& metrics) {
  // The task owns its paths but holds references to `dashboard` and `metrics`, so both must
  // outlive its last run.
  runner.Every("resource-watcher", std::chrono::seconds(15),
               [paths = std::move(paths), &dashboard, &metrics] {
                 WatchResourcesOnce(paths, dashboard, metrics);
               });
}

}  // namespace tamri::app
