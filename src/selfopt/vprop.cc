/*
 * Credits memories with the outcomes of decisions and mirrors the state to Redis. RecordDecision
 * stores the decision, splits its value among its memories, may raise its parent, trims both maps
 * and then writes the touched fields. Time is not applied to stored values: GetMemVValue fades
 * them on reading, from last_used. mu_ guards the maps, refs_ and client_, while persist_mu_
 * orders the Redis writes of RecordDecision. EnableRedisPersistence merges the stored hashes into
 * the maps and applies the same bounds.
 */
#include "selfopt/vprop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/crypto.h"
#include "common/json_time.h"
#include "common/time.h"
#include "redis/keys.h"
#include "selfopt/dashboard.h"

namespace tamri::selfopt {
namespace {

double OutcomeValue(const std::string& outcome) {
  if (outcome == "success") return 1;
  if (outcome == "partial") return 0.5;
  return 0;
}

constexpr const char* kUsedPrefix = "used_:";

// The Redis fields of memories let go: the value and the time of the latest use.
std::vector<std::string> MemoryFields(const std::vector<std::string>& ids) {
  std::vector<std::string> fields;
  fields.reserve(2 * ids.size());
  for (const auto& id : ids) {
    fields.push_back(id);
    fields.push_back(kUsedPrefix + id);
  }
  return fields;
}

}  // namespace

OJson ToJSON(const VDecision& d) {
  OJson j = OJson::object();
  j["id"] = d.id;
  j["memory_ids"] = d.memory_ids;
  j["action"] = d.action;
  j["outcome"] = d.outcome;
  j["v_value"] = d.v_value;
  j["parent_id"] = d.parent_id;
  j["timestamp"] = FormatRFC3339Nano(d.timestamp);
  return j;
}

// Reads what ToJSON writes, so the keys of both must agree. One bad field fails the whole
// decision, which the Redis load then skips.
Result<VDecision> VDecisionFromJSON(const Json& j) {
  if (!j.is_object()) return Status::Error("decision: not an object");
  VDecision d;
  JsonDecoder dec(j);
  dec.Get("id", d.id)
      .Get("memory_ids", d.memory_ids)
      .Get("action", d.action)
      .Get("outcome", d.outcome)
      .Get("v_value", d.v_value)
      .Get("parent_id", d.parent_id);
  if (!dec.ok()) return dec.status().Wrap("decision");
  if (Status s = GetTimeField(j, "timestamp", d.timestamp); !s.ok()) return s.Wrap("decision");
  return d;
}

// A shortened key has at most 48 + 1 + 32 = 81 bytes, below kMaxIDBytes, so passing it in again
// returns it unchanged and a returned id can serve as a parent_id. The digest covers the whole id,
// so long ids with equal beginnings stay apart.
std::string VPropagator::DecisionKey(const std::string& id) {
  if (id.size() <= kMaxIDBytes) return id;
  size_t cut = 48;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;  // whole chars
  return id.substr(0, cut) + "#" + Sha256Hex(id).substr(0, 32);
}

// The caller holds mu_ exclusively and deletes the returned ids from Redis. With the default
// bounds, the 20001st decision cuts the map to 18000 or fewer; the spare tenth keeps the sort from
// running on every new decision.
std::vector<std::string> VPropagator::TrimDecisionsLocked() {
  std::vector<std::string> gone;
  if (decisions_.size() <= max_decisions_ && refs_ <= max_refs_) return gone;
  const size_t keep = max_decisions_ - max_decisions_ / 10;
  const size_t keep_refs = max_refs_ - max_refs_ / 10;
  std::vector<std::pair<TimePoint, const std::string*>> by_age;
  by_age.reserve(decisions_.size());
  for (const auto& [id, d] : decisions_) by_age.emplace_back(d.timestamp, &id);
  std::sort(by_age.begin(), by_age.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t held = decisions_.size();
  for (const auto& [ts, id] : by_age) {
    if (held <= keep && refs_ <= keep_refs) break;
    // Copied, because by_age points at the map's own keys and the erase below destroys them.
    gone.push_back(*id);
    refs_ -= decisions_.at(*id).memory_ids.size();
    --held;
  }
  // A memory's latest use is kept in mems_, so letting its decisions go does not stop the fading.
  for (const auto& id : gone) decisions_.erase(id);
  return gone;
}

std::vector<std::string> VPropagator::TrimMemoriesLocked() {
  std::vector<std::string> gone;
  if (mems_.size() <= max_memories_) return gone;
  const size_t keep = max_memories_ - max_memories_ / 10;
  std::vector<std::pair<TimePoint, const std::string*>> by_age;
  by_age.reserve(mems_.size());
  for (const auto& [id, m] : mems_) by_age.emplace_back(m.last_used, &id);
  const auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(by_age.size() - keep);
  // Only which memories are oldest matters, not their order, so a partition is enough: at 100001
  // memories the first 10001 go and 90000 stay.
  std::nth_element(by_age.begin(), cut, by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  gone.reserve(by_age.size() - keep);
  for (auto it = by_age.begin(); it != cut; ++it) gone.push_back(*it->second);
  for (const auto& id : gone) mems_.erase(id);
  return gone;
}

VDecision VPropagator::RecordDecision(const std::string& id,
                                      const std::vector<std::string>& memory_ids,
                                      const std::string& action, const std::string& outcome,
                                      const std::string& parent_id) {
  const std::string key = DecisionKey(id);
  const std::string parent_key = parent_id.empty() ? "" : DecisionKey(parent_id);
  std::unique_lock lock(mu_);
  const TimePoint now = clock_.Now();
  VDecision d{key, memory_ids, action, outcome, OutcomeValue(outcome), parent_key, now};
  // A repeated id replaces its decision, so the old memory ids leave the count first; otherwise
  // refs_ would drift upwards and trim too early.
  if (auto old = decisions_.find(key); old != decisions_.end()) {
    refs_ -= old->second.memory_ids.size();
  }
  decisions_[key] = d;
  refs_ += memory_ids.size();

  // Only what this decision touched is written back.
  std::vector<std::pair<std::string, std::string>> decision_fields;
  std::vector<std::pair<std::string, std::string>> value_fields;
  if (!memory_ids.empty()) {
    // A success over 4 memories gives each 0.25. A failure adds 0 but still moves last_used, so
    // fading starts anew.
    const double share = d.v_value / static_cast<double>(memory_ids.size());
    const std::string used = FormatRFC3339Nano(now);
    for (const auto& m : memory_ids) {
      MemValue& mv = mems_[m];
      mv.value += share;
      mv.last_used = std::max(mv.last_used, now);
    }
    // A second pass, so an id listed twice is written with its final sum.
    for (const auto& m : memory_ids) {
      value_fields.emplace_back(m, fmt::format("{:.4f}", mems_[m].value));
      value_fields.emplace_back(kUsedPrefix + m, used);
    }
  }
  decision_fields.emplace_back(key, EncodeJSON(ToJSON(d)));
  // Of the three outcome values only 1 passes. The parent alone is raised, not its own parent or
  // its memories: 0.5 becomes 0.6.
  if (!parent_key.empty() && d.v_value > 0.8) {
    auto p = decisions_.find(parent_key);
    if (p != decisions_.end()) {
      p->second.outcome = "success";
      p->second.v_value = std::min(1.0, p->second.v_value + 0.1);
      decision_fields.emplace_back(parent_key, EncodeJSON(ToJSON(p->second)));
      if (parent_key == key) d = p->second;
    }
  }
  const std::vector<std::string> gone = TrimDecisionsLocked();
  const std::vector<std::string> gone_mems = TrimMemoriesLocked();
  if (client_ == nullptr) return d;
  redis::RedisClient* client = client_;
  // Taken before mu_ is released: with a gap between the two, another call could write its newer
  // values first and these older ones would then overwrite them.
  std::lock_guard plock(persist_mu_);  // keeps write order; readers need not wait
  lock.unlock();
  if (client->HSetMany(redis::kVPropDecisionsKey, decision_fields).ok()) {
    client->Expire(redis::kVPropDecisionsKey, redis::kStateTTL);
  }
  // Deletes follow the write because a parent just written may be among the decisions let go; the
  // other order would leave it in Redis.
  if (!gone.empty()) (void)client->HDelMany(redis::kVPropDecisionsKey, gone);
  if (client->HSetMany(redis::kVPropValuesKey, value_fields).ok() && !value_fields.empty()) {
    client->Expire(redis::kVPropValuesKey, redis::kStateTTL);
  }
  if (!gone_mems.empty()) (void)client->HDelMany(redis::kVPropValuesKey, MemoryFields(gone_mems));
  return d;
}

double VPropagator::GetMemVValue(const std::string& memory_id) const {
  std::shared_lock lock(mu_);
  auto it = mems_.find(memory_id);
  if (it == mems_.end()) return 0;
  double v = it->second.value;
  // With the default rate a value of 1 unused for 30 days reads e^(-0.3), about 0.74. Without a
  // known last use the value is returned unfaded.
  if (v > 0 && it->second.last_used != kZeroTime) {
    const double days =
        std::chrono::duration<double, std::ratio<86400>>(clock_.Now() - it->second.last_used)
            .count();
    v *= std::exp(-decay_rate_ * days);
  }
  return Round2(v);
}

std::vector<VDecision> VPropagator::ListRecentDecisions(size_t n) const {
  std::shared_lock lock(mu_);
  std::vector<const VDecision*> all;
  all.reserve(decisions_.size());
  for (const auto& [id, d] : decisions_) all.push_back(&d);
  const size_t k = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(),
                    [](const VDecision* a, const VDecision* b) {
                      // Equal times fall back to the id, since the map's own order is unspecified.
                      if (a->timestamp != b->timestamp) return a->timestamp > b->timestamp;
                      return a->id < b->id;
                    });
  std::vector<VDecision> out;
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) out.push_back(*all[i]);
  return out;
}

size_t VPropagator::decision_count() const {
  std::shared_lock lock(mu_);
  return decisions_.size();
}

size_t VPropagator::memory_count() const {
  std::shared_lock lock(mu_);
  return mems_.size();
}

void VPropagator::EnableRedisPersistence(redis::RedisClient* client) {
  if (client == nullptr) return;
  {
    // client_ is a plain pointer, so the client must outlive its use here. The lock ends with this
    // block, so both HGetAll calls run without it.
    std::unique_lock lock(mu_);
    client_ = client;
  }
  auto decisions = client->HGetAll(redis::kVPropDecisionsKey);
  auto values = client->HGetAll(redis::kVPropValuesKey);
  std::unique_lock lock(mu_);
  // Values come before decisions: the decision loop only refreshes memories already in mems_ and
  // creates none.
  if (values.ok()) {
    for (const auto& [field, value] : *values) {
      if (field.rfind(kUsedPrefix, 0) == 0) {
        if (auto t = ParseRFC3339(value)) {
          MemValue& mv = mems_[field.substr(std::char_traits<char>::length(kUsedPrefix))];
          mv.last_used = std::max(mv.last_used, *t);
        }
        continue;
      }
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      // The whole text must be a number: "0.5x" is skipped and the rest still loads.
      if (value.empty() || end != value.c_str() + value.size()) continue;
      mems_[field].value = v;
    }
  }
  if (decisions.ok()) {
    for (const auto& [field, value] : *decisions) {
      Json j = Json::parse(value, nullptr, /*allow_exceptions=*/false);
      if (j.is_discarded()) continue;
      auto d = VDecisionFromJSON(j);
      if (!d.ok()) continue;
      // Values written before the latest use was stored fade from their held decisions.
      for (const auto& m : d->memory_ids) {
        if (auto mv = mems_.find(m); mv != mems_.end()) {
          mv->second.last_used = std::max(mv->second.last_used, d->timestamp);
        }
      }
      if (auto old = decisions_.find(field); old != decisions_.end()) {
        refs_ -= old->second.memory_ids.size();
      }
      // Counted before the move below takes the list away.
      refs_ += d->memory_ids.size();
      decisions_[field] = std::move(*d);
    }
  }
  // Redis may hold more than the bounds allow, for example after they were lowered.
  const std::vector<std::string> gone = TrimDecisionsLocked();
  const std::vector<std::string> gone_mems = TrimMemoriesLocked();
  lock.unlock();
  if (!gone.empty()) (void)client->HDelMany(redis::kVPropDecisionsKey, gone);
  if (!gone_mems.empty()) (void)client->HDelMany(redis::kVPropValuesKey, MemoryFields(gone_mems));
}

}  // namespace tamri::selfopt
