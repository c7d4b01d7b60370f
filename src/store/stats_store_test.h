#pragma once

// A store whose Stats report a given object, for tests of the code that reads the statistics
// (the local stores never report "total_memories" or "total_episodes"; the vector sidecar's
// report does).

#include <utility>
#include <vector>

#include "store/mem_store.h"

namespace tamri::store::testing {

class FixedStatsStore : public MemLanceClient {
 public:
  explicit FixedStatsStore(Json stats) : MemLanceClient(nullptr), stats_(std::move(stats)) {}
  Result<Json> Stats() override { return stats_; }

 private:
  Json stats_;
};

// The statistics cases: numbers set the gauges, integers and reals alike; other types (and
// absent keys) leave them at 0.
struct StatsCase {
  Json stats;
  double memories;  // gauge value wanted
  double episodes;
};
inline std::vector<StatsCase> StoreGaugeCases() {
  return {
      {Json{{"total_memories", 12.0}, {"total_episodes", 30.5}, {"backend", "x"}}, 12.0, 30.5},
      {Json{{"total_memories", 12}, {"total_episodes", 30}, {"backend", "x"}}, 12, 30},
      {Json{{"total_memories", 7.0}, {"total_episodes", "30"}}, 7.0, 0},
      {Json{{"memory_count", 4}, {"episode_count", 2}}, 0, 0},
  };
}

}  // namespace tamri::store::testing
