#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "distill/chat.h"
#include "store/lancedb.h"

namespace tamri::distill {

// Model-guided consolidation: the chat model decides, pair by pair, whether a memory should
// absorb the details of a similar one ("update"), be deleted because a newer memory contradicts
// it ("delete"), or be left alone ("ignore").

struct MemoryCandidate {
  std::string id;
  std::string content;
};

struct ConsolidateResult {
  std::string action;  // trimmed and lower-cased
  std::string new_memory;
  std::string target_id;
  bool has_decision = false;  // "update" or "delete"
};

// Counts of one namespace run.
struct ModelConsolidationCounts {
  int64_t processed = 0;
  int64_t updated = 0;
  int64_t deleted = 0;
  int64_t ignored = 0;
  int64_t errors = 0;
  int64_t total_memories = 0;
};

// The consolidation prompt with the target and the candidate lines ("- " + content each).
std::string ConsolidationPrompt(const std::string& target_content,
                                const std::vector<MemoryCandidate>& candidates);

class ModelConsolidator {
 public:
  // Memories of one namespace compared per request at most; the default when none is asked.
  static constexpr int64_t kMaxLimit = 200;
  static constexpr int64_t kDefaultLimit = 50;
  // Pairs at least this similar in words (TextSimilarity) go to the model.
  static constexpr double kMinSimilarity = 0.5;

  // The distillation engine's endpoint, key and model.
  ModelConsolidator(std::string endpoint, std::string api_key, std::string model)
      : chat_(ChatSettings::Consolidation(std::move(endpoint), std::move(api_key),
                                          std::move(model))) {}

  // One decision. Errors: "LLM endpoint empty", "no candidates", the chat client's errors, and
  // the decoding error of the model's JSON.
  Result<ConsolidateResult> ConsolidateMemory(const std::string& target_id,
                                              const std::string& target_content,
                                              const std::vector<MemoryCandidate>& candidates) const;

  // Runs over the similar pairs among the first `limit` memories of `ns` (limit clamped to
  // 1..kMaxLimit, kDefaultLimit when 0 or less) and applies the decisions. In each pair the
  // older memory (by creation time) is the target and the newer the candidate; without two
  // distinct known ages the list order decides and a "delete" is downgraded to "ignore".
  // Deleted memories take part in no later pair; an updated memory's new text is what later
  // pairs see. A store error while listing is returned; model and store failures of single
  // pairs are counted or logged and the run goes on.
  Result<ModelConsolidationCounts> RunNamespace(store::LanceDB& store, const std::string& ns,
                                                int64_t limit) const;

 private:
  ChatClient chat_;
};

}  // namespace tamri::distill
