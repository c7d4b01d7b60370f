/*
 * Turns rows, vectors and an epsilon into one consolidation report, with no I/O and no state kept
 * between calls. CosineBound gives the threshold, ExactNeighbours or the caller supplies neighbour
 * lists, and Dbscan labels the points from them. BuildReport then combines the labels with
 * DecayRates and QualityReport. Points are known by position alone, so vectors, neighbour lists
 * and labels must share one row order.
 */
#include "sidecar/consolidation_task.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "distill/rules.h"

namespace tamri::sidecar {

namespace {

// Rows per tile of the exact pass: two tiles of 1024-float rows stay in the L2 cache.
constexpr size_t kTile = 32;

// The dot product in 16 independent lanes, which the compiler turns into vector code; `dim` is
// a multiple of 16 or the tail is summed apart.
float Dot(const float* a, const float* b, size_t dim) {
  // Float addition is not associative, so one running sum would tie the compiler to a fixed order.
  // For dim 20 the lanes take values 0 to 15 and the tail loop 16 to 19.
  float acc[16] = {};
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    for (size_t j = 0; j < 16; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float s = 0;
  for (; i < dim; ++i) s += a[i] * b[i];
  for (float x : acc) s += x;
  return s;
}

double Round4(double v) { return std::round(v * 10000.0) / 10000.0; }

}  // namespace

// Epsilon 0.5 gives 1 - 0.25 / 2 = 0.875; a larger epsilon lowers the bound and admits more pairs.
double CosineBound(double epsilon) { return 1.0 - epsilon * epsilon / 2.0; }

std::vector<int> Dbscan(size_t n, int64_t min_points,
                        const std::vector<std::vector<uint32_t>>& neighbours) {
  auto core = [&](size_t i) {
    return static_cast<int64_t>(neighbours[i].size()) + 1 >= min_points;
  };
  std::vector<int> label(n, -1);
  std::vector<bool> visited(n, false);
  int next = 0;
  std::deque<uint32_t> queue;
  for (size_t p = 0; p < n; ++p) {
    // A non-core point is passed over without being marked visited, so a later cluster can still
    // claim it. With min_points 3 and a chain 0-1-2, point 0 is skipped, then point 1 starts
    // cluster 0 and labels both ends.
    if (visited[p] || !core(p)) continue;
    const int c = next++;
    visited[p] = true;
    label[p] = c;
    queue.assign(neighbours[p].begin(), neighbours[p].end());
    while (!queue.empty()) {
      const uint32_t q = queue.front();
      queue.pop_front();
      if (label[q] == -1) label[q] = c;  // a border point joins the first cluster reaching it
      // The queue may hold a point several times, since points are marked when popped, not when
      // pushed.
      if (visited[q]) continue;
      visited[q] = true;
      if (!core(q)) continue;
      for (uint32_t r : neighbours[q]) {
        if (!visited[r]) queue.push_back(r);
      }
    }
  }
  return label;
}

std::vector<std::vector<uint32_t>> ExactNeighbours(const std::vector<float>& vectors, size_t dim,
                                                   double min_cosine) {
  const size_t n = dim == 0 ? 0 : vectors.size() / dim;
  std::vector<std::vector<uint32_t>> out(n);
  std::vector<bool> zero(n);
  for (size_t i = 0; i < n; ++i) {
    const float* v = vectors.data() + i * dim;
    zero[i] = std::all_of(v, v + dim, [](float x) { return x == 0.0f; });
  }
  for (size_t ib = 0; ib < n; ib += kTile) {
    for (size_t jb = ib; jb < n; jb += kTile) {
      for (size_t i = ib; i < std::min(ib + kTile, n); ++i) {
        // A zero row's dot product is 0, which would pass once epsilon reaches √2 and the bound
        // drops to 0 or below.
        if (zero[i]) continue;
        // Starting after i visits each pair once, so a match is written to both lists.
        for (size_t j = std::max(jb, i + 1); j < std::min(jb + kTile, n); ++j) {
          if (zero[j]) continue;
          if (Dot(vectors.data() + i * dim, vectors.data() + j * dim, dim) >= min_cosine) {
            out[i].push_back(static_cast<uint32_t>(j));
            out[j].push_back(static_cast<uint32_t>(i));
          }
        }
      }
    }
  }
  return out;
}

std::map<std::string, double> DecayRates(const std::vector<ConsolidationRow>& rows, TimePoint now) {
  constexpr double kDay = 86400.0;
  struct Acc {
    double ended = 0;
    double days = 0;
  };
  std::map<std::string, Acc> acc;
  for (const auto& r : rows) {
    Acc& a = acc[r.category.empty() ? "general" : r.category];
    const TimePoint last = IsZeroTime(r.last_recalled_at) ? r.created_at : r.last_recalled_at;
    const bool in_use = !IsZeroTime(r.last_recalled_at) &&
                        now - r.last_recalled_at < std::chrono::hours(24 * kInUseDays);
    const TimePoint end = in_use ? now : last;
    double days = 0;
    if (!IsZeroTime(r.created_at) && end > r.created_at) {
      days = std::chrono::duration<double>(end - r.created_at).count() / kDay;
    }
    // The one-day floor keeps the divisor above zero. A memory that ended after 2 days and one in
    // use for 8 give 1 / 10 = 0.1; one never recalled counts as ended with one day.
    a.days += std::max(days, 1.0);
    if (!in_use) a.ended += 1;
  }
  std::map<std::string, double> out;
  for (const auto& [category, a] : acc) out[category] = Round4(a.ended / a.days);
  return out;
}

consolidation::QualityResult QualityReport(const std::vector<ConsolidationRow>& rows) {
  consolidation::QualityResult q;
  q.total = static_cast<int64_t>(rows.size());
  for (const auto& r : rows) {
    if (!distill::HardRulesPass(r.content)) ++q.low_info;
    if (r.not_useful_count >= 2 && r.not_useful_count > r.useful_count) ++q.hallucinations;
  }
  // A row can count in both totals, so the difference may fall below 0 and is clamped. With no
  // rows the score keeps its default.
  if (q.total > 0) {
    q.score = Round4(std::max(0.0, 1.0 - static_cast<double>(q.low_info + q.hallucinations) /
                                             static_cast<double>(q.total)));
  }
  return q;
}

consolidation::SidecarResult BuildReport(const std::string& mode,
                                         const std::vector<ConsolidationRow>& rows,
                                         const std::vector<int>& labels, TimePoint now) {
  consolidation::SidecarResult r;
  r.mode = mode;
  r.timestamp = FormatRFC3339UTC(now);
  int max_label = -1;
  for (int l : labels) {
    max_label = std::max(max_label, l);
    if (l < 0) ++r.noise;
  }
  // Dbscan numbers clusters without gaps, so labels 0, -1, 1, 0 mean two clusters and one noise
  // point.
  r.clusters = max_label + 1;
  r.decay_rates = DecayRates(rows, now);
  r.quality = QualityReport(rows);
  r.quality_score = r.quality->score;
  return r;
}

}  // namespace tamri::sidecar
