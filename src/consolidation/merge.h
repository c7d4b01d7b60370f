#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/time.h"
#include "store/lancedb.h"

namespace tamri::consolidation {

// The heuristic merge of near-duplicate memories. Two memories are near-duplicates when they sit
// in one namespace, their distinct word sets (MergeTokens) have a Jaccard similarity of at least
// kMergeJaccard, every word of the less complete one also occurs in the more complete one, and
// they are not a negated pair (one says "not"/"不" where the other does not). The more complete
// one (more words, then the longer text, then the older) survives untouched with its history;
// the other is soft-deleted with the reason "merged_into_<survivor id>".

inline constexpr double kMergeJaccard = 0.8;

// A memory as the heuristic pass reads it.
using Candidate = store::CandidateRecord;

// Distinct words of a text, sorted: lower-cased runs of letters and digits (an apostrophe between
// letters stays in the word, so "isn't" is one word) without English stop words (negations are
// words, not stop words); a run of Han characters gives its overlapping bigrams (a lone
// character gives itself).
std::vector<std::string> MergeTokens(std::string_view text);

struct MergePlan {
  std::string dropped;
  std::string kept;
};
// The merges for a set of candidates: each dropped memory with the survivor it merges into.
// A survivor is never dropped; a dropped memory is never a survivor.
std::vector<MergePlan> PlanMerges(const std::vector<Candidate>& candidates);

// The memories the heuristic pass works on: those the store lists for forgetting (not deleted,
// not core), with namespace, content, category and creation time.
inline Result<std::vector<Candidate>> LoadCandidates(store::LanceDB& store) {
  return store.GetConsolidationCandidates();
}

// Plans merges over `candidates` and soft-deletes; returns the number of memories merged and
// leaves in `candidates` those not merged away. A failed soft delete is skipped (not counted,
// the memory stays) and the pass goes on.
int64_t MergeCandidates(store::LanceDB& store, std::vector<Candidate>& candidates);

// Loads the candidates and merges them.
Result<int64_t> MergeSimilar(store::LanceDB& store);

}  // namespace tamri::consolidation
