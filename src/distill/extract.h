#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "distill/types.h"

namespace tamri::distill {

// The extraction prompt with `content` inserted at its end (after the line "内容:").
std::string ExtractionPrompt(std::string_view content);

// DecodeLLMResponse decodes the model's cleaned reply text; missing keys are zero or empty,
// unknown keys are ignored, a value of the wrong type is an error.
Result<LLMResponse> DecodeLLMResponse(std::string_view text);

// ExtractFacts is the rule-based extractor: one fact (the content cut to 200 code points) when
// the content is longer than 20 bytes, and entities from capitalised words, Chinese parts and
// technical tokens.
std::pair<std::vector<std::string>, std::vector<Entity>> ExtractFacts(std::string_view content);

// FactsFromResponse orders what the model returned: decisions, conclusions, actions taken and
// open questions first, then the model's facts not already among them.
std::vector<std::string> FactsFromResponse(const LLMResponse& r);

}  // namespace tamri::distill
