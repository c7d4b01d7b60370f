/*
 * Writes the outcome of a distillation into the graph. Entities become nodes first, then each pair
 * of them is linked, then words within a negated fact, and finally entities and facts are tied to
 * their episode. Writes are best effort: a failed one is ignored and the rest still run.
 */
#include "graph/graph_auto.h"

#include <cmath>

#include <fmt/format.h>

#include "common/ids.h"
#include "common/text.h"
#include "graph/entity_names.h"

namespace tamri::graph {

AutoGraphUpdater::AutoGraphUpdater(GraphStore* graph, const Clock& clock)
    : graph_(graph), clock_(clock) {}

std::string AutoGraphUpdater::FactNodeID(std::string_view fact) {
  return "f_" + ReplaceAll(EntityID(fact), "n_", "");
}

std::string AutoGraphUpdater::EdgeID(std::string_view prefix, std::string_view a,
                                     std::string_view b) const {
  // The time-based suffix lets the same pair gain a further edge on a later update.
  return fmt::format("{}_{}_{}_{}", prefix, a, b, NextUniqueNanos(clock_));
}

void AutoGraphUpdater::UpdateFromDistill(const GraphUpdateInput& in) const {
  if (graph_ == nullptr) return;
  const std::string& ns = in.ns;
  const auto& names = in.entities;
  std::vector<std::string> ids;
  ids.reserve(names.size());
  // ids[i] belongs to names[i]; the pair loop below relies on this.
  for (const auto& e : names) {
    ids.push_back(EntityID(e));
    (void)graph_->AddNode(ids.back(), CleanEntityName(e), DetectNodeType(e), ns);
  }

  // Larger groups say less about each pair: 2 names give 1.0, 4 give 0.5.
  const double co_weight =
      names.size() < 3 ? 1.0 : 1.0 / std::sqrt(static_cast<double>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    // Visits each unordered pair once with two edges apiece, so 4 names make 12 edges.
    for (size_t j = i + 1; j < names.size(); ++j) {
      const std::string& a = ids[i];
      const std::string& b = ids[j];
      (void)graph_->AddEdge(EdgeID("e", a, b), a, b, InferRelation(names[i], names[j], in.content),
                            ns, 0.5);
      (void)graph_->AddEdge(EdgeID("co", a, b), a, b, kRelCoOccurs, ns, co_weight);
    }
  }

  for (const auto& fact : in.facts) {
    std::vector<std::string> words = ExtractEntitiesFromText(fact);
    for (size_t i = 0; i < words.size(); ++i) {
      for (size_t j = i + 1; j < words.size(); ++j) {
        if (!ConflictPossible(words[i], words[j], fact)) continue;
        std::string a = EntityID(words[i]), b = EntityID(words[j]);
        (void)graph_->AddEdge(EdgeID("cw", a, b), a, b, kRelConflictsWith, ns, 0.3);
      }
    }
  }

  // Without an episode just the provenance edges are left out; everything above is already
  // written.
  if (in.episode_id.empty()) return;
  for (const auto& id : ids) {
    (void)graph_->AddEdge(EdgeID("df", id, in.episode_id), id, in.episode_id, kRelDerivedFrom, ns,
                          0.9);
  }
  for (const auto& fact : in.facts) {
    std::string fid = FactNodeID(fact);
    (void)graph_->AddEdge(EdgeID("df", fid, in.episode_id), fid, in.episode_id, kRelDerivedFrom,
                          ns, 0.9);
  }
}

}  // namespace tamri::graph
