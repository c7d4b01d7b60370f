#pragma once

// Graph updates from distillation.
//
// Public names:
//   GraphUpdateInput     what one distilled episode contributes: episode id, text, facts,
//                        decisions (unused here), entity names, namespace
//   AutoGraphUpdater     writes entity nodes, relation / co-occurrence / conflict edges and
//                        derivation edges to the episode into a GraphStore
//     UpdateFromDistill(input)   store failures are ignored; nothing is returned
//
// The updater holds no lock of its own; every edge id carries a unique nanosecond stamp, so
// concurrent updates never collide.

#include <string>
#include <vector>

#include "common/clock.h"
#include "graph/graph_store.h"

namespace tamri::graph {

struct GraphUpdateInput {
  std::string episode_id;
  std::string content;
  std::vector<std::string> facts;
  std::vector<std::string> decisions;
  std::vector<std::string> entities;
  std::string ns;  // "namespace"
};

class AutoGraphUpdater {
 public:
  // `graph` must outlive the updater.
  AutoGraphUpdater(GraphStore* graph, const Clock& clock);

  void UpdateFromDistill(const GraphUpdateInput& input) const;

  // The fact node id of one fact sentence ("f_" + its entity id without any "n_").
  static std::string FactNodeID(std::string_view fact);

 private:
  std::string EdgeID(std::string_view prefix, std::string_view a, std::string_view b) const;

  GraphStore* graph_;
  const Clock& clock_;
};

}  // namespace tamri::graph
