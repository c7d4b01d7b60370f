/*
 * Serves the hashing embedder, the reranker and the chat responder over HTTP with OpenAI-style
 * JSON. Register binds each path to a handler. The embedding, rerank and chat handlers start with
 * ParseBody, then check their own fields, so a refused request is answered before any model work
 * is done. What passes goes to embedder_, reranker_ or responder_, and the result is wrapped in a
 * 200 reply with approximate token counts. The handlers share these members; the only one a
 * request changes is the atomic next_id_, which a chat call advances.
 */
#include "models/model_server.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "http/types.h"

namespace tamri::models {
namespace {

// Inputs beyond this many per request are refused (one request should not hog a core).
constexpr size_t kMaxInputs = 4096;
constexpr size_t kMaxDocuments = 4096;

// Sends `message` inside an "error" object. param and code go out as null instead of being left
// out, so the object has the same four keys for each error. The default type suits malformed
// requests; the fallback route passes its own.
void RespondOpenAIError(http::Response& w, int status, const std::string& message,
                        const char* type = "invalid_request_error") {
  Json err = {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}};
  http::RespondJSON(w, status, Json{{"error", err}});
}

// The body as one JSON object, or a 400 reply.
bool ParseBody(const http::Request& req, http::Response& w, Json& out) {
  // The method is checked before the body, so a GET with an empty body gets 405 and not a 400
  // about its JSON. On false the reply is already written, and the caller must return without
  // changing it.
  if (req.method != "POST") {
    RespondOpenAIError(w, 405, "method " + req.method + " not allowed, use POST");
    return false;
  }
  Result<Json> parsed = ParseJSONObject(req.body);
  if (!parsed.ok()) {
    RespondOpenAIError(w, 400, "invalid request body: " + parsed.message());
    return false;
  }
  out = std::move(parsed.value());
  return true;
}

// A string or a list of strings.
bool ReadTexts(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return true;
  }
  if (!v.is_array()) return false;
  // A non-string element stops the loop with the earlier ones already in `out`, so a caller must
  // not use `out` after false. An empty list is accepted and adds nothing.
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Message content: a string or a list of {"type": "text", "text": ...} parts.
std::string MessageText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  // Content that is neither a string nor a list, such as null, gives an empty text and no error.
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      // A part counts if it has a string "text", whatever its "type" says; other parts are
      // skipped. Texts are joined with a newline, so "a" and "b" end up on two lines.
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        if (!out.empty()) out += "\n";
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

// About four bytes to a token, rounded up: 0 bytes give 0, and 5 bytes give (5 + 3) / 4 = 2. Bytes
// are counted, not characters, so a CJK character of three UTF-8 bytes alone counts as 1.
size_t ApproxTokens(std::string_view s) { return (s.size() + 3) / 4; }

}  // namespace

// reranker_ keeps a reference to embedder_, so embedder_ must stay declared before it in the
// class. The clock is also held by reference and must outlive the server.
ModelServer::ModelServer(int dims, const Clock& clock)
    : embedder_(dims), reranker_(embedder_), clock_(clock) {}

void ModelServer::Register(http::Router& router) {
  router.Handle("/v1/embeddings", [this](const http::Request& r, http::Response& w) { Embeddings(r, w); });
  router.Handle("/v1/rerank", [this](const http::Request& r, http::Response& w) { Rerank(r, w); });
  router.Handle("/rerank", [this](const http::Request& r, http::Response& w) { Rerank(r, w); });
  router.Handle("/v1/chat/completions",
                [this](const http::Request& r, http::Response& w) { ChatCompletions(r, w); });
  router.Handle("/v1/models", [this](const http::Request& r, http::Response& w) { Models(r, w); });
  router.Handle("/health", [this](const http::Request& r, http::Response& w) { Health(r, w); });
  // The fallback gives unknown paths the same JSON error shape as the handlers' refusals, so
  // clients need one error decoder.
  router.Handle("/", [](const http::Request& r, http::Response& w) {
    RespondOpenAIError(w, 404, "unknown path " + r.path, "not_found_error");
  });
}

void ModelServer::Embeddings(const http::Request& req, http::Response& w) const {
  Json body;
  if (!ParseBody(req, w, body)) return;
  std::vector<std::string> texts;
  if (!body.contains("input") || !ReadTexts(body["input"], texts)) {
    RespondOpenAIError(w, 400, "input must be a string or a list of strings");
    return;
  }
  // Exactly 4096 texts still pass. An empty list passes too and gets a 200 with an empty data
  // array.
  if (texts.size() > kMaxInputs) {
    RespondOpenAIError(w, 400, fmt::format("too many inputs: {} (at most {})", texts.size(), kMaxInputs));
    return;
  }
  // The client's model name is only echoed; it does not select an embedder. A missing or
  // non-string name is replaced by this server's id, not refused.
  std::string model = body.contains("model") && body["model"].is_string()
                          ? body["model"].get<std::string>()
                          : std::string(kEmbedModelId);
  // Written by hand: floats in their shortest float form keep the reply small and fast.
  std::string out;
  // Room for about 11 bytes per number: one text at 1024 dimensions reserves 64 + 1024 * 11 =
  // 11328 bytes. This is only an estimate; the string grows if the reply is longer.
  out.reserve(64 + texts.size() * static_cast<size_t>(embedder_.dims()) * 11);
  out += "{\"data\":[";
  size_t tokens = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    tokens += ApproxTokens(texts[i]);
    std::vector<float> v = embedder_.Embed(texts[i]);
    if (i) out += ',';
    out += "{\"embedding\":[";
    for (size_t j = 0; j < v.size(); ++j) {
      if (j) out += ',';
      fmt::format_to(std::back_inserter(out), "{}", v[j]);
    }
    // In a fmt format string }} prints a single brace, so this closes the entry once. The plain
    // appends around it are not format strings and write their braces singly.
    fmt::format_to(std::back_inserter(out), "],\"index\":{},\"object\":\"embedding\"}}", i);
  }
  out += "],\"model\":";
  // The name may come from the request, so it must be written as an escaped JSON string: a bare
  // quote in it would break the hand-built reply.
  AppendJSONString(out, model);
  // The four braces after the last {} print two: one closes usage, the other the whole reply.
  fmt::format_to(std::back_inserter(out),
                 ",\"object\":\"list\",\"usage\":{{\"prompt_tokens\":{},\"total_tokens\":{}}}}}\n",
                 tokens, tokens);
  w.status = 200;
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(out);
}

void ModelServer::Rerank(const http::Request& req, http::Response& w) const {
  Json body;
  if (!ParseBody(req, w, body)) return;
  std::string query;
  std::vector<std::string> docs;
  if (!body.contains("query") || !body["query"].is_string()) {
    RespondOpenAIError(w, 400, "query must be a string");
    return;
  }
  query = body["query"].get<std::string>();
  // Documents: strings, or objects with "text".
  if (!body.contains("documents") || !body["documents"].is_array()) {
    RespondOpenAIError(w, 400, "documents must be a list of strings");
    return;
  }
  // Each entry adds exactly one text or ends the request, so a position in `docs` is also the
  // position in the client's list. The index in the reply relies on this.
  for (const auto& d : body["documents"]) {
    if (d.is_string()) {
      docs.push_back(d.get<std::string>());
    } else if (d.is_object() && d.contains("text") && d["text"].is_string()) {
      docs.push_back(d["text"].get<std::string>());
    } else {
      RespondOpenAIError(w, 400, "documents must be a list of strings");
      return;
    }
  }
  if (docs.size() > kMaxDocuments) {
    RespondOpenAIError(w, 400, fmt::format("too many documents: {} (at most {})", docs.size(), kMaxDocuments));
    return;
  }
  // Rank takes 0 as "keep all", so a missing or null top_n returns the full ranking.
  int top_n = 0;
  if (body.contains("top_n") && !body["top_n"].is_null()) {
    if (!body["top_n"].is_number_integer()) {
      RespondOpenAIError(w, 400, "top_n must be an integer");
      return;
    }
    top_n = body["top_n"].get<int>();
  }
  // Made an array explicitly, so that an empty document list is answered with [] and not null.
  Json results = Json::array();
  for (const RankedDocument& r : reranker_.Rank(query, docs, top_n)) {
    results.push_back({{"index", r.index},
                       {"relevance_score", r.score},
                       {"document", {{"text", docs[static_cast<size_t>(r.index)]}}}});
  }
  std::string model = body.contains("model") && body["model"].is_string()
                          ? body["model"].get<std::string>()
                          : std::string(kRerankModelId);
  http::RespondJSON(w, 200, Json{{"id", fmt::format("rerank-{}", next_id_.load())},
                                 {"model", model},
                                 {"results", results},
                                 {"usage", {{"total_tokens", ApproxTokens(query) * docs.size()}}}});
}

// Not const, unlike the other handlers, because it advances next_id_. The text of each message
// counts towards prompt_tokens, but not each one is handed to the responder.
void ModelServer::ChatCompletions(const http::Request& req, http::Response& w) {
  Json body;
  if (!ParseBody(req, w, body)) return;
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
    RespondOpenAIError(w, 400, "messages must be a non-empty list");
    return;
  }
  std::vector<std::string> user;
  size_t prompt_tokens = 0;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content")) {
      RespondOpenAIError(w, 400, "each message must be an object with role and content");
      return;
    }
    std::string text = MessageText(m["content"]);
    prompt_tokens += ApproxTokens(text);
    // A missing or non-string role becomes empty and is treated as the user's. System and
    // assistant messages are counted above but not answered.
    std::string role = m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
    if (role == "user" || role.empty()) user.push_back(std::move(text));
  }
  // With no user message at all the list is empty; the responder then returns an empty text and
  // the reply is still a 200.
  std::string content = responder_.Respond(user);
  std::string model = body.contains("model") && body["model"].is_string()
                          ? body["model"].get<std::string>()
                          : std::string(kChatModelId);
  int64_t created = std::chrono::duration_cast<std::chrono::seconds>(
                        clock_.Now().time_since_epoch()).count();
  size_t completion_tokens = ApproxTokens(content);
  Json choice = {{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", content}}},
                 {"finish_reason", "stop"}};
  // fetch_add returns the value before the increment, so the first chat id is chatcmpl-1, and
  // concurrent calls get different ids.
  http::RespondJSON(w, 200,
                    Json{{"id", fmt::format("chatcmpl-{}", next_id_.fetch_add(1))},
                         {"object", "chat.completion"},
                         {"created", created},
                         {"model", model},
                         {"choices", Json::array({choice})},
                         {"usage",
                          {{"prompt_tokens", prompt_tokens},
                           {"completion_tokens", completion_tokens},
                           {"total_tokens", prompt_tokens + completion_tokens}}}});
}

void ModelServer::Models(const http::Request&, http::Response& w) const {
  Json data = Json::array();
  for (const char* id : {kEmbedModelId, kRerankModelId, kChatModelId}) {
    data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "tamri"}});
  }
  http::RespondJSON(w, 200, Json{{"object", "list"}, {"data", data}});
}

void ModelServer::Health(const http::Request&, http::Response& w) const {
  // Reports the embedder's own size, which is 1024 when the server was built with a size of 0 or
  // less.
  http::RespondJSON(w, 200, Json{{"status", "ok"}, {"dims", embedder_.dims()}});
}

}  // namespace tamri::models
