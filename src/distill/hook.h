#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "distill/engine.h"
#include "store/lancedb.h"

namespace tamri::distill {

// What the graph updater receives for one distilled episode.
struct GraphUpdateArgs {
  std::string episode_id;
  std::string content;
  std::vector<std::string> facts;
  std::vector<std::string> entities;  // entity names in result order
  std::string ns;
};

// One validation record of the passive validator: a memory and its current confidence.
struct ValidationConfidence {
  std::string memory_id;
  double confidence = 0;
};

// The collaborators of the completion hook. Every one is optional; an empty function is skipped.
struct HookDeps {
  store::LanceDB* store = nullptr;  // required for memories; null skips steps that need it
  const Clock* clock = nullptr;     // null: the system clock
  std::function<void(const GraphUpdateArgs&)> update_graph;
  // Passive validation of the episode text against (id, content, quality) of the namespace's
  // memories.
  std::function<void(const std::string& content, const std::vector<store::MemoryRecord>&)> validate;
  // The validation records whose confidence changed since the last call, each once.
  std::function<std::vector<ValidationConfidence>()> changed_confidences;
  // Drops the recall cache entries of one namespace.
  std::function<void(const std::string& ns)> invalidate_namespace;
};

// The collaborators of the outer hook (decision values and dashboard).
struct DecisionHookDeps {
  // RecordDecision(id, memory ids, action, outcome, parent id).
  std::function<void(const std::string& id, const std::vector<std::string>& memory_ids,
                     const std::string& action, const std::string& outcome,
                     const std::string& parent)>
      record_decision;
  std::function<void()> record_useful;
  std::function<void(double loss)> record_distill_loss;
};

// MakeCompletionHook builds the inner hook: graph update, one "distilled" memory per fact
// (stored with the episode's distilled mark), recall-cache invalidation of the namespace, passive
// validation of the episode against the namespace's memories other than its own facts, and
// write-back of the confidences that changed since they were last written.
CompletionHook MakeCompletionHook(HookDeps deps);

// WrapWithDecisionValues chains `inner` with the decision record and the dashboard updates.
CompletionHook WrapWithDecisionValues(CompletionHook inner, DecisionHookDeps deps);

}  // namespace tamri::distill
