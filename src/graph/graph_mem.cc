/*
 * Keeps a graph in process memory as a map of nodes and a vector of edges. Two indexes hold
 * positions in that vector, one by end node and one by edge id, so adding an edge must extend them
 * and removing edges must rebuild them. Walks and edge queries use the edges alone, and an edge
 * may name ends that have no node record. Readers share the lock and writers take it exclusively;
 * methods built on other public methods leave the locking to those. Feedback, retrieval counts and
 * trust scores are accepted and ignored.
 */
#include "graph/graph_mem.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "graph/entity_names.h"
#include "graph/graph_algo.h"
#include "graph/sql_db.h"

namespace tamri::graph {

namespace {

Json NodeRecord(const GraphNode& n) {
  return Json{{"id", n.id}, {"name", n.name}, {"type", n.type}, {"namespace", n.ns}};
}

// An absent filter admits every relation, while a present but empty one admits none.
bool Admits(const RelationFilter& filter, const std::string& relation) {
  if (!filter) return true;
  return std::find(filter->begin(), filter->end(), relation) != filter->end();
}

}  // namespace

// The namespace must match exactly. An empty one selects just the edges stored with an empty
// namespace, whereas the node listings read empty as no restriction.
bool InMemoryGraph::EdgePasses(const GraphEdge& e, const std::string& ns,
                               const RelationFilter& filter) const {
  return e.ns == ns && Admits(filter, e.relation);
}

// Needed whenever edges are removed, since later edges move down and the stored positions go
// stale. The caller holds mu_ exclusively.
void InMemoryGraph::RebuildIndexLocked() {
  incident_.clear();
  by_id_.clear();
  for (size_t i = 0; i < edges_.size(); ++i) {
    const auto& e = edges_[i];
    incident_[e.source].push_back(i);
    // A self-loop is listed once, so it counts as one edge and is not examined twice. AddEdge
    // keeps the same rule.
    if (e.target != e.source) incident_[e.target].push_back(i);
    by_id_[e.id].push_back(i);
  }
}

// Appends without looking for duplicates: two edges with the same id both stay, and by_id_ lists
// both positions. The ends need no node record.
Status InMemoryGraph::AddEdge(std::string id, std::string source, std::string target,
                              std::string relation, std::string ns, double weight) {
  std::unique_lock lock(mu_);
  // The new edge will land at the current size. The indexes are filled first because the strings
  // are moved into the edge afterwards.
  size_t i = edges_.size();
  incident_[source].push_back(i);
  if (target != source) incident_[target].push_back(i);
  by_id_[id].push_back(i);
  edges_.push_back(GraphEdge{std::move(id), std::move(source), std::move(target),
                             std::move(relation), weight, std::move(ns)});
  return Status::OK();
}

Status InMemoryGraph::AddEdgeFeedback(std::string, bool) { return Status::OK(); }

// A node with an id already present is replaced as a whole, including its name, type and
// namespace.
Status InMemoryGraph::AddNode(std::string id, std::string name, std::string type, std::string ns) {
  std::unique_lock lock(mu_);
  // The id is copied into the node here because the next line moves the original into the map key.
  GraphNode n{id, std::move(name), std::move(type), std::move(ns)};
  nodes_[std::move(id)] = std::move(n);
  return Status::OK();
}

Result<NoiseCleanup> InMemoryGraph::CleanupNoiseNodes(bool) {
  std::unique_lock lock(mu_);
  return NoiseCleanup{};
}

// Counts edges in both directions and across all namespaces, with a self-loop counted once. An
// unknown entity gives 0.
int64_t InMemoryGraph::EvidenceCount(std::string entity) {
  std::shared_lock lock(mu_);
  auto it = incident_.find(entity);
  return it == incident_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

int64_t InMemoryGraph::GetEntityDegree(std::string entity) { return EvidenceCount(entity); }

// Finds entity names in each result's text, walks the graph from each and returns the ids reached
// that are not already results. It takes no lock itself, because Navigate does and a shared_mutex
// must not be locked again by the thread that holds it.
std::vector<store::RecallResult> InMemoryGraph::ExpandFromResults(
    const std::vector<store::RecallResult>& results, std::string ns, int max_hops) {
  std::unordered_set<std::string> seen;
  // Seeding with the input ids keeps the results themselves out of the additions. The same set
  // later removes repeats between walks.
  for (const auto& r : results) seen.insert(r.id);
  std::unordered_set<std::string> started;
  std::vector<store::RecallResult> out;
  for (const auto& r : results) {
    // Start nodes: the entity names found in the result's text.
    for (const auto& candidate : ExtractPotentialEntities(r.content)) {
      std::string start = NormalizeEntityID(candidate);
      // Several names can normalize to one id, and several results can mention it; each start is
      // walked once.
      if (!started.insert(start).second) continue;
      auto nav = Navigate(start, max_hops, ns, std::nullopt);
      if (!nav.ok()) continue;
      for (const auto& rec : *nav) {
        // Both ends are taken, so a start with a neighbour is added too. For a start s with one
        // edge to b, b is added first and then s, unless they were seen before.
        for (const char* key : {"to", "from"}) {
          auto it = rec.find(key);
          if (it == rec.end() || !it->is_string()) continue;
          std::string id = it->get<std::string>();
          if (id.empty() || !seen.insert(id).second) continue;
          // Carries just an id, a category and a flat score; the number of hops does not affect
          // the 0.5.
          store::RecallResult add;
          add.id = id;
          add.category = "graph_expanded";
          add.score = 0.5;
          out.push_back(std::move(add));
        }
      }
    }
  }
  return out;
}

store::GraphBFSResult InMemoryGraph::ExpandWithSummary(
    const std::vector<store::RecallResult>& results, std::string ns, int max_hops) {
  return SummarizeExpansion(*this, results, ns, max_hops);
}

Records InMemoryGraph::FallbackTextSearch(std::string query, std::string ns, int) {
  return SearchNodes(std::move(query), std::move(ns));
}

// The limit applies to nodes alone, and zero or less means no limit. Edges are filtered by
// namespace only, so a limited dump can hold edges whose ends are not among its nodes.
GraphDump InMemoryGraph::GetGraph(std::string ns, int limit) {
  std::shared_lock lock(mu_);
  GraphDump out;
  for (const auto& [id, n] : nodes_) {
    if (limit > 0 && static_cast<int>(out.nodes.size()) >= limit) break;
    if (ns.empty() || n.ns == ns) out.nodes.push_back(NodeRecord(n));
  }
  for (const auto& e : edges_) {
    if (!ns.empty() && e.ns != ns) continue;
    out.edges.push_back(Json{{"id", e.id},
                             {"source", e.source},
                             {"target", e.target},
                             {"relation", e.relation},
                             {"weight", e.weight},
                             {"namespace", e.ns}});
  }
  return out;
}

Status InMemoryGraph::IncrementEdgeRetrieval(std::string) { return Status::OK(); }

Records InMemoryGraph::ListNodes(std::string ns) { return ListNodesByType("", std::move(ns)); }

// An empty type or namespace places no restriction, which is how ListNodes reuses this method.
Records InMemoryGraph::ListNodesByType(std::string type, std::string ns) {
  std::shared_lock lock(mu_);
  Records out;
  for (const auto& [id, n] : nodes_) {
    if ((ns.empty() || n.ns == ns) && (type.empty() || n.type == type)) {
      out.push_back(NodeRecord(n));
    }
  }
  return out;
}

// Walks breadth first, one hop per round, and reports each newly reached node once. Edges are
// followed in both directions, and "from" and "to" give the direction of the walk. With edges a to
// b and c to b, a walk from a reports a to b at hop 1 and b to c at hop 2. An unknown entity or a
// limit below 1 gives an empty list, not an error.
Result<Records> InMemoryGraph::Navigate(std::string entity, int max_hops, std::string ns,
                                        RelationFilter relation_filter) {
  std::shared_lock lock(mu_);
  Records out;
  std::unordered_set<std::string> visited{entity};
  // Edge ids may repeat, and each is used once. If two edges from a share an id, one to b and a
  // later one to c, only b is reported through them.
  std::unordered_set<std::string> used;
  std::vector<std::string> frontier{entity};
  for (int hop = 1; hop <= max_hops && !frontier.empty(); ++hop) {
    std::vector<std::string> next;
    for (const auto& c : frontier) {
      auto it = incident_.find(c);
      if (it == incident_.end()) continue;
      for (size_t idx : it->second) {
        const GraphEdge& e = edges_[idx];
        if (!EdgePasses(e, ns, relation_filter) || used.count(e.id)) continue;
        // Takes the opposite end of the edge. For a self-loop this is c itself, which is already
        // visited and so skipped.
        const std::string& nb = e.source == c ? e.target : e.source;
        if (visited.count(nb)) continue;
        used.insert(e.id);
        visited.insert(nb);
        next.push_back(nb);
        out.push_back(Json{{"from", c},
                           {"to", nb},
                           {"relation", e.relation},
                           {"weight", e.weight},
                           {"hop", hop},
                           {"edge_id", e.id}});
      }
    }
    frontier = std::move(next);
  }
  return out;
}

// Searches from both ends at once and joins the two halves at a node that both have reached. The
// answer is a single record holding the path with its edges and score, or a record saying that the
// target was not reached.
Result<Records> InMemoryGraph::NavigateBiDir(std::string source, std::string target, int max_hops,
                                             std::string ns, RelationFilter relation_filter) {
  if (target.empty() || target == source) {
    // Handled before the lock is taken, since Navigate locks mu_ itself and a second lock by the
    // same thread is not allowed.
    return Navigate(source, max_hops, ns, relation_filter);
  }
  std::shared_lock lock(mu_);

  struct Reached {
    std::string parent;
    std::string edge_id;
    double weight = 1.0;
    int hop = 0;
  };
  // Relation and weight (six decimals) of an edge id: the last admitted edge carrying it.
  auto edge_info = [&](const std::string& id) -> const GraphEdge* {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return nullptr;
    // Goes backwards so that the latest edge with this id wins. Edges that fail the namespace or
    // relation test are passed over.
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
      if (EdgePasses(edges_[*r], ns, relation_filter)) return &edges_[*r];
    }
    return nullptr;
  };

  // A limit of 7 gives 3 + 1 = 4 hops per side. Adding one before halving would overflow at the
  // largest int.
  const int limit = max_hops / 2 + max_hops % 2;  // half, rounded up, for any hop limit
  // Each end starts at hop 0 with weight 1.0, so the first edge's weight is carried over
  // unchanged.
  std::unordered_map<std::string, Reached> fwd{{source, Reached{}}}, bwd{{target, Reached{}}};
  // Records the order of discovery, which the hash map does not keep. The search for a meeting
  // node follows it, so the choice is repeatable and favours nodes nearer the source.
  std::vector<std::string> fwd_order{source};
  std::vector<std::string> fwd_frontier{source}, bwd_frontier{target};

  // Expands one side by one hop. A node keeps the first parent that reached it, so the parent
  // links form a tree leading back to that side's start.
  auto step = [&](std::vector<std::string>& frontier, std::unordered_map<std::string, Reached>& seen,
                  std::vector<std::string>* order) {
    std::vector<std::string> next;
    for (const auto& c : frontier) {
      const Reached cr = seen.at(c);
      // Nodes at the limit add no neighbours, so the frontier becomes empty and the outer loop can
      // end.
      if (cr.hop >= limit) continue;
      auto it = incident_.find(c);
      if (it == incident_.end()) continue;
      for (size_t idx : it->second) {
        const GraphEdge& e = edges_[idx];
        if (!EdgePasses(e, ns, relation_filter)) continue;
        // A self-loop lists its node twice in the adjacency; both are already visited.
        const std::string& nb = e.source == c ? e.target : e.source;
        if (seen.count(nb)) continue;
        const GraphEdge* info = edge_info(e.id);
        double w = sql::SixDecimals(info ? info->weight : e.weight);
        // Weights multiply along the path: 0.5 followed by 0.8 gives 0.4 at the second node.
        seen[nb] = Reached{c, e.id, cr.weight * w, cr.hop + 1};
        if (order) order->push_back(nb);
        next.push_back(nb);
      }
    }
    frontier = std::move(next);
  };

  // Both sides advance one hop before the check for a common node. The loop ends once neither side
  // has anything left to expand.
  while (!fwd_frontier.empty() || !bwd_frontier.empty()) {
    if (!fwd_frontier.empty()) step(fwd_frontier, fwd, &fwd_order);
    if (!bwd_frontier.empty()) step(bwd_frontier, bwd, nullptr);
    const std::string* meet = nullptr;
    for (const auto& id : fwd_order) {
      if (id != source && id != target && bwd.count(id)) {
        meet = &id;
        break;
      }
    }
    if (meet == nullptr) continue;

    // Walk the parent links by hop count so that the walk is bounded whatever the ids are.
    const std::string m = *meet;
    const int fwd_hops = fwd.at(m).hop;
    // The forward half is collected from the meeting node back to the source and then reversed.
    // For a, x, m the list is first m, x, a. The backward half needs no reversal, as its parent
    // links already lead towards the target.
    std::vector<std::string> nodes;
    std::string cur = m;
    for (int k = 0; k < fwd_hops; ++k) {
      nodes.push_back(cur);
      cur = fwd.at(cur).parent;
    }
    nodes.push_back(source);
    std::reverse(nodes.begin(), nodes.end());
    cur = m;
    for (int k = 0, n = bwd.at(m).hop; k < n; ++k) {
      cur = bwd.at(cur).parent;
      nodes.push_back(cur);
    }
    // An edge id is stored on the node it led to. With nodes a, x, m, b and m at position 2, edges
    // 0 and 1 are read from x and m in the forward map, and edge 2 from m in the backward map.
    const size_t meet_pos = static_cast<size_t>(fwd_hops);
    Json edges = Json::array();
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
      const std::string& a = nodes[i];
      const std::string& b = nodes[i + 1];
      const std::string& eid = i < meet_pos ? fwd.at(b).edge_id : bwd.at(a).edge_id;
      const GraphEdge* info = edge_info(eid);
      // The ends follow the path from source to target, which may run against the stored direction
      // of the edge.
      edges.push_back(Json{{"source", a},
                           {"target", b},
                           {"relation", info ? info->relation : ""},
                           {"weight", info ? sql::SixDecimals(info->weight) : 1.0},
                           {"edge_id", eid}});
    }
    // Each half already holds the product of its own weights, so a forward 0.4 and a backward 0.5
    // give a score of 0.2.
    Json rec{{"nodes", nodes}, {"edges", edges}, {"score", fwd.at(m).weight * bwd.at(m).weight}};
    return Records{std::move(rec)};
  }
  return Records{UnreachableRecord(source, target, max_hops)};
}

// Ranks nodes across all namespaces by repeatedly passing scores along edge direction. A damping
// of zero or less becomes 0.85, and fewer than one iteration becomes 20. No nodes gives an empty
// map.
std::map<std::string, double> InMemoryGraph::PageRank(double damping, int iterations) {
  std::shared_lock lock(mu_);
  if (damping <= 0) damping = 0.85;
  if (iterations < 1) iterations = 20;
  std::map<std::string, double> scores;
  const double n = static_cast<double>(nodes_.size());
  if (nodes_.empty()) return scores;
  std::unordered_map<std::string, int64_t> out_degree;
  // Parallel edges count separately, so a target linked twice from one source receives two shares.
  for (const auto& e : edges_) ++out_degree[e.source];
  for (const auto& [id, node] : nodes_) scores[id] = 1.0 / n;
  for (int it = 0; it < iterations; ++it) {
    // Nodes without outgoing edges would lose their score, so it is spread evenly over all nodes.
    // With a to b, damping 0.85 and 0.5 each, the base is 0.075 + 0.2125 = 0.2875; a gets that and
    // b gets 0.425 more, 0.7125, and the sum stays 1.
    double sink = 0;
    for (const auto& [id, node] : nodes_) {
      if (out_degree.find(id) == out_degree.end()) sink += scores[id];
    }
    std::map<std::string, double> next;
    const double base = (1 - damping) / n + damping * sink / n;
    for (const auto& [id, node] : nodes_) next[id] = base;
    for (const auto& e : edges_) {
      // A source without a node record has no score to pass on.
      if (nodes_.find(e.source) == nodes_.end()) continue;
      next[e.target] += damping * scores[e.source] / static_cast<double>(out_degree[e.source]);
    }
    scores = std::move(next);
  }
  return scores;
}

// Removes edges lighter than min_weight, keeping those exactly at it, and then every node that no
// remaining edge touches. Nodes that never had an edge go as well, whatever the threshold.
void InMemoryGraph::Prune(double min_weight) {
  std::unique_lock lock(mu_);
  std::vector<GraphEdge> kept;
  kept.reserve(edges_.size());
  std::unordered_set<std::string> touched;
  for (auto& e : edges_) {
    if (e.weight < min_weight) continue;
    // The ends are noted before the edge is moved away on the last line of the loop.
    touched.insert(e.source);
    touched.insert(e.target);
    kept.push_back(std::move(e));
  }
  edges_ = std::move(kept);
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (touched.count(it->first)) {
      ++it;
    } else {
      it = nodes_.erase(it);
    }
  }
  // Must run before the lock is released, since the positions in both indexes still refer to the
  // old edge list.
  RebuildIndexLocked();
}

// Lists the edges touching the entity in either direction, with their stored source and target.
// The namespace must match exactly; an empty relation accepts all of them.
Records InMemoryGraph::Query(std::string entity, std::string relation, std::string ns) {
  std::shared_lock lock(mu_);
  Records out;
  auto it = incident_.find(entity);
  if (it == incident_.end()) return out;
  for (size_t idx : it->second) {
    const GraphEdge& e = edges_[idx];
    if (e.ns != ns || (!relation.empty() && e.relation != relation)) continue;
    out.push_back(Json{{"edge_id", e.id},
                       {"source", e.source},
                       {"target", e.target},
                       {"relation", e.relation},
                       {"weight", e.weight}});
  }
  return out;
}

// Matches a case-sensitive substring of the name, so an empty label matches every node in the
// namespace.
Records InMemoryGraph::SearchNodes(std::string label, std::string ns) {
  std::shared_lock lock(mu_);
  Records out;
  for (const auto& [id, n] : nodes_) {
    if ((ns.empty() || n.ns == ns) && n.name.find(label) != std::string::npos) {
      out.push_back(NodeRecord(n));
    }
  }
  return out;
}

GraphStats InMemoryGraph::Stats() {
  std::shared_lock lock(mu_);
  GraphStats s;
  s.node_count = static_cast<int64_t>(nodes_.size());
  s.edge_count = static_cast<int64_t>(edges_.size());
  // Density is edges over ordered node pairs: 3 nodes and 3 edges give 3 / 6 = 0.5. Below two
  // nodes there are no pairs, and the division is skipped.
  if (s.node_count >= 2) {
    s.density = static_cast<double>(s.edge_count) /
                (static_cast<double>(s.node_count) * static_cast<double>(s.node_count - 1));
  }
  return s;
}

Status InMemoryGraph::UpdateEdgeTrustScores() { return Status::OK(); }

}  // namespace tamri::graph
