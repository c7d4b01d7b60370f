/*
 * Connects the distillation engine and its completion hooks to the rest of the service by handing
 * them lambdas. Each lambda converts the engine's plain arguments into the types of one component
 * and forwards the call. Resuming goes the other way, feeding episodes read from the store back
 * into the engine. The lambdas and the returned hook structs keep raw pointers and own nothing, so
 * the components must outlive whatever calls them.
 */
#include "distill/wiring.h"

#include "common/log.h"

namespace tamri::distill {

void WireEngine(Engine& engine, selfopt::Pipeline* pipeline, selfopt::ServiceMetrics* metrics,
                selfopt::QualityDropMonitor* monitor, const selfopt::Dashboard* dashboard) {
  if (pipeline) {
    engine.SetPipelineEnqueue(
        [pipeline](const std::string& type, const std::map<std::string, std::string>& payload) {
          // Copies the string map into a JSON object. Starting from Json::object() keeps an empty
          // payload {} instead of null.
          Json p = Json::object();
          for (const auto& [k, v] : payload) p[k] = v;
          pipeline->Enqueue(type, std::move(p));
        });
  }
  if (metrics) {
    engine.SetGauges([metrics](double v) { metrics->distill_llm_calls_today().Set(v); },
                     [metrics](double v) { metrics->distill_queue_depth().Set(v); });
  }
  if (monitor) {
    engine.SetLowScoreCheck([monitor, dashboard](const std::string& episode_id,
                                                 double score) -> std::optional<std::string> {
      // Feedback is the sum of both counters: 3 useful and 2 not useful give 5. Without a
      // dashboard the monitor is still asked, with a count of 0.
      int64_t feedback = 0;
      if (dashboard) {
        auto c = dashboard->Counters();
        feedback = c.useful_count + c.not_useful_count;
      }
      auto rec = monitor->Check(episode_id, feedback, score);
      // No record from the monitor becomes nullopt; otherwise the engine gets just the record's
      // status text.
      if (!rec) return std::nullopt;
      return rec->status;
    });
  }
}

void ResumeDistillation(Engine& engine, store::LanceDB* store) {
  if (!store) return;
  // The journal is installed before the backlog is queued below, so resumed episodes are marked
  // too. A failed mark is logged and not reported to the engine.
  engine.SetDistilledJournal([store](const std::string& episode_id) {
    if (Status s = store->MarkEpisodeDistilled(episode_id); !s.ok()) {
      Logf("[distill] mark episode {} distilled: {}", episode_id, s.message());
    }
  });
  // A failed read is logged and ends the resume without an error to the caller; the journal set
  // above stays in place for new episodes.
  auto queued = store->QueuedEpisodes();
  if (!queued.ok()) {
    Logf("[distill] read queued episodes: {}", queued.message());
    return;
  }
  if (queued->empty()) return;
  std::vector<DistillInput> inputs;
  inputs.reserve(queued->size());
  // The fields are moved out of the store's answer, which is not read again except for its
  // destruction.
  for (auto& e : *queued) {
    inputs.push_back(DistillInput{std::move(e.id), std::move(e.content), std::move(e.category),
                                  std::move(e.ns), std::move(e.agent_id)});
  }
  Logf("[distill] resuming {} episodes accepted before the restart", inputs.size());
  engine.EnqueueBacklog(std::move(inputs));
}

HookDeps MakeHookDeps(store::LanceDB* store, const graph::AutoGraphUpdater* updater,
                      selfopt::PassiveValidator* validator, retrieval::SearchCache* cache,
                      const Clock& clock) {
  HookDeps d;
  d.store = store;
  // Keeps the address of the caller's clock, so the clock must live as long as the returned struct
  // and its copies.
  d.clock = &clock;
  if (updater) {
    d.update_graph = [updater](const GraphUpdateArgs& a) {
      graph::GraphUpdateInput in;
      in.episode_id = a.episode_id;
      in.content = a.content;
      in.facts = a.facts;
      in.entities = a.entities;
      in.ns = a.ns;
      updater->UpdateFromDistill(in);
    };
  }
  if (validator) {
    d.validate = [validator](const std::string& content,
                             const std::vector<store::MemoryRecord>& mems) {
      // Reduces each memory record to the three fields the validator's input takes, in the same
      // order as the records.
      std::vector<selfopt::MemoryForValidation> in;
      in.reserve(mems.size());
      for (const auto& m : mems) in.push_back({m.id, m.content, m.quality_score});
      validator->Validate(content, in);
    };
    d.changed_confidences = [validator] {
      std::vector<ValidationConfidence> out;
      for (const auto& r : validator->TakeChanged()) out.push_back({r.memory_id, r.confidence});
      return out;
    };
  }
  if (cache) d.invalidate_namespace = [cache](const std::string& ns) { cache->Invalidate(ns); };
  return d;
}

DecisionHookDeps MakeDecisionHookDeps(selfopt::VPropagator* vprop, selfopt::Dashboard* dashboard) {
  DecisionHookDeps d;
  if (vprop) {
    d.record_decision = [vprop](const std::string& id, const std::vector<std::string>& mems,
                                const std::string& action, const std::string& outcome,
                                const std::string& parent) {
      vprop->RecordDecision(id, mems, action, outcome, parent);
    };
  }
  if (dashboard) {
    d.record_useful = [dashboard] { dashboard->RecordUseful(); };
    d.record_distill_loss = [dashboard](double loss) { dashboard->RecordDistillLoss(loss); };
  }
  return d;
}

}  // namespace tamri::distill
