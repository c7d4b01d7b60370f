/*
 * Sends one prompt to a chat-completions endpoint and reduces the reply to plain text. The
 * factories fill a ChatSettings, and its fields later decide which keys enter the request and
 * which steps run on the reply. Complete posts the body, walks down to the first choice's message
 * and picks its text, then passes it through CleanJSONReply when the settings ask for that. A
 * choice without usable text is a success with an empty string, not an error.
 */
#include "distill/chat.h"

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tamri::distill {

ChatSettings ChatSettings::Extraction(std::string url, std::string key, std::string model) {
  ChatSettings s;
  s.url = std::move(url);
  s.api_key = std::move(key);
  s.model = std::move(model);
  s.temperature = 0.2;
  s.max_tokens = 1200;
  s.timeout = std::chrono::seconds(120);
  s.reasoning_fallback = true;
  s.clean_json = true;
  s.no_choices_error = "no choices in LLM response";
  return s;
}

ChatSettings ChatSettings::Consolidation(std::string url, std::string key, std::string model) {
  ChatSettings s;
  s.url = std::move(url);
  s.api_key = std::move(key);
  s.model = std::move(model);
  s.temperature = 0.1;
  s.max_tokens = 1200;
  s.timeout = std::chrono::seconds(60);
  s.clean_json = true;
  s.no_choices_error = "no choices";
  return s;
}

ChatSettings ChatSettings::Skills(std::string url, std::string key, std::string model) {
  ChatSettings s;
  s.url = std::move(url);
  s.api_key = std::move(key);
  s.model = std::move(model);
  s.timeout = std::chrono::seconds(30);
  s.no_choices_error = "no LLM response";
  return s;
}

std::string CleanJSONReply(std::string_view text) {
  std::string s = TrimSpace(text);
  std::string_view v = s;
  // The longer fence is tested first: "```" is also a prefix of "```json", and removing it alone
  // would leave "json" at the front of a reply without braces.
  if (StartsWith(v, "```json")) v.remove_prefix(7);
  if (StartsWith(v, "```")) v.remove_prefix(3);
  if (EndsWith(v, "```")) v.remove_suffix(3);
  std::string t = TrimSpace(v);
  // First "{" to last "}" keeps nested objects whole. The front is cut before "}" is searched, so
  // "} x {" becomes "{" rather than an empty string.
  size_t open = t.find('{');
  if (open != std::string::npos) t.erase(0, open);
  size_t close = t.rfind('}');
  if (close != std::string::npos) t.erase(close + 1);
  return TrimSpace(t);
}

namespace {

// A text field of the message; other types count as empty.
std::string TextField(const Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<std::string> ChatClient::Complete(const std::string& prompt) const {
  Json body;
  body["model"] = settings_.model;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  // The test is for presence, not value: a temperature of 0 would still be sent.
  if (settings_.temperature) body["temperature"] = *settings_.temperature;
  if (settings_.max_tokens) body["max_tokens"] = *settings_.max_tokens;

  std::vector<std::pair<std::string, std::string>> headers;
  if (!settings_.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + settings_.api_key);
  auto resp = http_.PostJSON(settings_.url, EncodeJSON(body), settings_.timeout, headers);
  if (!resp.ok()) return resp.status();

  Json reply = Json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return Errorf("decode chat reply: invalid JSON");
  if (!reply.is_object()) return Errorf("decode chat reply: not an object");
  auto choices = reply.find("choices");
  // A missing or null list gets the caller's own message below; another non-list type is a decode
  // error.
  if (choices != reply.end() && !choices->is_array() && !choices->is_null()) {
    return Errorf("decode chat reply: choices is not a list");
  }
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    return Errorf(settings_.no_choices_error);
  }
  const Json& first = (*choices)[0];
  // Starting from an empty object lets a choice or message of the wrong shape yield empty text.
  Json msg = Json::object();
  if (first.is_object()) {
    auto m = first.find("message");
    if (m != first.end() && m->is_object()) msg = *m;
  }
  std::string text = TextField(msg, "content");
  if (settings_.reasoning_fallback) {
    // Only a truly empty string falls through; content of blanks alone stops the fallback.
    if (text.empty()) text = TextField(msg, "reasoning_content");
    if (text.empty()) text = TextField(msg, "reasoning");
  }
  if (settings_.clean_json) return CleanJSONReply(text);
  return text;
}

}  // namespace tamri::distill
