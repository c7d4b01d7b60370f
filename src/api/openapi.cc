/*
 * Builds the OpenAPI description of the service's HTTP interface and serves it as JSON. A static
 * table lists each path with its operations, and a raw JSON string holds the body schemas those
 * operations name. OpenAPIDocument() walks the table, lets Operation() turn each entry into
 * parameters, request body and responses, and joins the result with the parsed schemas and the
 * security schemes. Table and schemas are linked by name alone, so a rename has to be made on both
 * sides. The served document is built once, when the route is registered.
 */
#include "api/openapi.h"

#include <string>
#include <vector>

#include "common/text.h"
#include "http/types.h"

namespace tamri::api {

namespace {

// One operation: its JSON request body and 2xx reply are named component schemas ("" for a
// body-less request; reply "" is any JSON object, "text" plain text, "html" a page).
struct Op {
  // Lower case, because it becomes the key under the path item, where OpenAPI knows "get", "post"
  // and "delete" but not "GET".
  const char* method;
  // Used twice by Operation(): as the operation's summary and as the description of its main
  // response, a field OpenAPI requires.
  const char* summary;
  // Entries are filled by position, so a later field can be set only when those before it are
  // spelled out. {"get", "Store statistics"} leaves request and reply "", status 200 and no query,
  // while {"get", "List memories", "", "", 200, {"namespace", "limit"}} repeats three defaults to
  // reach the query names. Null is not allowed, since Operation() reads the first character.
  const char* request = "";
  // "text" and "html" are matched before the value is taken as a schema name, so no schema can be
  // used as a reply under those names. They mean this for replies alone: as a request, "text"
  // would become a reference to a schema called that.
  const char* reply = "";
  // The key of the operation's main response. It need not be a success code: the WebSocket upgrade
  // lists 101, and GET on /mcp lists 405, which then stands in the document with no 200 beside it.
  int status = 200;
  // Names only: Operation() documents each as an optional string, "limit" and "max_hops" included.
  // Path parameters do not belong here, as they are read from the route's path.
  std::vector<const char*> query = {};
};

// A row gives one entry under "paths". Its operations share the pattern, the path and the open
// flag, so an endpoint offered both with and without access checks takes two rows with different
// paths, as /health and /api/v1/health do.
struct Route {
  const char* pattern;  // as registered with the router
  // Must be unique in the table, since it is the row's key under "paths": a second row with the
  // same path would replace the first. Each {name} in it also becomes a required path parameter,
  // so a brace pair has to enclose exactly the parameter's name.
  const char* path;     // the OpenAPI path (subtree patterns as templates)
  // Shapes the document and nothing else: an open route gets no X-Agent-ID parameter, no 401 or
  // 429 response, and an empty security list. Changing it does not change who may call the route,
  // so it has to follow what the access layer does.
  bool open;            // served without key or rate limit
  // At most one entry per HTTP method; the document keys them by method, so a later duplicate
  // would overwrite the earlier one.
  std::vector<Op> ops;
};

// The table is a description beside the real registrations, not their source: adding a row
// registers no handler, and registering a handler adds no row. For a subtree pattern the path
// shows what follows the prefix, so "/api/v1/memory/" is documented as
// "/api/v1/memory/{id}/versions" and "/static/" as "/static/{file}".
const std::vector<Route>& Routes() {
  // Built on the first call and kept until the program ends; C++ makes that first initialisation
  // thread-safe. The rows point at string literals, which live as long as the program, so the bare
  // pointers stay valid. A pointer into a temporary string would not.
  static const std::vector<Route> routes = {
      // Memories.
      {"/api/v1/commit",
       "/api/v1/commit",
       false,
       {{"post", "Commit an episode for distillation", "CommitRequest", "CommitReply", 201}}},
      {"/api/v1/batch-commit",
       "/api/v1/batch-commit",
       false,
       {{"post", "Store several raw episodes", "BatchCommitRequest", "BatchCommitReply", 201}}},
      {"/api/v1/recall",
       "/api/v1/recall",
       false,
       {{"post", "Recall memories for a query", "RecallRequest", "RecallReply"}}},
      {"/api/v1/recall/debug",
       "/api/v1/recall/debug",
       false,
       {{"post", "Recall with the timing of each step", "RecallRequest", "RecallDebugReply"}}},
      {"/api/v1/bootstrap",
       "/api/v1/bootstrap",
       false,
       {{"get", "The most important memories of an agent", "", "RecallReply", 200, {"agent_id"}}}},
      {"/api/v1/stats", "/api/v1/stats", false, {{"get", "Store statistics"}}},
      {"/api/v1/feedback",
       "/api/v1/feedback",
       false,
       {{"post", "Count a memory useful or not", "UsefulRequest", "StatusReply"}}},
      {"/api/v1/feedback/useful",
       "/api/v1/feedback/useful",
       false,
       {{"post", "A memory was useful", "FeedbackRequest", "FeedbackReply"}}},
      {"/api/v1/feedback/not-useful",
       "/api/v1/feedback/not-useful",
       false,
       {{"post", "A memory was not useful (or wrong)", "FeedbackRequest", "FeedbackReply"}}},
      {"/api/v1/feedback/deprecate",
       "/api/v1/feedback/deprecate",
       false,
       {{"post", "Deprecate a memory", "FeedbackRequest", "FeedbackReply"}}},
      {"/api/v1/feedback/correct",
       "/api/v1/feedback/correct",
       false,
       {{"post", "Correct a memory's content", "CorrectRequest", "FeedbackReply"}}},
      {"/api/v1/memory/",
       "/api/v1/memory/{id}/versions",
       false,
       {{"get", "A memory's version history"}}},
      {"/api/v1/memories",
       "/api/v1/memories",
       false,
       {{"get", "List memories", "", "", 200, {"namespace", "limit"}}}},
      {"/api/v1/memories/export",
       "/api/v1/memories/export",
       false,
       {{"get", "Export memories", "", "", 200, {"namespace", "limit"}}}},
      {"/api/v1/distilled/{id}",
       "/api/v1/distilled/{id}",
       false,
       {{"delete", "Delete a distilled memory"}}},
      // Conflicts.
      {"/api/v1/conflicts",
       "/api/v1/conflicts",
       false,
       {{"get", "Open and resolved conflicts", "", "ConflictList"}}},
      {"/api/v1/conflicts/resolve",
       "/api/v1/conflicts/resolve",
       false,
       {{"post", "Resolve a conflict", "ResolveRequest"}}},
      // Graph.
      {"/api/v1/graph/stats", "/api/v1/graph/stats", false, {{"get", "Graph size"}}},
      {"/api/v1/graph/query",
       "/api/v1/graph/query",
       false,
       {{"post", "Relations of an entity, or nodes by label or type", "GraphQueryRequest"}}},
      {"/api/v1/graph/navigate",
       "/api/v1/graph/navigate",
       false,
       {{"post", "Paths from an entity or between two", "GraphNavigateRequest"}}},
      {"/api/v1/graph/edge",
       "/api/v1/graph/edge",
       false,
       {{"post", "Add an edge", "GraphEdgeRequest"}}},
      {"/api/v1/graph/edge/feedback",
       "/api/v1/graph/edge/feedback",
       false,
       {{"post", "Rate an edge", "EdgeFeedbackRequest"}}},
      {"/api/v1/graph/pagerank", "/api/v1/graph/pagerank", false, {{"get", "Node PageRank"}}},
      {"/api/v1/graph/evidence/",
       "/api/v1/graph/evidence/{entity}",
       false,
       {{"get", "Evidence of an entity's relations"}}},
      {"/api/v1/graph/export",
       "/api/v1/graph/export",
       false,
       {{"get", "Nodes and edges", "", "", 200, {"namespace", "limit"}}}},
      {"/api/v1/graph/notes",
       "/api/v1/graph/notes",
       false,
       {{"get", "Notes around an entity", "", "", 200, {"entity", "max_hops", "max_notes"}}}},
      {"/api/v1/graph/nl_query",
       "/api/v1/graph/nl_query",
       false,
       {{"post", "Graph query in natural language", "TextQueryRequest"}}},
      {"/api/v1/graph/cleanup",
       "/api/v1/graph/cleanup",
       false,
       {{"get", "Weak edges that a cleanup would drop", "", "", 200, {"dry_run"}},
        {"post", "Drop weak edges", "", "", 200, {"dry_run"}}}},
      {"/api/v1/cache/stats", "/api/v1/cache/stats", false, {{"get", "Graph cache statistics"}}},
      // Distillation.
      {"/api/v1/admin/distill/force",
       "/api/v1/admin/distill/force",
       false,
       {{"post", "Queue content for distillation now", "DistillRequest"}}},
      {"/api/v1/distill/status", "/api/v1/distill/status", false, {{"get", "Distillation status"}}},
      {"/api/v1/distill/queue", "/api/v1/distill/queue", false, {{"get", "Distillation queue"}}},
      {"/api/v1/distill/quota",
       "/api/v1/distill/quota",
       false,
       {{"get", "Model calls left today"}}},
      // Agents.
      {"/api/v1/agents/register",
       "/api/v1/agents/register",
       false,
       {{"post", "Register an agent", "AgentRequest", "", 201}}},
      {"/api/v1/agents", "/api/v1/agents", false, {{"get", "Registered agents"}}},
      {"/api/v1/admin/ephemeral/clean",
       "/api/v1/admin/ephemeral/clean",
       false,
       {{"post", "Clean idle agents' ephemeral namespaces"}}},
      // Consolidation.
      {"/api/v1/admin/consolidate",
       "/api/v1/admin/consolidate",
       false,
       {{"post", "Run a consolidation (cluster_only, or full when task=full)", "", "", 200,
         {"task"}}}},
      {"/api/v1/consolidate/memory",
       "/api/v1/consolidate/memory",
       false,
       {{"post", "Model-guided consolidation of a namespace's memories", "AnyObject"}}},
      // Self-maintenance.
      {"/api/v1/admin/forget", "/api/v1/admin/forget", false, {{"post", "Run a forgetting pass"}}},
      {"/api/v1/admin/forgetter/type",
       "/api/v1/admin/forgetter/type",
       false,
       {{"get", "The forgetting curve in use"},
        {"post", "Choose the forgetting curve of an agent type", "AnyObject"}}},
      {"/api/v1/gaps", "/api/v1/gaps", false, {{"get", "Knowledge gaps"}}},
      {"/api/v1/gaps/detect",
       "/api/v1/gaps/detect",
       false,
       {{"post", "Classify a topic as a knowledge gap", "AnyObject"}}},
      {"/api/v1/gaps/close/",
       "/api/v1/gaps/close/{topic}",
       false,
       {{"post", "Close a knowledge gap"}}},
      {"/api/v1/gaps/repair", "/api/v1/gaps/repair", false, {{"post", "Repair open gaps"}}},
      {"/api/v1/triggers", "/api/v1/triggers", false, {{"get", "Maintenance triggers"}}},
      {"/api/v1/triggers/fire",
       "/api/v1/triggers/fire",
       false,
       {{"post", "Fire a trigger now", "AnyObject"}}},
      {"/api/v1/admin/triggers/",
       "/api/v1/admin/triggers/{trigger_id}/{action}",
       false,
       {{"post", "Pause or resume a trigger (action: pause or resume)"}}},
      {"/api/v1/tuning/status", "/api/v1/tuning/status", false, {{"get", "Tuned parameters"}}},
      {"/api/v1/tuning/run", "/api/v1/tuning/run", false, {{"post", "Run the tuning rules"}}},
      {"/api/v1/tuning/analytics",
       "/api/v1/tuning/analytics",
       false,
       {{"get", "Figures the tuning rules read"}}},
      // Administration.
      {"/api/v1/admin/audit", "/api/v1/admin/audit", false, {{"get", "Audit log"}}},
      {"/api/v1/admin/dedup",
       "/api/v1/admin/dedup",
       false,
       {{"post", "Find or merge duplicate memories", "DedupRequest"}}},
      {"/api/v1/admin/backup", "/api/v1/admin/backup", false, {{"post", "Make a backup"}}},
      {"/api/v1/admin/backups", "/api/v1/admin/backups", false, {{"get", "List backups"}}},
      {"/api/v1/admin/restore",
       "/api/v1/admin/restore",
       false,
       {{"post", "Restore a backup", "RestoreRequest"}}},
      {"/api/v1/admin/cache", "/api/v1/admin/cache", false, {{"get", "Recall cache statistics"}}},
      {"/api/v1/cache/invalidate",
       "/api/v1/cache/invalidate",
       false,
       {{"post", "Drop a namespace's cached recalls", "CacheEvent", "StatusReply"}}},
      {"/_internal/cache/invalidate",
       "/_internal/cache/invalidate",
       false,
       {{"post", "Drop a namespace's cached recalls (peer services)", "CacheEvent", "text"}}},
      {"/api/v1/admin/pipeline",
       "/api/v1/admin/pipeline",
       false,
       {{"get", "Task pipeline statistics"}}},
      // Events.
      {"/api/v1/eventbus/subscribe",
       "/api/v1/eventbus/subscribe",
       false,
       {{"post", "Subscribe a webhook", "Subscription", "StatusReply"}}},
      {"/api/v1/eventbus/unsubscribe",
       "/api/v1/eventbus/unsubscribe",
       false,
       {{"post", "Unsubscribe a webhook", "Subscription", "StatusReply"}}},
      {"/api/v1/eventbus/list", "/api/v1/eventbus/list", false, {{"get", "Webhook subscriptions"}}},
      {"/api/v1/ws/",
       "/api/v1/ws/{agent_id}",
       false,
       {{"get", "WebSocket push for an agent (upgrade)", "", "text", 101}}},
      {"/api/v1/ws", "/api/v1/ws", false, {{"get", "WebSocket push information"}}},
      // Recall evaluation and the note vault.
      {"/api/v1/eval/run",
       "/api/v1/eval/run",
       false,
       {{"post", "Score recall against gold queries", "EvalRunRequest", "EvalRun"}}},
      {"/api/v1/eval/history",
       "/api/v1/eval/history",
       false,
       {{"get", "Evaluation runs with their trend", "", "EvalHistory"}}},
      {"/api/v1/eval/generate",
       "/api/v1/eval/generate",
       false,
       {{"post", "Gold queries with the ids recall returns today", "EvalGenerateRequest",
         "EvalGenerateReply"}}},
      {"/api/v1/obsidian/push",
       "/api/v1/obsidian/push",
       false,
       {{"post", "Write memories into the note vault", "VaultPushRequest", "VaultPushReply"}}},
      {"/api/v1/obsidian/pull",
       "/api/v1/obsidian/pull",
       false,
       {{"post", "Import new and changed vault notes", "VaultFolderRequest", "VaultPullReply"}}},
      {"/api/v1/obsidian/status",
       "/api/v1/obsidian/status",
       false,
       {{"get", "Vault sync status", "", "VaultStatus"}}},
      // Self-optimisation.
      {"/api/v1/validate/passive",
       "/api/v1/validate/passive",
       false,
       {{"get", "Passive validation records", "", "AnyList"}}},
      {"/api/v1/vvalue/decisions",
       "/api/v1/vvalue/decisions",
       false,
       {{"get", "Recorded decisions", "", "AnyList"}}},
      {"/api/v1/vvalue/memory/",
       "/api/v1/vvalue/memory/{id}",
       false,
       {{"get", "A memory's decision value"}}},
      {"/api/v1/trace/vprop",
       "/api/v1/trace/vprop",
       false,
       {{"post", "Propagate a decision outcome", "VPropRequest", "StatusReply"}}},
      {"/api/v1/metrics", "/api/v1/metrics", false, {{"get", "Quality dashboard"}}},
      {"/api/v1/metrics/self",
       "/api/v1/metrics/self",
       false,
       {{"get", "Self-optimisation metrics"}}},
      {"/metrics", "/metrics", true, {{"get", "Prometheus metrics", "", "text"}}},
      // Skills and the world model.
      {"/api/v1/skills",
       "/api/v1/skills",
       false,
       {{"get", "Skills, highest success estimate first", "", "SkillList"},
        {"post", "Register or update a skill", "SkillRequest", "Skill"}}},
      {"/api/v1/skills/stats", "/api/v1/skills/stats", false, {{"get", "Skill counts by status"}}},
      {"/api/v1/skills/bayes",
       "/api/v1/skills/bayes",
       false,
       {{"get", "Skills as a bare list", "", "AnyList"}}},
      {"/api/v1/skills/{name}",
       "/api/v1/skills/{name}",
       false,
       {{"get", "One skill", "", "Skill"}, {"delete", "Delete a skill", "", "StatusReply"}}},
      {"/api/v1/skills/{name}/trial",
       "/api/v1/skills/{name}/trial",
       false,
       {{"post", "Record the outcome of one use of a skill", "TrialRequest", "Skill"}}},
      {"/api/v1/skills/{name}/execute",
       "/api/v1/skills/{name}/execute",
       false,
       {{"post", "A skill's prompt filled with its linked memories", "", "SkillExecution"}}},
      {"/api/v1/crystallize/candidates",
       "/api/v1/crystallize/candidates",
       false,
       {{"get", "Memories that could become skills"}}},
      {"/api/v1/crystallize/memory/{id}",
       "/api/v1/crystallize/memory/{id}",
       false,
       {{"post", "Turn a memory into a skill", "", "Skill"}}},
      {"/api/v1/l3/worldmodel",
       "/api/v1/l3/worldmodel",
       false,
       {{"get", "The environment profile"},
        {"post", "Extend the environment profile", "WorldUpdate"}}},
      // Service.
      {"/health", "/health", true, {{"get", "Liveness"}}},
      {"/api/v1/health", "/api/v1/health", false, {{"get", "Liveness"}}},
      {"/static/", "/static/{file}", true, {{"get", "Static files", "", "text"}}},
      {"/", "/", true, {{"get", "The web UI", "", "html"}}},
      // Agent interfaces.
      {"/mcp",
       "/mcp",
       false,
       {{"post", "Model Context Protocol (Streamable HTTP): one JSON-RPC message", "JsonRpcMessage",
         "JsonRpcMessage"},
        {"delete", "End an MCP session", "", "text", 204},
        {"get", "No server stream is offered (405)", "", "text", 405}}},
      {"GET /api/v1/openapi.json", "/api/v1/openapi.json", false, {{"get", "This document"}}},
  };
  return routes;
}

// Each top-level key is a name that Op::request, Op::reply or another schema's $ref can use. To
// the compiler this is plain text: a JSON slip shows up only when OpenAPIDocument() parses it, and
// a misspelt name is not noticed at all but leaves a reference to nothing. The raw string ends at
// the first closing parenthesis followed by a double quote, so that pair must not occur inside.
// Types such as ["array", "null"] mark lists that may be null.
constexpr const char* kSchemas = R"({
  "Error": {"type": "object", "properties": {"error": {"type": "string"}}, "required": ["error"]},
  "RateLimited": {"type": "object", "properties": {"error": {"const": "rate_limit_exceeded"},
    "agent": {"type": "string"}, "retry_after": {"type": "integer"}}},
  "AnyObject": {"type": "object"},
  "AnyList": {"type": "array"},
  "StatusReply": {"type": "object", "properties": {"status": {"type": "string"}}},
  "CommitRequest": {"type": "object", "properties": {"agent_id": {"type": "string"},
    "content": {"type": "string"}, "namespace": {"type": "string"},
    "category": {"type": "string"}}, "required": ["agent_id", "content"]},
  "CommitReply": {"type": "object", "properties": {"status": {"type": "string"},
    "episode_id": {"type": "string"}, "memory_id": {"type": "string"},
    "reason": {"type": "string"}, "distill_note": {"type": "string"},
    "warning": {"type": "string"}, "conflicts": {"type": "array", "items": {"type": "string"}}}},
  "BatchCommitRequest": {"type": "object", "properties": {"items": {"type": "array",
    "items": {"$ref": "#/components/schemas/CommitRequest"}}}},
  "BatchCommitReply": {"type": "object", "properties": {"count": {"type": "integer"},
    "ids": {"type": ["array", "null"], "items": {"type": "string"}},
    "status": {"type": "string"}}},
  "RecallRequest": {"type": "object", "properties": {"query": {"type": "string"},
    "namespace": {"type": "string"}, "agent_id": {"type": "string"},
    "limit": {"type": "integer"}, "top_k": {"type": "integer"},
    "diversity": {"type": "number"},
    "mode": {"type": "string", "enum": ["hybrid", "semantic", "keyword"]},
    "explain": {"type": "boolean", "description": "add how each score was made"}},
    "required": ["query"]},
  "RecallResult": {"type": "object", "properties": {"id": {"type": "string"},
    "content": {"type": "string"}, "category": {"type": "string"},
    "score": {"type": "number"}, "timestamp": {"type": "string"},
    "explain": {"$ref": "#/components/schemas/ScoreExplanation"}}},
  "ScoreExplanation": {"type": "object", "properties": {
    "source": {"type": "string",
      "enum": ["namespace", "shared", "graph", "shared_top_up", "graph_fallback"]},
    "vector_similarity": {"type": "number"}, "quality_score": {"type": "number"},
    "keyword_score": {"type": "number"},
    "fused_score": {"type": "number"}, "rerank_score": {"type": "number"},
    "identifier_score": {"type": "number"},
    "ranker": {"type": "string", "enum": ["api", "cosine", "neutral"]},
    "mmr_position": {"type": "integer"}}},
  "RecallReply": {"type": "object", "properties": {"count": {"type": "integer"},
    "mode": {"type": "string"}, "strategy": {"type": "string"},
    "results": {"type": ["array", "null"], "items": {"$ref": "#/components/schemas/RecallResult"}},
    "explain": {"type": "object", "properties": {"cache": {"type": "string"},
      "ranker": {"type": "string"}, "fallback_reason": {"type": "string"}}}}},
  "RecallDebugReply": {"type": "object", "properties": {"count": {"type": "integer"},
    "query": {"type": "string"}, "total_ms": {"type": "integer"},
    "results": {"type": "array", "items": {"$ref": "#/components/schemas/RecallResult"}},
    "steps": {"type": "array", "items": {"type": "object"}}}},
  "UsefulRequest": {"type": "object", "properties": {"memory_id": {"type": "string"},
    "useful": {"type": "boolean"}}, "required": ["memory_id"]},
  "FeedbackRequest": {"type": "object", "properties": {"memory_id": {"type": "string"},
    "reason": {"type": "string"}}, "required": ["memory_id"]},
  "CorrectRequest": {"type": "object", "properties": {"memory_id": {"type": "string"},
    "new_content": {"type": "string"}, "source": {"type": "string"}},
    "required": ["memory_id", "new_content"]},
  "FeedbackReply": {"type": "object", "properties": {"memory_id": {"type": "string"},
    "status": {"type": "string"}}},
  "ConflictList": {"type": "object", "properties": {"conflicts": {"type": ["array", "null"]},
    "count": {"type": "integer"}, "pending": {"type": "integer"}}},
  "ResolveRequest": {"type": "object", "properties": {"conflict_id": {"type": "string"},
    "resolution": {"type": "string"}, "winner": {"type": "string"}},
    "required": ["conflict_id", "resolution"]},
  "GraphQueryRequest": {"type": "object", "properties": {"entity": {"type": "string"},
    "relation": {"type": "string"}, "namespace": {"type": "string"},
    "match": {"type": "object", "properties": {"type": {"type": "string"},
      "label": {"type": "string"}}}}},
  "GraphNavigateRequest": {"type": "object", "properties": {"entity": {"type": "string"},
    "source": {"type": "string"}, "target": {"type": "string"},
    "max_hops": {"type": "integer"}, "namespace": {"type": "string"},
    "relation_filter": {"type": "array", "items": {"type": "string"}}}},
  "GraphEdgeRequest": {"type": "object", "properties": {"from": {"type": "string"},
    "to": {"type": "string"}, "relation": {"type": "string"},
    "namespace": {"type": "string"}}},
  "EdgeFeedbackRequest": {"type": "object", "properties": {"edge_id": {"type": "string"},
    "helpful": {"type": "boolean"}}, "required": ["edge_id"]},
  "TextQueryRequest": {"type": "object", "properties": {"query": {"type": "string"}}},
  "DistillRequest": {"type": "object", "properties": {"content": {"type": "string"},
    "category": {"type": "string"}, "namespace": {"type": "string"},
    "agent_id": {"type": "string"}}, "required": ["content"]},
  "AgentRequest": {"type": "object", "properties": {"agent_id": {"type": "string"}},
    "required": ["agent_id"]},
  "DedupRequest": {"type": "object", "properties": {"namespace": {"type": "string"},
    "dry_run": {"type": "boolean"}}},
  "RestoreRequest": {"type": "object", "properties": {"timestamp": {"type": "string"}},
    "required": ["timestamp"]},
  "CacheEvent": {"type": "object", "properties": {"type": {"type": "string"},
    "payload": {"type": "object", "properties": {"namespace": {"type": "string"},
      "reason": {"type": "string"}}}, "timestamp": {"type": "string"}}},
  "Subscription": {"type": "object", "properties": {"event_type": {"type": "string"},
    "callback_url": {"type": "string"}}},
  "VPropRequest": {"type": "object", "properties": {"memory_ids": {"type": "array",
    "items": {"type": "string"}}, "action": {"type": "string"}, "outcome": {"type": "string"},
    "parent_id": {"type": "string"}}, "required": ["memory_ids", "outcome"]},
  "EvalRunRequest": {"type": "object", "properties": {"queries": {"type": "array",
    "items": {"type": "object", "properties": {"query": {"type": "string"},
      "expected_ids": {"type": "array", "items": {"type": "string"}}}}},
    "model": {"type": "string"}, "namespace": {"type": "string"}}, "required": ["queries"]},
  "EvalRun": {"type": "object", "properties": {"id": {"type": "string"},
    "model": {"type": "string"}, "recall_at_5": {"type": "number"},
    "precision_at_5": {"type": "number"}, "mean_reciprocal_rank": {"type": "number"},
    "ndcg": {"type": "number"},
    "recall_at_5_by_tag": {"type": "object", "additionalProperties": {"type": "number"}},
    "precision_at_5_by_tag": {"type": "object", "additionalProperties": {"type": "number"}},
    "recall_by_agent": {"type": "object", "additionalProperties": {"type": "number"}},
    "query_details": {"type": "array", "items": {"type": "object"}},
    "queries": {"type": "integer"}, "ran_at": {"type": "string"}}},
  "EvalHistory": {"type": "object", "properties": {"count": {"type": "integer"},
    "runs": {"type": "array", "items": {"$ref": "#/components/schemas/EvalRun"}},
    "trend": {"type": "string", "enum": ["improving", "degrading", "stable"]}}},
  "EvalGenerateRequest": {"type": "object", "properties": {"namespace": {"type": "string"},
    "count": {"type": "integer"}}},
  "EvalGenerateReply": {"type": "object", "properties": {"count": {"type": "integer"},
    "note": {"type": "string"}, "queries": {"type": "array", "items": {"type": "object",
      "properties": {"query": {"type": "string"},
        "expected_ids": {"type": "array", "items": {"type": "string"}},
        "category": {"type": "string"}, "difficulty": {"type": "string"}}}}}},
  "VaultPushRequest": {"type": "object", "properties": {"folder": {"type": "string"},
    "memories": {"type": "array", "items": {"type": "object", "properties": {
      "id": {"type": "string"}, "content": {"type": "string"}, "category": {"type": "string"},
      "quality_score": {"type": "number"}}}}}},
  "VaultPushReply": {"type": "object", "properties": {"count": {"type": "integer"},
    "written": {"type": "integer"}, "failed": {"type": "integer"},
    "status": {"type": "string"}}},
  "VaultFolderRequest": {"type": "object", "properties": {"folder": {"type": "string"}}},
  "VaultPullReply": {"type": "object", "properties": {"count": {"type": "integer"},
    "status": {"type": "string"}}},
  "VaultStatus": {"type": "object", "properties": {"last_sync": {"type": "string"},
    "vault_exists": {"type": "boolean"}, "vault_path": {"type": "string"}}},
  "Skill": {"type": "object", "properties": {"name": {"type": "string"},
    "alpha": {"type": "number"}, "beta": {"type": "number"}, "trials": {"type": "integer"},
    "successes": {"type": "integer"}, "eta": {"type": "number"},
    "status": {"enum": ["active", "probation", "retired"]}, "last_updated": {"type": "string"},
    "prompt_template": {"type": "string"},
    "linked_memory_ids": {"type": "array", "items": {"type": "string"}},
    "linked_entities": {"type": "array", "items": {"type": "string"}},
    "created_at": {"type": "string"}}},
  "SkillList": {"type": "object", "properties": {"count": {"type": "integer"},
    "skills": {"type": "array", "items": {"$ref": "#/components/schemas/Skill"}}}},
  "SkillRequest": {"type": "object", "properties": {"name": {"type": "string"},
    "prompt_template": {"type": "string"},
    "linked_entities": {"type": "array", "items": {"type": "string"}},
    "description": {"type": "string"}}, "required": ["name"]},
  "TrialRequest": {"type": "object", "properties": {"success": {"type": "boolean"}},
    "required": ["success"]},
  "SkillExecution": {"type": "object", "properties": {"skill_name": {"type": "string"},
    "enriched_prompt": {"type": "string"}, "status": {"type": "string"},
    "eta": {"type": "number"}, "linked_memories": {"type": ["array", "null"]},
    "missing_memory_ids": {"type": "array", "items": {"type": "string"}}}},
  "WorldUpdate": {"type": "object", "properties": {"environment": {"type": "object",
    "properties": {"os": {"type": "string"}, "gpu": {"type": "string"},
      "vram": {"type": "string"}, "ram": {"type": "string"}}},
    "add_rules": {"type": "array", "items": {"type": "string"}},
    "add_capabilities": {"type": "array", "items": {"type": "string"}}}},
  "JsonRpcMessage": {"type": "object", "properties": {"jsonrpc": {"const": "2.0"},
    "id": {"type": ["string", "integer"]}, "method": {"type": "string"},
    "params": {"type": "object"}, "result": {}, "error": {"type": "object"}},
    "required": ["jsonrpc"]}
})";

// Points at a component instead of copying it, so a schema shared by several operations stands in
// the document once. Ref("Error") gives {"$ref": "#/components/schemas/Error"}. The name is not
// looked up, so it must be a key of kSchemas.
OJson Ref(const std::string& schema) {
  OJson r;
  r["$ref"] = "#/components/schemas/" + schema;
  return r;
}

// Makes the "content" map of a request or response, keyed by media type. An empty name falls back
// to AnyObject, which accepts any JSON object; this is what gives a schema to routes without a
// named reply, such as /api/v1/stats.
OJson JsonContent(const std::string& schema) {
  OJson c;
  c["application/json"]["schema"] = Ref(schema.empty() ? "AnyObject" : schema);
  return c;
}

// Covers the failures documented with the common {"error": text} body. The 429 reply is put
// together in Operation() instead, since its body has fields of its own and uses RateLimited.
OJson ErrorReply(const char* description) {
  OJson r;
  r["description"] = description;
  r["content"] = JsonContent("Error");
  return r;
}

// Turns one table entry into an OpenAPI operation. Parameters come from three places in turn: the
// path template, the query names and, on routes that are not open, the agent header. POST
// /api/v1/commit, for instance, gets X-Agent-ID as its sole parameter, a CommitRequest body, and
// the responses 201, 400, 401, 429 and 500; GET /health gets no parameters and just 200 and 500.
OJson Operation(const Route& route, const Op& op) {
  OJson o;
  o["summary"] = op.summary;
  OJson params = OJson::array();
  // Path parameters, from the path template.
  std::string_view path = route.path;
  // Visits the templates from left to right. In "/api/v1/admin/triggers/{trigger_id}/{action}" the
  // first brace pair is at 23 and 34, so the name starts at 24 and has 34 - 23 - 1 = 10
  // characters, "trigger_id". The search then goes on from 24 and finds "action" between 36 and
  // 43. It ends when no further opening brace is found.
  for (size_t open = path.find('{'); open != std::string_view::npos;
       open = path.find('{', open + 1)) {
    const size_t close = path.find('}', open);
    OJson p;
    p["name"] = std::string(path.substr(open + 1, close - open - 1));
    p["in"] = "path";
    // OpenAPI demands this for path parameters. The query and header parameters below leave it out
    // and are therefore optional.
    p["required"] = true;
    p["schema"]["type"] = "string";
    params.push_back(std::move(p));
  }
  for (const char* q : op.query) {
    OJson p;
    p["name"] = q;
    p["in"] = "query";
    p["schema"]["type"] = "string";
    params.push_back(std::move(p));
  }
  // Open routes leave the header out, because no rate limit applies to them and the agent's name
  // would have no use there.
  if (!route.open) {
    OJson p;
    p["name"] = "X-Agent-ID";
    p["in"] = "header";
    p["description"] = "the calling agent; its rate limit applies";
    p["schema"]["type"] = "string";
    params.push_back(std::move(p));
  }
  // Operations with nothing to pass, such as GET /metrics, get no "parameters" key rather than an
  // empty list. The list is moved away here, so it must not be read further down.
  if (!params.empty()) o["parameters"] = std::move(params);
  // Tests the first character, so the default "" means no body. A POST may have none as well:
  // /api/v1/admin/backup names no request and so gets neither a requestBody nor the 400 below.
  if (*op.request) {
    o["requestBody"]["required"] = true;
    o["requestBody"]["content"] = JsonContent(op.request);
  }
  OJson ok;
  // A std::string, so that the comparisons below look at the text; == between a const char pointer
  // and a literal would compare addresses.
  const std::string reply = op.reply;
  ok["description"] = op.summary;
  if (reply == "text") {
    // HTTP allows no body with 204 or 101, so these get only a description. The 405 of GET /mcp
    // passes the test and is documented as plain text.
    if (op.status != 204 && op.status != 101) {
      ok["content"]["text/plain"]["schema"]["type"] = "string";
    }
  } else if (reply == "html") {
    ok["content"]["text/html"]["schema"]["type"] = "string";
  } else {
    ok["content"] = JsonContent(reply);
  }
  OJson responses;
  // Object keys in JSON are strings, hence the conversion: 201 becomes "201". The error replies
  // are added afterwards, so a table status equal to one of theirs would be overwritten.
  responses[std::to_string(op.status)] = std::move(ok);
  if (*op.request) responses["400"] = ErrorReply("the body is not what the route takes");
  // These two replies come from the access layer rather than from the route's own handler, so they
  // depend on the open flag and not on the method or the body.
  if (!route.open) {
    responses["401"] = ErrorReply("missing or wrong API key");
    OJson limited;
    limited["description"] = "the agent's rate limit is used up (Retry-After: 1)";
    limited["content"] = JsonContent("RateLimited");
    responses["429"] = std::move(limited);
  }
  responses["500"] = ErrorReply("the store or a peer failed");
  o["responses"] = std::move(responses);
  // An empty list is not the same as a missing one: without the key the operation would inherit
  // the document's ApiKey requirement, while [] lifts it.
  if (route.open) o["security"] = OJson::array();
  return o;
}

}  // namespace

// Puts the document together: general data, the default security, one path item per table row,
// then the components that the references and security names resolve to. It reads only constant
// data, so each call returns an equal, freshly built value that the caller owns.
OJson OpenAPIDocument() {
  OJson doc;
  // kSchemas relies on 3.1: lists of types and "const" are not part of the schema dialect of 3.0.
  doc["openapi"] = "3.1.0";
  doc["info"]["title"] = "tamrid";
  doc["info"]["version"] = "1";
  doc["info"]["description"] =
      "Long-term memory for agents: commit, recall, feedback, a knowledge graph, conflicts, "
      "and self-maintenance. Errors are {\"error\": text}.";
  OJson key_only;
  // The name has to match the entry under securitySchemes below. The empty array is the list of
  // scopes, which an API key does not have.
  key_only["ApiKey"] = OJson::array();
  OJson bearer_only;
  bearer_only["Bearer"] = OJson::array();
  // Applies to operations that set no security of their own, which is why Operation() writes
  // nothing for routes that are not open.
  doc["security"] = OJson::array({key_only});
  OJson paths;
  for (const Route& route : Routes()) {
    OJson item;
    // The x- prefix marks an extension field, which OpenAPI permits here. It keeps the router's
    // pattern, which can differ from the path: the row for this document has "GET
    // /api/v1/openapi.json" here and "/api/v1/openapi.json" as its path.
    item["x-tamri-route"] = route.pattern;
    for (const Op& op : route.ops) {
      OJson o = Operation(route, op);
      // The MCP endpoint also takes the key as a bearer token.
      if (std::string_view(route.path) == "/mcp") {
        // Entries in this list are alternatives, so either credential will do; one object holding
        // both names would ask for both at once. The list replaces the document's default instead
        // of adding to it, so the API key has to be named again.
        o["security"] = OJson::array({key_only, bearer_only});
      }
      item[op.method] = std::move(o);
    }
    paths[route.path] = std::move(item);
  }
  doc["paths"] = std::move(paths);
  // Fills only the "schemas" key, so the security schemes can be added beside it below.
  doc["components"]["schemas"] = OJson::parse(kSchemas);
  OJson api_key;
  api_key["type"] = "apiKey";
  api_key["in"] = "header";
  api_key["name"] = "X-API-Key";
  doc["components"]["securitySchemes"]["ApiKey"] = std::move(api_key);
  // The http type with this scheme stands for the standard Authorization header, so no header name
  // is given as it is for the API key.
  OJson bearer;
  bearer["type"] = "http";
  bearer["scheme"] = "bearer";
  doc["components"]["securitySchemes"]["Bearer"] = std::move(bearer);
  return doc;
}

// The document is built while the lambda is made and not per request, so a parse error in kSchemas
// comes out at registration. The handler is not mutable, so it can only read its copy, and
// simultaneous requests do not disturb one another. The pattern also stands in this route's own
// table row, through which the document lists itself; change both together.
void RegisterOpenAPIRoute(http::Router& router) {
  router.Handle("GET /api/v1/openapi.json",
                [doc = OpenAPIDocument()](const http::Request&, http::Response& w) {
                  http::RespondJSON(w, 200, doc);
                });
}

}  // namespace tamri::api
