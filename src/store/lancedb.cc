#include "store/lancedb.h"

#include <unordered_map>

namespace tamri::store {

namespace {

// An all-zero query with a limit no store reaches lists every memory.
constexpr int64_t kListAll = int64_t{1} << 30;

std::string Str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

Result<std::vector<CandidateRecord>> LanceDB::GetConsolidationCandidates() {
  auto eligible = GetCandidatesForForgetting();
  if (!eligible.ok()) return eligible.status();
  if (eligible->empty()) return std::vector<CandidateRecord>{};
  auto listed = Search("memories", std::vector<float>(kVectorDim, 0.0f), kListAll, "");
  if (!listed.ok()) return listed.status();
  std::unordered_map<std::string, const MemoryRecord*> by_id;
  for (const auto& m : *listed) by_id.emplace(m.id, &m);
  std::vector<CandidateRecord> out;
  out.reserve(eligible->size());
  for (const Json& row : *eligible) {
    CandidateRecord c;
    c.id = Str(row.value("id", Json()));
    if (auto it = by_id.find(c.id); it != by_id.end()) {
      const MemoryRecord& m = *it->second;
      c.ns = m.ns;
      c.content = m.content;
      c.category = m.category;
      c.created_at = m.created_at;
    } else {
      // Not in the listing (a store that lists from elsewhere): what the record itself carries.
      c.ns = Str(row.value("namespace", Json()));
      c.content = Str(row.value("content", Json()));
      c.category = Str(row.value("category", Json()));
    }
    if (!c.id.empty() && !c.content.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tamri::store
