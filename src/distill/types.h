#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace tamri::distill {

// One queued episode.
struct DistillInput {
  std::string episode_id;
  std::string content;
  std::string category;
  std::string ns;  // namespace of the memories that will be derived
  std::string agent_id;

  bool operator<(const DistillInput& o) const {
    return std::tie(episode_id, content, category, ns, agent_id) <
           std::tie(o.episode_id, o.content, o.category, o.ns, o.agent_id);
  }
  bool operator==(const DistillInput& o) const = default;
};

// An entity named in an episode. Model entities have type "entity" and properties
// ["llm_extracted"]; rule-based ones ["extracted"] or ["technical"].
struct Entity {
  std::string name;
  std::string type;
  std::vector<std::string> properties;
  bool operator==(const Entity& o) const = default;
};

// Five quality scores, each meant to lie in 0..1 (higher is better); used as the model gives them.
struct FiveDScore {
  double is = 0;  // information
  double su = 0;
  double pa = 0;
  double vd = 0;
  double ru = 0;
};

// The weights of the overall score (they sum to 1).
inline constexpr FiveDScore kWeights{0.2, 0.2, 0.15, 0.25, 0.2};

inline double OverallScore(const FiveDScore& s) {
  return kWeights.is * s.is + kWeights.su * s.su + kWeights.pa * s.pa + kWeights.vd * s.vd +
         kWeights.ru * s.ru;
}

// One entry of the fact index: a compact description of one distilled fact.
struct AAAKEntry {
  std::string fact_id;  // "F<1-based position>"
  std::string primary;
  std::vector<std::string> entities;
  std::vector<std::string> keywords;
  std::string quote;
  double weight = 0;
  std::string kind;  // decision, action, question, conclusion, fact
};

// What distilling one episode produced.
struct DistillResult {
  std::vector<std::string> facts;
  std::vector<Entity> entities;
  FiveDScore score5d;
  double overall = 0;
  std::vector<AAAKEntry> index;
};

// The JSON object the extraction model returns.
struct LLMResponse {
  double is = 0, su = 0, pa = 0, vd = 0, ru = 0;
  std::vector<std::string> entities;
  std::vector<std::string> facts;
  std::vector<std::string> decisions;
  std::vector<std::string> conclusions;
  std::vector<std::string> actions_taken;
  std::vector<std::string> open_questions;
};

OJson ToJSON(const Entity& e);
OJson ToJSON(const FiveDScore& s);
OJson ToJSON(const AAAKEntry& e);
OJson ToJSON(const DistillResult& r);

}  // namespace tamri::distill
