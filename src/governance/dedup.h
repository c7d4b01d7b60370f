#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/status.h"
#include "store/lancedb.h"

namespace tamri::governance {

// The outcome of one deduplication sweep.
struct DedupReport {
  int64_t scanned = 0;  // memories fetched
  int64_t merged = 0;   // duplicate pairs found
  int64_t deleted = 0;  // memories actually marked deleted
};

inline constexpr int64_t kDedupScan = 200;
inline constexpr double kDedupMinCosine = 0.98;

// Dedup sweeps up to kDedupScan memories of namespace `ns`, oldest first. Two memories are
// duplicates when their contents are equal byte for byte, or when both have stored vectors whose
// cosine similarity is at least kDedupMinCosine. Of each pair the older memory survives; unless
// this is a dry run the younger one is soft-deleted as "merged_into_<survivor>" and no longer
// compared. A dry run deletes nothing, so one memory can count in several pairs. `invalidate`
// (may be empty) runs for the namespace when anything was deleted. Errors: the store's search.
Result<DedupReport> Dedup(store::LanceDB& store, const std::string& ns, bool dry_run,
                          const std::function<void(const std::string&)>& invalidate);

}  // namespace tamri::governance
