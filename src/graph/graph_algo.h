#pragma once

// Helpers shared by the graph stores' algorithms.

#include <string>
#include <vector>

#include "graph/graph_store.h"

namespace tamri::graph {

// {"unreachable": true, "source", "target", "max_hops"}
Json UnreachableRecord(const std::string& source, const std::string& target, int max_hops);

// ExpandWithSummary for any store: navigates from the entity names found in the results' text
// and lists every relation reached, scored by weight and halved per extra hop, with a one-line
// summary.
store::GraphBFSResult SummarizeExpansion(GraphStore& graph,
                                         const std::vector<store::RecallResult>& results,
                                         const std::string& ns, int max_hops);

// Density of a graph: edges / (nodes × (nodes − 1)), 0 below two nodes.
double Density(int64_t nodes, int64_t edges);

}  // namespace tamri::graph
