/*
 * Tests the status parser on literal text, then runs the watcher directly against files in a
 * temporary directory, without a timer. The second test reuses one metrics object across runs,
 * because what matters is the value left over from the earlier run.
 */
#include "app/housekeeping.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace tamri::app {
namespace {

TEST(ParseVmRSS, Table) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"Name:\ttamrid\nVmRSS:\t  2048 kB\nVmSwap: 0 kB\n", 2048.0 * 1024},
      {"VmRSS:\t1.5 kB\n", 1.5 * 1024},
      {"VmRSS: 10 kB\nVmRSS: 20 kB\n", 10.0 * 1024},  // the first line counts
      {"VmHWM: 10 kB\n", std::nullopt},
      {"VmRSS:\n", std::nullopt},
      {"VmRSS: lots kB\n", std::nullopt},
      {"VmRSS: 12x kB\n", std::nullopt},
      {" VmRSS: 12 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals checks presence and number together. The byte counts compare exactly
  // because 1.5 * 1024 and the others have exact double values.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseVmRSS(text), want) << text;
}

// Each gauge follows what can be read and keeps its value when its source cannot be read.
TEST(ResourceWatcher, GaugesKeepTheirValueWhenAReadFails) {
  tamri::testing::TempDir dir;
  dir.WriteFile("graph.db", std::string(4096, 'g'));
  dir.WriteFile("status", "VmRSS:\t100 kB\n");
  auto metrics = selfopt::ServiceMetrics::Create();
  ASSERT_TRUE(metrics.ok());
  selfopt::Dashboard dash;
  ResourcePaths paths{dir.Join("graph.db"), dir.Join("status")};
  // This run gives both gauges known non-zero values, so a later reset to zero would show.
  WatchResourcesOnce(paths, dash, **metrics);
  EXPECT_EQ((*metrics)->sqlite_db_size_bytes().Value(), 4096);
  EXPECT_EQ((*metrics)->memory_rss_bytes().Value(), 100 * 1024);

  dir.WriteFile("status", "VmRSS:\tunknown\n");
  // This run reads a status file whose number does not parse; the next finds no status file and
  // returns before parsing. The database is missing in both.
  WatchResourcesOnce(ResourcePaths{dir.Join("gone.db"), dir.Join("status")}, dash, **metrics);
  WatchResourcesOnce(ResourcePaths{dir.Join("gone.db"), dir.Join("no-proc")}, dash, **metrics);
  EXPECT_EQ((*metrics)->sqlite_db_size_bytes().Value(), 4096);
  EXPECT_EQ((*metrics)->memory_rss_bytes().Value(), 100 * 1024);
}

}  // namespace
}  // namespace tamri::app
