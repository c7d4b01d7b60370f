/*
 * Provides graph calculations that do not depend on how a store keeps its data. The expansion goes
 * from recalled text to entity names, from names to node ids, and from each id through Navigate to
 * scored relations. Records are read leniently: a missing or mistyped field becomes an empty
 * string or 0.
 */
#include "graph/graph_algo.h"

#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "graph/entity_names.h"

namespace tamri::graph {

Json UnreachableRecord(const std::string& source, const std::string& target, int max_hops) {
  return Json{{"unreachable", true}, {"source", source}, {"target", target}, {"max_hops", max_hops}};
}

// Divides by the number of ordered pairs: 3 nodes with 3 edges give 3 / 6 = 0.5. The product is
// formed in doubles because it could overflow int64_t.
double Density(int64_t nodes, int64_t edges) {
  if (nodes < 2) return 0;
  return static_cast<double>(edges) /
         (static_cast<double>(nodes) * static_cast<double>(nodes - 1));
}

namespace {

std::string TextOf(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double NumberOf(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

store::GraphBFSResult SummarizeExpansion(GraphStore& graph,
                                         const std::vector<store::RecallResult>& results,
                                         const std::string& ns, int max_hops) {
  store::GraphBFSResult out;
  std::unordered_set<std::string> started;
  std::unordered_set<std::string> seen_edges;
  size_t entities = 0;
  for (const auto& r : results) {
    for (const auto& candidate : ExtractPotentialEntities(r.content)) {
      std::string start = NormalizeEntityID(candidate);
      // Spellings that share an id are navigated and counted once.
      if (!started.insert(start).second) continue;
      ++entities;
      auto nav = graph.Navigate(start, max_hops, ns, std::nullopt);
      // The entity stays in the summary's count even if its navigation fails.
      if (!nav.ok()) continue;
      for (const auto& rec : *nav) {
        store::ExpandedRelation rel;
        rel.from = TextOf(rec, "from");
        rel.to = TextOf(rec, "to");
        rel.relation = TextOf(rec, "relation");
        rel.hops = static_cast<int64_t>(NumberOf(rec, "hop"));
        rel.weight = NumberOf(rec, "weight");
        // The first hop keeps the full weight: 0.8 at hop 3 scores 0.8 × 0.25 = 0.2. A missing hop
        // counts as 1.
        rel.score = rel.weight * std::pow(0.5, static_cast<double>(std::max<int64_t>(rel.hops, 1) - 1));
        // The separator keeps adjacent fields from running together into equal keys. The first
        // sighting wins, with its hops and score.
        if (!seen_edges.insert(rel.from + "\x1f" + rel.relation + "\x1f" + rel.to).second) continue;
        out.expanded_relations.push_back(std::move(rel));
      }
    }
  }
  out.summary = fmt::format("{} relations from {} entities", out.expanded_relations.size(),
                            entities);
  return out;
}

}  // namespace tamri::graph
