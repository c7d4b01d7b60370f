#include "store/lancedb.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/time.h"

namespace tamri::store {

namespace {

// An all-zero query with a limit no store reaches lists every memory.
constexpr int64_t kListAll = int64_t{1} << 30;

std::string Str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

TimePoint TimeField(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return kZeroTime;
  auto t = ParseRFC3339(it->get_ref<const std::string&>());
  return t ? *t : kZeroTime;
}

int64_t CountField(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // Clamped to int64's range as SQLite reads a real as an integer (the conversion of a real
    // outside it would be undefined); NaN counts 0.
    double d = it->get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
  }
  return 0;
}

std::string TextField(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ForgetRecord ForgetRecordFromJSON(const Json& record) {
  ForgetRecord r;
  r.id = TextField(record, "id");
  r.ns = TextField(record, "namespace");
  r.content = TextField(record, "content");
  r.tier = TextField(record, "tier");
  r.recall_count = CountField(record, "recall_count");
  r.last_recalled_at = TimeField(record, "last_recalled_at");
  r.created_at = TimeField(record, "created_at");
  return r;
}

Result<std::vector<ForgetRecord>> LanceDB::GetForgettingRecords() {
  auto maps = GetCandidatesForForgetting();
  if (!maps.ok()) return maps.status();
  std::vector<ForgetRecord> out;
  out.reserve(maps->size());
  for (const Json& m : *maps) out.push_back(ForgetRecordFromJSON(m));
  return out;
}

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
