#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/status.h"
#include "http/client.h"

namespace tamri::distill {

// Settings of one caller of the chat-completions service.
struct ChatSettings {
  std::string url;    // the full endpoint URL; nothing is appended
  std::string api_key;  // "Authorization: Bearer <key>" only when not empty
  std::string model;
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  std::chrono::milliseconds timeout{120000};
  // Take "reasoning_content", then "reasoning", when "content" is empty (extraction only).
  bool reasoning_fallback = false;
  // Strip code fences and text outside the outermost braces before returning.
  bool clean_json = false;
  std::string no_choices_error = "no choices";
  // Told the duration of every chat-completions request (may be empty).
  http::CallObserver observe;

  // Distillation extraction: temperature 0.2, 1200 tokens, 120 s, reasoning fallback, cleaning.
  static ChatSettings Extraction(std::string url, std::string key, std::string model);
  // Model-guided consolidation: temperature 0.1, 1200 tokens, 60 s, cleaning.
  static ChatSettings Consolidation(std::string url, std::string key, std::string model);
  // Skill crystallisation: no extra keys, 30 s, the content unchanged.
  static ChatSettings Skills(std::string url, std::string key, std::string model);
};

// ChatClient sends one user message to an OpenAI-compatible chat-completions endpoint and returns
// the text of choices[0].message. The HTTP status is not examined: the body is decoded whatever
// it is. Thread-safe.
class ChatClient {
 public:
  explicit ChatClient(ChatSettings settings) : settings_(std::move(settings)) {
    http_.SetObserver(settings_.observe);
  }
  Result<std::string> Complete(const std::string& prompt) const;
  const ChatSettings& settings() const { return settings_; }

 private:
  ChatSettings settings_;
  http::HttpClient http_;
};

// CleanJSONReply trims white space, removes a leading "```json", a leading "```" and a trailing
// "```", trims, drops everything before the first "{" and after the last "}", and trims again.
std::string CleanJSONReply(std::string_view text);

}  // namespace tamri::distill
