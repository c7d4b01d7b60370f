#include "distill/hook.h"

#include <algorithm>
#include <set>

#include "common/ids.h"
#include "common/log.h"
#include "store/records.h"

namespace tamri::distill {
namespace {

// How many of the namespace's memories the episode is validated against.
constexpr size_t kValidationMemories = 100;

// Confidences taken from the validator and not yet written: a write that fails is tried again
// with the next distillation, unless a newer confidence for the memory has arrived by then.
class PendingScores {
 public:
  std::vector<ValidationConfidence> Take(const std::vector<ValidationConfidence>& fresh) {
    std::lock_guard lock(mu_);
    for (const auto& r : fresh) {
      if (r.confidence > 0) pending_[r.memory_id] = r.confidence;
    }
    std::vector<ValidationConfidence> out;
    out.reserve(pending_.size());
    for (const auto& [id, conf] : pending_) out.push_back({id, conf});
    pending_.clear();
    return out;
  }
  void Retry(const ValidationConfidence& r) {
    std::lock_guard lock(mu_);
    pending_.try_emplace(r.memory_id, r.confidence);
  }

 private:
  std::mutex mu_;
  std::map<std::string, double> pending_;  // guarded by mu_
};

}  // namespace

CompletionHook MakeCompletionHook(HookDeps deps) {
  auto pending = std::make_shared<PendingScores>();
  return [deps = std::move(deps), pending](const DistillResult& result, const DistillInput& input) {
    const Clock& clock = deps.clock ? *deps.clock : SystemClock::Get();

    std::vector<std::string> names;
    names.reserve(result.entities.size());
    for (const auto& e : result.entities) names.push_back(e.name);
    if (deps.update_graph) {
      deps.update_graph(GraphUpdateArgs{input.episode_id, input.content, result.facts,
                                        std::move(names), input.ns});
    }
    if (!deps.store) return;

    std::vector<store::MemoryRecord> records;
    records.reserve(result.facts.size());
    for (const auto& fact : result.facts) {
      store::MemoryRecord m;
      m.id = NewClockID("mem", clock);
      m.agent_id = input.agent_id;
      m.ns = input.ns;
      m.content = fact;
      m.category = store::kCategoryDistilled;
      m.tier = store::kTierNormal;
      m.quality_score = result.overall;
      m.version = 1;
      m.freshness = store::kFreshnessFresh;
      m.created_at = m.updated_at = clock.Now();
      m.derived_from = input.episode_id;
      records.push_back(std::move(m));
    }
    // The memories and the episode's distilled mark are written together, so an episode
    // distilled again after a crash cannot leave its facts twice.
    const std::vector<Status> statuses = deps.store->InsertDerived(input.episode_id, records);
    std::set<std::string> derived;
    for (size_t i = 0; i < records.size() && i < statuses.size(); ++i) {
      if (!statuses[i].ok()) {
        Logf("[distill] commit fact failed: {}", statuses[i].message());
        continue;
      }
      derived.insert(records[i].id);
    }
    // New memories make earlier recall answers of this namespace stale.
    if (!derived.empty() && deps.invalidate_namespace) deps.invalidate_namespace(input.ns);

    // The episode is validated against the namespace's other memories: its own facts, taken
    // from its very text, would only confirm themselves.
    std::vector<store::MemoryRecord> mems;
    auto found =
        deps.store->Search("memories", std::vector<float>(store::kVectorDim, 0.0f),
                           static_cast<int64_t>(kValidationMemories + derived.size()), input.ns);
    if (found.ok()) {
      for (auto& m : *found) {
        if (derived.count(m.id) || mems.size() >= kValidationMemories) continue;
        mems.push_back(std::move(m));
      }
    }
    if (deps.validate) deps.validate(input.content, mems);
    if (!deps.changed_confidences) return;
    for (const auto& rec : pending->Take(deps.changed_confidences())) {
      if (!deps.store->Update("memories", rec.memory_id, Json{{"quality_score", rec.confidence}})
               .ok()) {
        pending->Retry(rec);
      }
    }
  };
}

CompletionHook WrapWithDecisionValues(CompletionHook inner, DecisionHookDeps deps) {
  return [inner = std::move(inner), deps = std::move(deps)](const DistillResult& result,
                                                            const DistillInput& input) {
    if (inner) inner(result, input);
    if (!result.facts.empty() && deps.record_decision) {
      deps.record_decision("distill_" + input.episode_id, {input.episode_id}, "distill", "success",
                           "");
    }
    if (deps.record_useful) deps.record_useful();
    if (result.overall > 0 && deps.record_distill_loss) {
      deps.record_distill_loss(std::clamp(1.0 - result.overall, 0.0, 1.0));
    }
  };
}

}  // namespace tamri::distill
