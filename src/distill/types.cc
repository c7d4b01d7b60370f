/*
 * Builds the JSON form of distillation results, one overload per type. The overload for a whole
 * result calls the others for its entities, scores and index entries.
 */
#include "distill/types.h"

namespace tamri::distill {

OJson ToJSON(const Entity& e) {
  OJson j;
  j["name"] = e.name;
  j["type"] = e.type;
  j["properties"] = e.properties;
  return j;
}

OJson ToJSON(const FiveDScore& s) {
  OJson j;
  j["is"] = s.is;
  j["su"] = s.su;
  j["pa"] = s.pa;
  j["vd"] = s.vd;
  j["ru"] = s.ru;
  return j;
}

OJson ToJSON(const AAAKEntry& e) {
  OJson j;
  j["fact_id"] = e.fact_id;
  j["primary"] = e.primary;
  j["entities"] = e.entities;
  j["keywords"] = e.keywords;
  j["quote"] = e.quote;
  j["weight"] = e.weight;
  j["kind"] = e.kind;
  return j;
}

OJson ToJSON(const DistillResult& r) {
  OJson j;
  j["facts"] = r.facts;
  // Starting from OJson::array() makes a result without entities print as []; a
  // default-constructed value would print as null. The index list below does the same.
  OJson ents = OJson::array();
  for (const auto& e : r.entities) ents.push_back(ToJSON(e));
  j["entities"] = std::move(ents);
  j["score_5d"] = ToJSON(r.score5d);
  j["overall"] = r.overall;
  OJson idx = OJson::array();
  for (const auto& e : r.index) idx.push_back(ToJSON(e));
  j["index"] = std::move(idx);
  return j;
}

}  // namespace tamri::distill
