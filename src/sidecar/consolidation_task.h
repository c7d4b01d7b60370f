#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/time.h"
#include "consolidation/client.h"

namespace tamri::sidecar {

// The sidecar's consolidation run: density clustering (DBSCAN) of the memory vectors, decay
// rates per category and a quality report, over the rows the sidecar holds.

// One memory as the run reads it (vectors are handled apart, by index).
struct ConsolidationRow {
  std::string id;
  std::string category;
  std::string content;
  int64_t useful_count = 0;
  int64_t not_useful_count = 0;
  TimePoint created_at = kZeroTime;
  TimePoint last_recalled_at = kZeroTime;
};

// Two unit vectors are neighbours when their Euclidean distance is at most epsilon, that is when
// their cosine is at least this bound (1 - eps²/2).
double CosineBound(double epsilon);

// DBSCAN over `n` points given each point's neighbours (other points within epsilon). A point is
// a core point when it has at least `min_points` points within epsilon, itself included; a
// cluster is every point reachable from a core point through core points. Labels: the cluster
// number from 0, or -1 for noise.
std::vector<int> Dbscan(size_t n, int64_t min_points,
                        const std::vector<std::vector<uint32_t>>& neighbours);

// Exact neighbour lists of the rows of `vectors` (row-major, `dim` floats each, unit length or
// all zero): for each row, the other rows whose dot product is at least `min_cosine`. All-zero
// rows have no neighbours.
std::vector<std::vector<uint32_t>> ExactNeighbours(const std::vector<float>& vectors, size_t dim,
                                                   double min_cosine);

// Decay rate per category, per day: the memories of the category whose use has ended (not
// recalled within kInUseDays) over the days of use observed (from creation to the last recall,
// or to now for those still in use; at least one day each). A category is "general" when empty.
inline constexpr int kInUseDays = 7;
std::map<std::string, double> DecayRates(const std::vector<ConsolidationRow>& rows, TimePoint now);

// The quality report: low-information memories (those the distillation text rules would not
// keep), "hallucinations" (memories agents rated not useful more often than useful, at least
// twice), and the score 1 - (low_info + hallucinations) / total.
consolidation::QualityResult QualityReport(const std::vector<ConsolidationRow>& rows);

// The whole report of one run from the rows and their cluster labels.
consolidation::SidecarResult BuildReport(const std::string& mode,
                                         const std::vector<ConsolidationRow>& rows,
                                         const std::vector<int>& labels, TimePoint now);

}  // namespace tamri::sidecar
