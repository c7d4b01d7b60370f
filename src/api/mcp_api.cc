/*
 * Serves the Model Context Protocol as JSON-RPC over HTTP POST, by turning tool calls and resource
 * reads into requests to the service's own REST routes. Serve checks origin and method, Post
 * validates the message and its session, and Dispatch answers or hands on to CallTool or
 * ReadResource, which both go through CallRoute. A client must send initialize first and then
 * repeat the returned Mcp-Session-Id on each message. Sessions sit in a map and a recency list
 * that change together under mu_, and a session remembers the protocol version that shapes its
 * replies.
 */
#include "api/mcp_api.h"

#include <algorithm>
#include <string_view>

#include "common/crypto.h"
#include "common/text.h"
#include "http/middleware.h"
#include "http/url.h"

namespace tamri::api {

namespace {

// The first four codes are defined by JSON-RPC 2.0; the last two come from the range -32000 to
// -32099 that it leaves to servers.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kSessionNotFound = -32001;
constexpr int kResourceNotFound = -32002;

constexpr const char* kMemoryScheme = "memory://";
constexpr const char* kStatsURI = "tamri://stats";

Json RpcResult(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// Once a request has a usable id, its error travels in this envelope under HTTP 200;
// RespondRpcError is for failures that are reported through the HTTP status as well.
Json RpcError(const Json& id, int code, std::string_view message) {
  return Json{
      {"error", Json{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// A JSON-RPC error that no request id can carry, as the transport's HTTP error.
void RespondRpcError(http::Response& w, int status, int code, std::string_view message) {
  http::RespondJSON(w, status, RpcError(nullptr, code, message));
}

// Versions are compared as whole strings, so a revision that is not in the list is refused even if
// it is newer than those listed.
bool SupportedVersion(const std::string& v) {
  return std::any_of(std::begin(kMcpVersions), std::end(kMcpVersions),
                     [&](const char* s) { return v == s; });
}

// True when the Accept header (if any) takes a JSON reply.
bool AcceptsJSON(const std::string& accept) {
  if (accept.empty()) return true;
  const std::string a = ToLowerASCII(accept);
  return a.find("application/json") != std::string::npos ||
         a.find("application/*") != std::string::npos || a.find("*/*") != std::string::npos;
}

// parse throws on malformed text. The schemas are parsed while McpAPI is constructed, so a typo in
// one shows up at start and not on a later call.
Json Schema(const char* text) { return Json::parse(text); }

// A tool: its name, description, input schema and output schema (JSON Schema 2020-12).
Json Tool(const char* name, const char* title, const char* description, const char* input,
          const char* output) {
  return Json{{"name", name},
              {"title", title},
              {"description", description},
              {"inputSchema", Schema(input)},
              {"outputSchema", Schema(output)}};
}

// Shared by the feedback, correct and deprecate tools. Only "status" is required, so a reply
// without memory_id still fits.
constexpr const char* kStatusReply = R"({"type": "object",
  "properties": {"memory_id": {"type": "string"}, "status": {"type": "string"}},
  "required": ["status"]})";

// Each name here needs its own branch in CallTool. A tool added only to this list would pass the
// lookup there and fall into the last branch, which lists conflicts.
Json ToolList() {
  Json tools = Json::array();
  tools.push_back(Tool(
      "memory_commit", "Commit a memory",
      "Stores an experience or fact. It is distilled into memories in the background and then "
      "appears in recall. Without a namespace, shared facts go to \"shared\" and the rest to the "
      "agent's own namespace.",
      R"({"type": "object", "properties": {
        "content": {"type": "string", "description": "what to remember"},
        "agent_id": {"type": "string", "description": "defaults to the X-Agent-ID header"},
        "namespace": {"type": "string"},
        "category": {"type": "string"}},
       "required": ["content"]})",
      R"({"type": "object", "properties": {
        "status": {"type": "string"}, "episode_id": {"type": "string"},
        "memory_id": {"type": "string"}, "reason": {"type": "string"},
        "distill_note": {"type": "string"}, "warning": {"type": "string"},
        "conflicts": {"type": "array", "items": {"type": "string"}}},
       "required": ["status"]})"));
  // "results" may be null as well as an array, so that a reply whose list is null still matches
  // the schema; the graph and conflict tools allow the same.
  tools.push_back(
      Tool("memory_recall", "Recall memories",
           "Finds what the service remembers about a query, best first, with ids and scores. With "
           "explain, each result tells how its score was made.",
           R"({"type": "object", "properties": {
        "query": {"type": "string"},
        "namespace": {"type": "string", "description": "defaults to the agent's own namespace"},
        "limit": {"type": "integer", "minimum": 1},
        "mode": {"type": "string", "enum": ["hybrid", "semantic", "keyword"]},
        "explain": {"type": "boolean"},
        "agent_id": {"type": "string"}},
       "required": ["query"]})",
           R"({"type": "object", "properties": {
        "count": {"type": "integer"},
        "mode": {"type": "string"},
        "results": {"type": ["array", "null"], "items": {"type": "object", "properties": {
          "id": {"type": "string"}, "content": {"type": "string"},
          "category": {"type": "string"}, "score": {"type": "number"},
          "timestamp": {"type": "string"}, "explain": {"type": "object"}},
          "required": ["id", "content", "score"]}},
        "explain": {"type": "object"}},
       "required": ["count", "results"]})"));
  tools.push_back(
      Tool("memory_feedback", "Give feedback on a memory",
           "Tells whether a recalled memory was useful, wrong, or outdated (an outdated memory is "
           "deprecated and leaves recall).",
           R"({"type": "object", "properties": {
        "memory_id": {"type": "string"},
        "feedback": {"type": "string", "enum": ["useful", "wrong", "outdated"]},
        "reason": {"type": "string"}},
       "required": ["memory_id", "feedback"]})",
           kStatusReply));
  tools.push_back(Tool("memory_correct", "Correct a memory",
                       "Replaces a memory's content; the old content stays in its versions.",
                       R"({"type": "object", "properties": {
        "memory_id": {"type": "string"}, "new_content": {"type": "string"},
        "source": {"type": "string"}},
       "required": ["memory_id", "new_content"]})",
                       kStatusReply));
  tools.push_back(Tool("memory_deprecate", "Deprecate a memory",
                       "Takes a memory out of recall, keeping it for audit.",
                       R"({"type": "object", "properties": {
        "memory_id": {"type": "string"}, "reason": {"type": "string"}},
       "required": ["memory_id"]})",
                       kStatusReply));
  // No input is marked required, because a call gives either an entity or a source and target,
  // which the flat schema leaves to the description.
  tools.push_back(
      Tool("graph_navigate", "Navigate the knowledge graph",
           "Paths from an entity (up to max_hops, default 2), or between a source and a target.",
           R"({"type": "object", "properties": {
        "entity": {"type": "string"}, "source": {"type": "string"},
        "target": {"type": "string"}, "max_hops": {"type": "integer", "minimum": 1},
        "namespace": {"type": "string"},
        "relation_filter": {"type": "array", "items": {"type": "string"}}}})",
           R"({"type": "object", "properties": {
        "paths": {"type": ["array", "null"]}, "count": {"type": "integer"}},
       "required": ["count"]})"));
  // label and type are plain arguments here, but the REST route wants them inside "match";
  // CallTool moves them.
  tools.push_back(
      Tool("graph_search", "Search the knowledge graph",
           "The relations of an entity, or the nodes whose label contains a text or of a type.",
           R"({"type": "object", "properties": {
        "entity": {"type": "string"}, "relation": {"type": "string"},
        "label": {"type": "string"}, "type": {"type": "string"},
        "namespace": {"type": "string"}}})",
           R"({"type": "object", "properties": {
        "results": {"type": ["array", "null"]}, "nodes": {"type": ["array", "null"]},
        "count": {"type": "integer"}},
       "required": ["count"]})"));
  // Takes no arguments: CallTool answers it with a GET without a body, so anything passed in is
  // dropped.
  tools.push_back(Tool("conflicts_list", "List conflicts",
                       "Contradictions between memories that are open or were resolved.",
                       R"({"type": "object", "properties": {}})",
                       R"({"type": "object", "properties": {
        "conflicts": {"type": ["array", "null"]}, "count": {"type": "integer"},
        "pending": {"type": "integer"}},
       "required": ["count"]})"));
  return tools;
}

// The tool list as a session of `version` sees it: the oldest revision has no output schemas.
Json ToolsFor(const Json& tools, const std::string& version) {
  // Index 2 stands for the oldest revision, here and in CallTool. Adding a version at the front of
  // kMcpVersions shifts the positions, so both places must follow.
  if (version != kMcpVersions[2]) return tools;
  // Works on a copy, since the list passed in is the one kept for all sessions.
  Json out = tools;
  for (auto& t : out) t.erase("outputSchema");
  return out;
}

}  // namespace

// The tool list is built once here; requests only read it or copy it.
McpAPI::McpAPI(McpDeps deps) : deps_(std::move(deps)), tools_(ToolList()) {}

void McpAPI::Serve(const http::Request& r, http::Response& w) {
  // A browser page of another origin must not reach the endpoint (DNS rebinding).
  const std::string origin = r.Header("Origin");
  // This comes before the method is looked at, so it covers DELETE too. A request without an
  // Origin header passes, as clients other than browsers usually send none, and "*" turns the
  // check off. The comparison is exact: scheme and port must match as well.
  if (!origin.empty() && deps_.allowed_origin != "*" && origin != deps_.allowed_origin) {
    RespondRpcError(w, 403, kInvalidRequest, "mcp: origin not allowed");
    return;
  }
  if (r.method == "POST") return Post(r, w);
  if (r.method == "DELETE") return Delete(r, w);
  // No stream is offered for server-sent messages.
  w.SetHeader("Allow", "POST, DELETE");
  RespondRpcError(w, 405, kInvalidRequest, "mcp: method not allowed");
}

// Checks run from the outside in: Accept header, JSON, JSON-RPC shape, params, then version and
// session. Faults in the envelope or session answer with a 4xx status and a null id.
void McpAPI::Post(const http::Request& r, http::Response& w) {
  if (!AcceptsJSON(r.Header("Accept"))) {
    RespondRpcError(w, 406, kInvalidRequest, "mcp: the reply is application/json");
    return;
  }
  auto parsed = ParseJSONObject(r.body);
  if (!parsed.ok()) {
    // Parses again only to pick the error code: "[]" is valid JSON but not an object and gives
    // -32600, while "{" gives -32700. Batches, being arrays, are therefore refused.
    const bool json = Json::accept(r.body);
    RespondRpcError(w, 400, json ? kInvalidRequest : kParseError,
                    json ? "mcp: a message must be one JSON-RPC object" : "mcp: invalid JSON");
    return;
  }
  const Json& msg = *parsed;
  // An absent key and an explicit null both come back as null, which is why the presence of "id"
  // is recorded separately below.
  auto field = [&](const char* key) {
    auto it = msg.find(key);
    return it == msg.end() ? Json() : *it;
  };
  const Json id = field("id");
  const bool has_id = msg.contains("id");
  const Json method = field("method");
  // An id must be a string or an integer, so null and 1.5 are refused. A message without a method
  // is accepted only as a client's response, meaning an id together with "result" or "error".
  if (field("jsonrpc") != "2.0" || (has_id && !id.is_string() && !id.is_number_integer()) ||
      (!method.is_string() && !(has_id && (msg.contains("result") || msg.contains("error"))))) {
    RespondRpcError(w, 400, kInvalidRequest, "mcp: not a JSON-RPC 2.0 request");
    return;
  }
  const Json params = field("params");
  // Absent and null params are both fine. An array is refused, because the methods here read their
  // parameters by name.
  if (!params.is_null() && !params.is_object()) {
    http::RespondJSON(w, 200, RpcError(id, kInvalidParams, "mcp: params must be an object"));
    return;
  }

  // Handled ahead of the session checks, as this is the call that creates the session. It needs an
  // id because the client has to get the reply.
  if (method == "initialize") {
    if (!has_id) {
      RespondRpcError(w, 400, kInvalidRequest, "mcp: initialize needs an id");
      return;
    }
    std::string session;
    Json reply = Initialize(params, session);
    if (!session.empty()) w.SetHeader("Mcp-Session-Id", session);
    http::RespondJSON(w, 200, RpcResult(id, std::move(reply)));
    return;
  }

  const std::string header_version = r.Header("MCP-Protocol-Version");
  // The header may be left out, but a value that is sent must be a supported one. It is only
  // checked: replies follow the version stored with the session.
  if (!header_version.empty() && !SupportedVersion(header_version)) {
    RespondRpcError(w, 400, kInvalidRequest, "mcp: unsupported protocol version " + header_version);
    return;
  }
  const std::string session = r.Header("Mcp-Session-Id");
  if (session.empty()) {
    RespondRpcError(w, 400, kInvalidRequest, "mcp: Mcp-Session-Id required (initialize first)");
    return;
  }
  // This also marks the session as recently used, so notifications keep it alive too. An id that
  // was evicted or ended gives 404, and the client has to initialize again.
  auto version = TouchSession(session);
  if (!version) {
    RespondRpcError(w, 404, kSessionNotFound, "mcp: session not found");
    return;
  }
  // Notifications and responses are taken without a reply.
  if (!has_id || !method.is_string()) {
    w.status = 202;
    return;
  }
  // Dispatch returns a complete envelope, so an unknown method or bad parameters also go out with
  // HTTP 200.
  http::RespondJSON(w, 200, Dispatch(r, method.get<std::string>(), params, *version, id));
}

void McpAPI::Delete(const http::Request& r, http::Response& w) {
  const std::string session = r.Header("Mcp-Session-Id");
  if (session.empty()) {
    RespondRpcError(w, 400, kInvalidRequest, "mcp: Mcp-Session-Id required");
    return;
  }
  // Ending a session twice gives 204 and then 404.
  if (!EndSession(session)) {
    RespondRpcError(w, 404, kSessionNotFound, "mcp: session not found");
    return;
  }
  w.status = 204;
}

// Negotiates the version and opens the session; the id goes back through session_id for Post to
// put in the header. A missing or non-string protocolVersion leaves "asked" empty and so counts as
// no preference.
Json McpAPI::Initialize(const Json& params, std::string& session_id) {
  std::string asked;
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
      asked = it->get<std::string>();
    }
  }
  // A revision this side speaks is echoed; otherwise the newest is offered.
  const std::string version = SupportedVersion(asked) ? asked : kMcpVersions[0];
  session_id = NewSession(version);
  // listChanged and subscribe are false because the endpoint offers no stream on which such
  // notices could be sent.
  return Json{
      {"protocolVersion", version},
      {"capabilities", Json{{"tools", Json{{"listChanged", false}}},
                            {"resources", Json{{"listChanged", false}, {"subscribe", false}}}}},
      {"serverInfo", Json{{"name", "tamrid"}, {"title", "Tamri memory"}, {"version", "1"}}},
      {"instructions",
       "Long-term memory shared by agents: commit what you learn with memory_commit, "
       "recall it with memory_recall, and report useful, wrong or outdated memories."}};
}

// Answers one request with a full envelope, result or error, that repeats the request's id.
Json McpAPI::Dispatch(const http::Request& r, const std::string& method, const Json& params,
                      const std::string& version, const Json& id) {
  if (method == "ping") return RpcResult(id, Json::object());
  if (method == "tools/list") return RpcResult(id, Json{{"tools", ToolsFor(tools_, version)}});
  if (method == "tools/call") return CallTool(r, params, version, id);
  if (method == "resources/list") {
    // Only the statistics have a fixed address. Single memories are not listed; clients build
    // their addresses from the template below.
    return RpcResult(id,
                     Json{{"resources", Json::array({Json{{"uri", kStatsURI},
                                                          {"name", "stats"},
                                                          {"title", "Memory statistics"},
                                                          {"mimeType", "application/json"}}})}});
  }
  if (method == "resources/templates/list") {
    return RpcResult(id,
                     Json{{"resourceTemplates",
                           Json::array({Json{{"uriTemplate", std::string(kMemoryScheme) + "{id}"},
                                             {"name", "memory"},
                                             {"title", "A memory's version history"},
                                             {"mimeType", "application/json"}}})}});
  }
  if (method == "resources/read") return ReadResource(r, params, id);
  return RpcError(id, kMethodNotFound, "mcp: unknown method " + method);
}

Json McpAPI::CallTool(const http::Request& r, const Json& params, const std::string& version,
                      const Json& id) {
  std::string name;
  Json args = Json::object();
  if (params.is_object()) {
    JsonDecoder d(params);
    // Without "arguments" the empty object stays in place. Without "name" the name stays empty and
    // ends as an unknown tool.
    d.Get("name", name).Get("arguments", args);
    if (!d.ok()) return RpcError(id, kInvalidParams, "mcp: " + d.status().message());
  }
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return RpcError(id, kInvalidParams, "mcp: arguments must be an object");
  // Checking the name against the list first is what allows the final else below to stand for
  // conflicts_list without naming it.
  const auto known =
      std::find_if(tools_.begin(), tools_.end(), [&](const Json& t) { return t["name"] == name; });
  if (known == tools_.end()) return RpcError(id, kInvalidParams, "mcp: unknown tool " + name);

  // The agent calling, unless the arguments name one.
  const std::string agent = r.Header("X-Agent-ID");
  // Used for commit and recall only. An agent_id in the arguments wins over the header, even an
  // empty one, because only its presence is tested.
  auto default_agent = [&] {
    if (!args.contains("agent_id") && !agent.empty()) args["agent_id"] = agent;
  };
  Reply reply;
  if (name == "memory_commit") {
    default_agent();
    reply = CallRoute(r, "POST", "/api/v1/commit", args);
  } else if (name == "memory_recall") {
    default_agent();
    reply = CallRoute(r, "POST", "/api/v1/recall", args);
  } else if (name == "memory_feedback") {
    // A missing or non-string kind equals none of the three words and leaves path null.
    const Json kind = args.contains("feedback") ? args["feedback"] : Json();
    const char* path = kind == "useful"     ? "/api/v1/feedback/useful"
                       : kind == "wrong"    ? "/api/v1/feedback/not-useful"
                       : kind == "outdated" ? "/api/v1/feedback/deprecate"
                                            : nullptr;
    if (path == nullptr) {
      // Written as if a route had refused the call, so it reaches the client as a tool result with
      // isError and not as a protocol error.
      reply = {400, R"({"error":"feedback must be useful, wrong or outdated"})"};
    } else {
      // "outdated" shares its route with memory_deprecate, so a reason is filled in when the
      // caller gave none.
      if (kind == "outdated" && !args.contains("reason")) args["reason"] = "outdated";
      reply = CallRoute(r, "POST", path, args);
    }
  } else if (name == "memory_correct") {
    reply = CallRoute(r, "POST", "/api/v1/feedback/correct", args);
  } else if (name == "memory_deprecate") {
    reply = CallRoute(r, "POST", "/api/v1/feedback/deprecate", args);
  } else if (name == "graph_navigate") {
    reply = CallRoute(r, "POST", "/api/v1/graph/navigate", args);
  } else if (name == "graph_search") {
    // A label or type searches nodes; otherwise the relations of the entity.
    Json body = args;
    // For example {"label":"x","namespace":"n"} is sent as
    // {"namespace":"n","match":{"label":"x"}}. With neither label nor type there is no "match",
    // and the arguments go out unchanged.
    Json match = Json::object();
    for (const char* k : {"label", "type"}) {
      if (auto it = body.find(k); it != body.end()) {
        match[k] = *it;
        body.erase(k);
      }
    }
    if (!match.empty()) body["match"] = match;
    reply = CallRoute(r, "POST", "/api/v1/graph/query", body);
  } else {  // conflicts_list
    reply = CallRoute(r, "GET", "/api/v1/conflicts", Json());
  }

  const std::string text = std::string(TrimASCII(reply.body));
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  // A refused call is still a JSON-RPC result, flagged with isError, so the calling model can read
  // the route's message and react to it.
  if (reply.status < 200 || reply.status >= 300) {
    result["isError"] = true;
  } else if (version != kMcpVersions[2]) {
    // Parsed without exceptions: text that is not JSON yields a discarded value, which is no
    // object, and the reply then carries the text alone. Sessions of the oldest revision get only
    // text as well.
    Json structured = Json::parse(text, nullptr, false);
    if (structured.is_object()) result["structuredContent"] = std::move(structured);
  }
  return RpcResult(id, std::move(result));
}

Json McpAPI::ReadResource(const http::Request& r, const Json& params, const Json& id) {
  std::string uri;
  if (params.is_object()) {
    JsonDecoder d(params);
    d.Get("uri", uri);
    if (!d.ok()) return RpcError(id, kInvalidParams, "mcp: " + d.status().message());
  }
  Reply reply;
  if (uri == kStatsURI) {
    reply = CallRoute(r, "GET", "/api/v1/stats", Json());
  } else if (StartsWith(uri, kMemoryScheme) &&
             uri.size() > std::string_view(kMemoryScheme).size() &&
             uri.find('/', std::string_view(kMemoryScheme).size()) == std::string::npos) {
    const std::string mem = uri.substr(std::string_view(kMemoryScheme).size());
    reply = CallRoute(r, "GET", "/api/v1/memory/" + mem + "/versions", Json());
  } else {
    return RpcError(id, kResourceNotFound, "mcp: resource not found: " + uri);
  }
  // Unlike a tool call, a failed read becomes a JSON-RPC error; -32603 is the standard code for an
  // internal error. Anything but 200 counts as failure.
  if (reply.status != 200) {
    return RpcError(id, -32603, "mcp: read " + uri + ": " + std::string(TrimASCII(reply.body)));
  }
  return RpcResult(
      id, Json{{"contents", Json::array({Json{{"uri", uri},
                                              {"mimeType", "application/json"},
                                              {"text", std::string(TrimASCII(reply.body))}}})}});
}

// Builds a fresh request that carries over only the caller's address, key and agent id, so the
// route sees the same caller. Other headers are not passed on. A null body means no body at all,
// whereas an empty object is sent as "{}".
McpAPI::Reply McpAPI::CallRoute(const http::Request& r, const std::string& method,
                                const std::string& path, const Json& body) {
  http::Request inner;
  inner.method = method;
  inner.path = path;
  // path may contain text from the client, such as a memory id, so the raw form has to be escaped
  // to agree with it.
  inner.raw_path = http::EscapePath(path);
  inner.remote_addr = r.remote_addr;
  inner.headers.emplace("X-API-Key", http::PresentedKey(r));
  if (std::string agent = r.Header("X-Agent-ID"); !agent.empty()) {
    inner.headers.emplace("X-Agent-ID", agent);
  }
  if (!body.is_null()) {
    inner.headers.emplace("Content-Type", "application/json");
    inner.body = EncodeJSON(body);
  }
  http::Response out;
  deps_.call(inner, out);
  return {out.status, std::move(out.body)};
}

std::optional<std::string> McpAPI::TouchSession(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // splice moves the node to the front without invalidating iterators, so the one stored in the
  // session stays good. The version is returned as a copy, since the session may be evicted once
  // the lock is released.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.version;
}

std::string McpAPI::NewSession(const std::string& version) {
  std::string id = RandomHex(16);
  std::lock_guard lock(mu_);
  // Makes room by dropping the least recently used sessions: with a limit of 2, a third one pushes
  // out the session idle longest. A limit of 0 is treated as 1; otherwise the loop would go on
  // with both containers empty.
  while (sessions_.size() >= std::max<size_t>(deps_.max_sessions, 1)) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    sessions_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(id);
  // The session keeps its place in the list, which lets TouchSession and EndSession reach the node
  // without a search.
  sessions_[id] = Session{version, lru_.begin()};
  return id;
}

bool McpAPI::EndSession(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  // Both containers must lose the entry under the same lock; a leftover list node would later be
  // evicted in place of a live session.
  lru_.erase(it->second.lru);
  sessions_.erase(it);
  return true;
}

void RegisterMcpRoutes(http::Router& router, McpAPI& api) {
  // The handler keeps a reference, so api must outlive the router's last request.
  router.Handle(std::string(http::kMcpPath),
                [&api](const http::Request& r, http::Response& w) { api.Serve(r, w); });
}

}  // namespace tamri::api
