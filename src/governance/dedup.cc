/*
 * Finds near-identical memories in one namespace and soft-deletes the younger of each pair. The
 * fetched memories are sorted oldest first, so in the pairwise comparison the outer index is the
 * survivor. Matches are only collected during the comparison; the store is changed afterwards, and
 * the invalidation callback runs last, once deletions have succeeded.
 */
#include "governance/dedup.h"

#include <algorithm>
#include <vector>

#include "store/records.h"
#include "store/vector_index.h"

namespace tamri::governance {

Result<DedupReport> Dedup(store::LanceDB& store, const std::string& ns, bool dry_run,
                          const std::function<void(const std::string&)>& invalidate) {
  auto found =
      store.Search("memories", std::vector<float>(store::kVectorDim, 0.0f), kDedupScan, ns);
  if (!found.ok()) return found.status();
  std::vector<store::MemoryRecord> mems = std::move(found).value();
  // Equal creation times fall back to the id, so the choice of survivor does not depend on the
  // order the search returned.
  std::stable_sort(mems.begin(), mems.end(), [](const auto& a, const auto& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(mems.size());
  for (const auto& m : mems) ids.push_back(m.id);
  auto vecs = store.StoredVectors(ids);
  // If the vectors cannot be read, empty ones stand in and only equal content counts as a
  // duplicate.
  std::vector<std::vector<float>> vectors =
      vecs.ok() ? std::move(vecs).value() : std::vector<std::vector<float>>(ids.size());

  DedupReport report;
  report.scanned = static_cast<int64_t>(mems.size());
  std::vector<bool> removed(mems.size(), false);
  std::vector<std::pair<size_t, size_t>> merges;  // (survivor, duplicate)
  for (size_t i = 0; i < mems.size(); ++i) {
    if (removed[i]) continue;
    for (size_t j = i + 1; j < mems.size(); ++j) {
      if (removed[j]) continue;
      const bool same = mems[i].content == mems[j].content ||
                        (!vectors[i].empty() && !vectors[j].empty() &&
                         store::CosineSim(vectors[i], vectors[j]) >= kDedupMinCosine);
      if (!same) continue;
      ++report.merged;
      // Skipping the removal mark changes the count: three equal memories give 3 pairs in a dry
      // run, but 2 in a real one.
      if (dry_run) continue;
      removed[j] = true;
      merges.emplace_back(i, j);
    }
  }
  for (const auto& [keep, dup] : merges) {
    if (store.SoftDelete(mems[dup].id, "merged_into_" + mems[keep].id).ok()) ++report.deleted;
  }
  if (report.deleted > 0 && invalidate) invalidate(ns);
  return report;
}

}  // namespace tamri::governance
