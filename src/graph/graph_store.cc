/*
 * Turns graph records into one JSON array, copying each record in order.
 */
#include "graph/graph_store.h"

namespace tamri::graph {

Json RecordsJSON(const Records& records) {
  if (records.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}

}  // namespace tamri::graph
