/*
 * Serves the knowledge graph over HTTP. Handlers read a JSON body or query parameters, check them
 * before touching the graph, call the store behind deps_.graph and shape its records into a JSON
 * reply. Names typed by users go through graph::NormalizeEntity before navigation, while AddEdge
 * and Evidence take ids as given. deps_.cache is a separate handle, used to report cache
 * statistics and to clear the cache after an edge is added or nodes are removed. Errors are JSON
 * on some endpoints and plain text on others, and the tests pin which is which.
 */
#include "api/graph_api.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/ids.h"
#include "common/text.h"
#include "common/utf8.h"
#include "graph/entity_names.h"
#include "http/types.h"

namespace tamri::api {

namespace {

// Used for the route and for cutting the entity out of the path in Evidence; it must keep its
// trailing slash for both.
constexpr std::string_view kEvidencePrefix = "/api/v1/graph/evidence/";

// Text of a record field: the text itself, other values as printed, "" when absent.
std::string FieldText(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return FormatValue(*it);
}

// Unlike FieldText this keeps the JSON type, so a weight of 0.5 stays a number; an absent key
// becomes null.
Json FieldValue(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it == rec.end() ? Json(nullptr) : *it;
}

// Turns a node id into a display name: "n_docker" gives "docker", while "ep_1" has another prefix
// and stays whole. One prefix at most is removed.
std::string StripNodePrefix(std::string s) {
  if (StartsWith(s, "n_")) s.erase(0, 2);
  return s;
}

// Tells a field that was really sent from one that is missing or null, which the decoded value
// alone cannot show.
bool Present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// A positive integer query parameter, or `fallback`.
int PositiveParam(const http::Request& r, std::string_view name, int fallback) {
  std::string v = r.Query(name);
  int n = 0;
  // The whole text must be a number: "12" gives 12, but "12x" stops before the x and falls back.
  // So do "", "0", "-3" and values too large for int, which from_chars reports through ec.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n <= 0) return fallback;
  return n;
}

// Removes at most one occurrence. Sizes are in bytes, which also works for UTF-8 suffixes such as
// "？" because the whole sequence is matched and erased.
std::string TrimSuffix(std::string s, std::string_view suffix) {
  if (EndsWith(s, suffix)) s.erase(s.size() - suffix.size());
  return s;
}

std::string TrimPrefix(std::string s, std::string_view prefix) {
  if (StartsWith(s, prefix)) s.erase(0, prefix.size());
  return s;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// An empty list is sent as null, the same form the record lists of these replies take when empty.
Json StringList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return Json(items);
}

}  // namespace

GraphAPI::GraphAPI(GraphAPIDeps deps) : deps_(std::move(deps)) {}

// Looked up at each call, so a clock set later through deps() takes effect.
const Clock& GraphAPI::clock() const {
  return deps_.clock ? *deps_.clock : SystemClock::Get();
}

void GraphAPI::Stats(const http::Request&, http::Response& w) {
  graph::GraphStats s = deps_.graph->Stats();
  http::RespondJSON(w, 200,
                    Json{{"node_count", s.node_count},
                         {"edge_count", s.edge_count},
                         {"density", s.density}});
}

// Accepts two kinds of request: edges by entity and relation, answered under "results", or nodes
// by "match", answered under "nodes".
void GraphAPI::Query(const http::Request& r, http::Response& w) {
  auto body = ParseJSONObject(r.body);
  if (!body.ok()) return http::RespondError(w, 400, "invalid body");
  std::string entity, relation, ns;
  Json match;
  JsonDecoder d(*body);
  d.Get("entity", entity).Get("relation", relation).Get("namespace", ns).Get("match", match);
  std::string type, label;
  // The fields of `match` are read only if the outer body decoded. A value such as "x" in place of
  // an object is refused, while null counts as not sent.
  if (d.ok() && !match.is_null()) {
    if (!match.is_object()) return http::RespondError(w, 400, "invalid body");
    JsonDecoder md(match);
    md.Get("type", type).Get("label", label);
    if (!md.ok()) return http::RespondError(w, 400, "invalid body");
  }
  if (!d.ok()) return http::RespondError(w, 400, "invalid body");

  // An entity wins over `match` when both are given. With neither, the empty name is still
  // normalized and looked up, which finds nothing instead of listing the whole graph.
  if (match.is_null() || !entity.empty()) {
    graph::Records rows = deps_.graph->Query(graph::NormalizeEntity(entity), relation, ns);
    return http::RespondJSON(w, 200,
                             Json{{"results", graph::RecordsJSON(rows)}, {"count", rows.size()}});
  }
  graph::Records nodes;
  // A label takes precedence over a type; they are not combined. An empty match object reaches the
  // last branch and lists the nodes of the namespace.
  if (!label.empty()) {
    nodes = deps_.graph->SearchNodes(label, ns);
  } else if (!type.empty()) {
    nodes = deps_.graph->ListNodesByType(type, ns);
  } else {
    nodes = deps_.graph->ListNodes(ns);
  }
  http::RespondJSON(w, 200, Json{{"nodes", graph::RecordsJSON(nodes)}, {"count", nodes.size()}});
}

// Works in two modes: a path search between source and target, or an exploration outward from one
// entity. Both share the hop limit and the relation filter.
void GraphAPI::Navigate(const http::Request& r, http::Response& w) {
  auto body = ParseJSONObject(r.body);
  if (!body.ok()) return http::RespondError(w, 400, "invalid body");
  std::string entity, source, target, ns;
  int max_hops = 0;
  std::vector<std::string> filter_list;
  JsonDecoder d(*body);
  d.Get("entity", entity).Get("source", source).Get("target", target).Get("max_hops", max_hops);
  d.Get("namespace", ns).Get("relation_filter", filter_list);
  if (!d.ok()) return http::RespondError(w, 400, "invalid body");
  graph::RelationFilter filter;
  // The filter stays unset when the field is missing or null. An explicit [] sets it to an empty
  // list, and the echo keeps the difference: null against [].
  if (Present(*body, "relation_filter")) filter = filter_list;
  const Json filter_echo = filter ? Json(*filter) : Json(nullptr);
  // Zero, negative or missing becomes 2, 5 stays 5, and 50 is cut to 10. This also bounds the work
  // one request can ask for.
  max_hops = max_hops < 1 ? 2 : std::min(max_hops, kMaxHops);

  // Both ends are needed. With a source alone the request falls through to the entity mode, and
  // gets 400 if it has no entity either.
  if (!source.empty() && !target.empty()) {
    auto paths = deps_.graph->NavigateBiDir(graph::NormalizeEntity(source),
                                            graph::NormalizeEntity(target), max_hops, ns, filter);
    if (!paths.ok()) return http::RespondError(w, 500, "navigate failed: " + paths.message());
    return http::RespondJSON(w, 200,
                             Json{{"paths", graph::RecordsJSON(*paths)},
                                  {"source", source},
                                  {"target", target},
                                  {"bidirectional", true},
                                  {"count", paths->size()},
                                  {"relation_filter", filter_echo}});
  }
  if (entity.empty()) {
    return http::RespondError(w, 400, "entity (or source+target) required");
  }
  const std::string normalized = graph::NormalizeEntity(entity);
  auto paths = deps_.graph->Navigate(normalized, max_hops, ns, filter);
  if (!paths.ok()) return http::RespondError(w, 500, "navigate failed: " + paths.message());

  // Starts as an object so that a result without paths is sent as {} and its size is 0.
  Json grouped = Json::object();
  std::vector<std::string> suggestions;
  std::set<std::string> suggested;
  for (const auto& p : *paths) {
    std::string rel = FieldText(p, "relation");
    if (rel.empty()) rel = "_unknown";
    std::string to = FieldText(p, "to");
    // The first path of a relation creates a null entry that push_back turns into an array. Names
    // are stripped for display here, while "paths" in the reply keeps the full ids.
    grouped[rel].push_back(Json{{"from", StripNodePrefix(FieldText(p, "from"))},
                                {"to", StripNodePrefix(to)},
                                {"weight", FieldValue(p, "weight")},
                                {"hop", FieldValue(p, "hop")}});
    // Skips just the suggestion; the path is already grouped above. Targets starting with "ep_"
    // are not suggested, and the list ends at 20 names.
    if (StartsWith(to, "ep_") || suggestions.size() >= 20) continue;
    std::string s = StripNodePrefix(to);
    // The set drops repeats while the vector keeps the order in which targets were first met.
    if (suggested.insert(s).second) suggestions.push_back(std::move(s));
  }
  http::RespondJSON(w, 200,
                    Json{{"paths", graph::RecordsJSON(*paths)},
                         {"grouped_by_relation", grouped},
                         {"entity", entity},
                         {"normalized_entity", normalized},
                         {"count", paths->size()},
                         {"relation_count", grouped.size()},
                         {"suggestions", StringList(suggestions)},
                         {"relation_filter", filter_echo}});
}

// A missing "helpful" counts as false, so a body with just an edge id records negative feedback.
void GraphAPI::EdgeFeedback(const http::Request& r, http::Response& w) {
  auto body = ParseJSONObject(r.body);
  if (!body.ok()) return http::RespondError(w, 400, "invalid body");
  std::string edge_id;
  bool helpful = false;
  JsonDecoder d(*body);
  d.Get("edge_id", edge_id).Get("helpful", helpful);
  if (!d.ok()) return http::RespondError(w, 400, "invalid body");
  if (edge_id.empty()) return http::RespondError(w, 400, "edge_id required");
  // Stored before the trust scores are updated, so that the update can take this vote in. If
  // storing fails, the scores are not touched.
  Status s = deps_.graph->AddEdgeFeedback(edge_id, helpful);
  if (!s.ok()) return http::RespondError(w, 500, "feedback update failed: " + s.message());
  (void)deps_.graph->UpdateEdgeTrustScores();
  http::RespondJSON(w, 200, Json{{"status", "ok"}});
}

// from and to go to the store as sent, without normalization, so clients must pass node ids such
// as "n_cache".
void GraphAPI::AddEdge(const http::Request& r, http::Response& w) {
  if (r.method != "POST") return http::RespondText(w, 405, "POST only");
  auto body = ParseJSONObject(r.body);
  if (!body.ok()) return http::RespondText(w, 400, body.message());
  std::string from, to, relation, ns;
  JsonDecoder d(*body);
  d.Get("from", from).Get("to", to).Get("relation", relation).Get("namespace", ns);
  if (!d.ok()) return http::RespondText(w, 400, d.status().message());
  if (from.empty() || to.empty() || relation.empty()) {
    return http::RespondText(w, 400, "from, to, relation required");
  }
  // From "n_cache" and "evicts" the id becomes "e_n_cache_evicts_" and a number drawn from the
  // clock. That number tells apart edges that share both parts, since the target is not in the id.
  std::string id = fmt::format("e_{}_{}_{}", from, relation, NextUniqueNanos(clock()));
  // An edge without a namespace goes to "default", and new edges start with weight 1.0.
  Status s = deps_.graph->AddEdge(id, from, to, relation, ns.empty() ? "default" : ns, 1.0);
  if (!s.ok()) return http::RespondText(w, 500, s.message());
  // Navigation results cached before the insert would lack the new edge. A failed insert returns
  // earlier and keeps them.
  deps_.cache.InvalidateAll();
  http::RespondJSON(w, 200, Json{{"status", "ok"}, {"edge_id", id}});
}

void GraphAPI::PageRank(const http::Request&, http::Response& w) {
  std::map<std::string, double> ranks = deps_.graph->PageRank(0.85, 20);
  // No ranks are sent as null, not as {}.
  Json map = ranks.empty() ? Json(nullptr) : Json(ranks);
  http::RespondJSON(w, 200, Json{{"pagerank", map}, {"count", ranks.size()}});
}

// The rest of the path is used as the entity as it stands, so "n_docker" must be given in full. A
// bare prefix asks for the empty entity.
void GraphAPI::Evidence(const http::Request& r, http::Response& w) {
  std::string entity;
  if (StartsWith(r.path, kEvidencePrefix)) entity = r.path.substr(kEvidencePrefix.size());
  http::RespondJSON(w, 200,
                    Json{{"entity", entity}, {"evidence_count", deps_.graph->EvidenceCount(entity)}});
}

void GraphAPI::Export(const http::Request& r, http::Response& w) {
  // A missing or unusable limit becomes 0, which exports without a limit.
  graph::GraphDump dump = deps_.graph->GetGraph(r.Query("namespace"), PositiveParam(r, "limit", 0));
  http::RespondJSON(w, 200,
                    Json{{"nodes", graph::RecordsJSON(dump.nodes)},
                         {"edges", graph::RecordsJSON(dump.edges)},
                         {"count", Json{{"nodes", dump.nodes.size()}, {"edges", dump.edges.size()}}}});
}

// Never answers with an error: a missing entity and a failed navigation both give status 200 with
// null lists and zero counts.
void GraphAPI::Notes(const http::Request& r, http::Response& w) {
  const std::string entity = r.Query("entity");
  const int max_hops = std::min(PositiveParam(r, "max_hops", 2), kMaxHops);
  // A max_notes of 0 is not positive and becomes 10, while 500 is cut to 100.
  const int max_notes = std::min(PositiveParam(r, "max_notes", 10), kMaxNotes);
  graph::Records paths;
  std::vector<Json> notes;
  if (!entity.empty()) {
    const std::string normalized = graph::NormalizeEntity(entity);
    auto nav = deps_.graph->Navigate(normalized, max_hops, "", std::nullopt);
    if (nav.ok()) {
      paths = std::move(*nav);
      // The search gets the start entity and then both ends of each path, in path order and with
      // repeats. Paths from n_docker to n_redis and ep_1 give n_docker, n_docker, n_redis,
      // n_docker, ep_1.
      std::vector<std::string> entities{normalized};
      for (const auto& p : paths) {
        for (const char* key : {"from", "to"}) {
          auto it = p.find(key);
          if (it != p.end() && it->is_string()) entities.push_back(it->get<std::string>());
        }
      }
      // Without a note search the paths are still returned, with no notes.
      if (deps_.notes) notes = deps_.notes(entities, max_notes);
    }
  }
  http::RespondJSON(w, 200,
                    Json{{"entity", entity},
                         {"graph_paths", graph::RecordsJSON(paths)},
                         {"notes", graph::RecordsJSON(notes)},
                         {"paths_count", paths.size()},
                         {"notes_count", notes.size()}});
}

// Reads the question by fixed Chinese patterns. A question about how two things relate gives two
// names and a comparison; anything else is taken whole as one entity name.
void GraphAPI::NLQuery(const http::Request& r, http::Response& w) {
  if (r.method != "POST") return http::RespondText(w, 405, "POST only");
  auto body = ParseJSONObject(r.body);
  std::string query;
  if (body.ok()) {
    JsonDecoder d(*body);
    d.Get("query", query);
    if (!d.ok()) return http::RespondText(w, 400, "invalid body");
  } else {
    return http::RespondText(w, 400, "invalid body");
  }
  query = TrimSpace(query);
  if (query.empty()) return http::RespondText(w, 400, "query is required");

  // `query` is echoed in the reply, so the cutting happens on a copy. "请问Docker和Redis是什么关系？"
  // becomes "Docker和Redis是什么关系", ready to be split.
  std::string question = TrimSuffix(TrimSuffix(query, "？"), "?");
  question = TrimPrefix(TrimPrefix(std::move(question), "请问"), "请说");
  question = TrimSpace(question);

  auto navigate = [&](const std::string& name) {
    auto nav = deps_.graph->Navigate(graph::NormalizeEntity(name), 2, "", std::nullopt);
    // A failed navigation counts as no paths, so the answer reports zero and not an error.
    return nav.ok() ? std::move(*nav) : graph::Records{};
  };

  std::string a, b;
  // Both a joining word and a word for "relation" are required; otherwise a name that merely
  // contains "和" would be torn apart.
  if ((Contains(question, "和") || Contains(question, "与")) &&
      (Contains(question, "关系") || Contains(question, "关联"))) {
    // "与" is preferred as the separator when both occur. Unless the split gives exactly two parts,
    // a and b stay empty and the question is handled as one entity.
    std::vector<std::string> parts =
        Split(question, Contains(question, "与") ? std::string_view("与") : std::string_view("和"));
    if (parts.size() == 2) {
      a = TrimSpace(parts[0]);
      const std::string second = TrimSpace(parts[1]);
      b = second;
      // Each ending is tried once, in this order, so "Redis是什么关系" loses its whole tail in the
      // first step and leaves "Redis".
      for (std::string_view suffix : {"是什么关系", "有什么关系", "的", "是什么"}) {
        b = TrimSuffix(std::move(b), suffix);
      }
      b = TrimSpace(b);
      // If the endings were all there was, the uncut text is used, so b is empty only when nothing
      // followed the separator.
      if (b.empty()) b = second;
    }
  }

  if (!a.empty() && !b.empty()) {
    graph::Records from_a = navigate(a);
    graph::Records from_b = navigate(b);
    const std::string target = graph::NormalizeEntity(b);
    Json direct = nullptr;
    for (const auto& p : from_a) {
      // Both sides are normalized because paths hold ids such as "n_redis" while b is the name as
      // typed. The first match is taken, and it may be at the second hop; without one
      // "direct_path" is null.
      if (graph::NormalizeEntity(FieldText(p, "to")) == target) {
        direct = p;
        break;
      }
    }
    return http::RespondJSON(
        w, 200,
        Json{{"query", query},
             {"entity_a", a},
             {"entity_b", b},
             {"direct_path", direct},
             {"paths_from_a", from_a.size()},
             {"paths_from_b", from_b.size()},
             {"summary", fmt::format("{} 与 {} 存在 {} 条关联路径", a, b, from_a.size())}});
  }

  graph::Records paths = navigate(question);
  std::map<std::string, int64_t> per_relation;
  for (const auto& p : paths) {
    std::string rel = FieldText(p, "relation");
    // Edges without a relation are counted under "unknown", where Navigate groups them under
    // "_unknown".
    ++per_relation[rel.empty() ? "unknown" : rel];
  }
  std::vector<std::string> summary;
  for (const auto& [rel, n] : per_relation) summary.push_back(fmt::format("{}({}条)", rel, n));
  // The map is ordered by bare name, but the added "(" can change that order: "a" comes before "a
  // b", yet "a b(1条)" sorts before "a(1条)" because a space is smaller than "(".
  std::sort(summary.begin(), summary.end());
  http::RespondJSON(w, 200,
                    Json{{"query", query},
                         {"entity", question},
                         {"total_paths", paths.size()},
                         {"relation_summary", StringList(summary)},
                         {"summary", fmt::format("{} 共有 {} 条关联，分布在 {} 种关系类型", question,
                                                 paths.size(), per_relation.size())}});
}

void GraphAPI::Cleanup(const http::Request& r, http::Response& w) {
  if (r.method != "GET" && r.method != "POST") {
    return http::RespondText(w, 405, "GET or POST only");
  }
  // Deleting takes exactly "false". A missing value, "no" or "0" is a dry run, so a mistyped
  // parameter removes nothing.
  const bool dry_run = r.Query("dry_run") != "false";
  auto result = deps_.graph->CleanupNoiseNodes(dry_run);
  if (!result.ok()) return http::RespondText(w, 500, "cleanup failed: " + result.message());
  // Cached paths may run through removed nodes; a dry run or an empty result changes nothing and
  // keeps the cache.
  if (!dry_run && result->count > 0) deps_.cache.InvalidateAll();
  http::RespondJSON(w, 200,
                    Json{{"dry_run", dry_run},
                         {"removed", result->count},
                         {"node_ids", StringList(result->node_ids)},
                         {"message", fmt::format("Found {} noise nodes", result->count)}});
}

void GraphAPI::CacheStats(const http::Request&, http::Response& w) {
  http::RespondJSON(w, 200, Json{{"graph_cache", deps_.cache.CacheStats()}});
}

// As the handlers hold a reference to `api`, it has to stay alive as long as the router may serve
// requests.
void RegisterGraphRoutes(http::Router& router, GraphAPI& api) {
  auto bind = [&api](void (GraphAPI::*fn)(const http::Request&, http::Response&)) {
    return [&api, fn](const http::Request& r, http::Response& w) { (api.*fn)(r, w); };
  };
  router.Handle("/api/v1/graph/stats", bind(&GraphAPI::Stats));
  router.Handle("/api/v1/graph/query", bind(&GraphAPI::Query));
  router.Handle("/api/v1/graph/navigate", bind(&GraphAPI::Navigate));
  router.Handle("/api/v1/graph/edge/feedback", bind(&GraphAPI::EdgeFeedback));
  router.Handle("/api/v1/graph/edge", bind(&GraphAPI::AddEdge));
  router.Handle("/api/v1/graph/pagerank", bind(&GraphAPI::PageRank));
  router.Handle(std::string(kEvidencePrefix), bind(&GraphAPI::Evidence));
  router.Handle("/api/v1/graph/export", bind(&GraphAPI::Export));
  router.Handle("/api/v1/graph/notes", bind(&GraphAPI::Notes));
  router.Handle("/api/v1/graph/nl_query", bind(&GraphAPI::NLQuery));
  router.Handle("/api/v1/graph/cleanup", bind(&GraphAPI::Cleanup));
  router.Handle("/api/v1/cache/stats", bind(&GraphAPI::CacheStats));
}

}  // namespace tamri::api
