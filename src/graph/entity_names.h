#pragma once

// Entity-name functions of the knowledge graph. All pure and Unicode-aware (text is UTF-8).
//
// Public names:
//   EntityID(name)                 "n_" + lower-cased name, non-letters turned into "_" ("n_" when
//                                  nothing is left); the id of an entity node
//   NormalizeEntityID(name)        the same, "n_unknown" when nothing is left
//   NormalizeEntity(entity)        the endpoints' form of a client-given entity: drops a leading
//                                  "n_", keeps inner spaces, "n_unknown" when nothing is left
//   CleanEntityName(name)          the display name (at most 80 bytes, "unknown" when empty)
//   DetectNodeType(name)           "software", "person" or "concept"
//   InferRelation(a, b, content)   "uses", "configures" or "related_to"
//   ConflictPossible(a, b, fact)   whether a fact reads as a negation
//   ExtractEntitiesFromText(text)  capitalised words, in order, duplicates kept
//   ExtractPotentialEntities(text) Han runs and capitalised Latin runs, in order, without repeats
//   IsNoiseNodeName(name)          extraction debris that the noise cleanup removes

#include <string>
#include <string_view>
#include <vector>

namespace tamri::graph {

std::string EntityID(std::string_view name);
std::string NormalizeEntityID(std::string_view name);
std::string NormalizeEntity(std::string_view entity);
std::string CleanEntityName(std::string_view name);
std::string DetectNodeType(std::string_view name);
std::string InferRelation(std::string_view a, std::string_view b, std::string_view content);
bool ConflictPossible(std::string_view a, std::string_view b, std::string_view fact);
std::vector<std::string> ExtractEntitiesFromText(std::string_view text);
std::vector<std::string> ExtractPotentialEntities(std::string_view text);
bool IsNoiseNodeName(std::string_view name);

}  // namespace tamri::graph
