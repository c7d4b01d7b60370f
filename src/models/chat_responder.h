#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tamri::models {

// The kinds of prompt the service sends to its chat model.
enum class PromptKind { kDistill, kConsolidate, kSkill, kOther };

PromptKind ClassifyPrompt(std::string_view prompt);

// ChatResponder is a rule-based extractive stand-in for a chat model. It recognises the
// service's three prompts and answers with the JSON their callers decode:
//  - distillation: stand-alone facts split from the content, entities (capitalised words, CJK
//    runs, technical tokens), decisions / conclusions / actions / open questions by keyword,
//    and five scores in 0..1 from the content's length and density (filler scores low and
//    yields nothing);
//  - consolidation: update / delete / ignore from word overlap and negation, with a merged
//    text for update;
//  - skill crystallisation: a template with {param} placeholders, entities and a short name.
// Any other prompt gets a short extractive summary of the last message. Stateless.
class ChatResponder {
 public:
  // The answer text for one conversation (the last user message is the prompt).
  std::string Respond(const std::vector<std::string>& user_messages) const;

  Json Distill(std::string_view content) const;
  Json Consolidate(std::string_view target, const std::vector<std::string>& candidates) const;
  Json Skill(std::string_view excerpt) const;
  std::string Summarize(std::string_view text) const;
};

// The pieces of the service's prompts (exposed for tests).
std::string DistillContent(std::string_view prompt);
bool ParseConsolidatePrompt(std::string_view prompt, std::string& target,
                            std::vector<std::string>& candidates);
std::string SkillExcerpt(std::string_view prompt);

}  // namespace tamri::models
