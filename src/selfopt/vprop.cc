#include "selfopt/vprop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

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

void VPropagator::IndexLocked(const VDecision& d) {
  for (const auto& m : d.memory_ids) uses_[m].emplace(d.timestamp, d.id);
}

void VPropagator::UnindexLocked(const VDecision& d) {
  for (const auto& m : d.memory_ids) {
    auto it = uses_.find(m);
    if (it == uses_.end()) continue;
    it->second.erase({d.timestamp, d.id});
    if (it->second.empty()) uses_.erase(it);
  }
}

std::vector<std::string> VPropagator::TrimLocked() {
  std::vector<std::string> gone;
  if (decisions_.size() <= max_decisions_) return gone;
  const size_t keep = max_decisions_ - max_decisions_ / 10;
  std::vector<std::pair<TimePoint, const std::string*>> by_age;
  by_age.reserve(decisions_.size());
  for (const auto& [id, d] : decisions_) by_age.emplace_back(d.timestamp, &id);
  const auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(by_age.size() - keep);
  std::nth_element(by_age.begin(), cut, by_age.end());
  gone.reserve(by_age.size() - keep);
  for (auto it = by_age.begin(); it != cut; ++it) gone.push_back(*it->second);
  for (const auto& id : gone) {
    auto d = decisions_.find(id);
    for (const auto& m : d->second.memory_ids) {
      TimePoint& t = retired_uses_.try_emplace(m, d->second.timestamp).first->second;
      t = std::max(t, d->second.timestamp);
    }
    UnindexLocked(d->second);
    decisions_.erase(d);
  }
  return gone;
}

VDecision VPropagator::RecordDecision(const std::string& id,
                                      const std::vector<std::string>& memory_ids,
                                      const std::string& action, const std::string& outcome,
                                      const std::string& parent_id) {
  std::unique_lock lock(mu_);
  VDecision d{id, memory_ids, action, outcome, OutcomeValue(outcome), parent_id, clock_.Now()};
  if (auto old = decisions_.find(id); old != decisions_.end()) UnindexLocked(old->second);
  decisions_[id] = d;
  IndexLocked(d);

  // Only what this decision touched is written back.
  std::vector<std::pair<std::string, std::string>> decision_fields;
  std::vector<std::pair<std::string, std::string>> value_fields;
  if (!memory_ids.empty()) {
    const double share = d.v_value / static_cast<double>(memory_ids.size());
    for (const auto& m : memory_ids) mem_values_[m] += share;
    for (const auto& m : memory_ids) {
      value_fields.emplace_back(m, fmt::format("{:.4f}", mem_values_[m]));
    }
  }
  decision_fields.emplace_back(id, EncodeJSON(ToJSON(d)));
  if (!parent_id.empty() && d.v_value > 0.8) {
    auto p = decisions_.find(parent_id);
    if (p != decisions_.end()) {
      p->second.outcome = "success";
      p->second.v_value = std::min(1.0, p->second.v_value + 0.1);
      decision_fields.emplace_back(parent_id, EncodeJSON(ToJSON(p->second)));
      if (parent_id == id) d = p->second;
    }
  }
  const std::vector<std::string> gone = TrimLocked();
  if (client_ == nullptr) return d;
  redis::RedisClient* client = client_;
  std::lock_guard plock(persist_mu_);  // keeps write order; readers need not wait
  lock.unlock();
  if (client->HSetMany(redis::kVPropDecisionsKey, decision_fields).ok()) {
    client->Expire(redis::kVPropDecisionsKey, redis::kStateTTL);
  }
  if (!gone.empty()) (void)client->HDelMany(redis::kVPropDecisionsKey, gone);
  if (client->HSetMany(redis::kVPropValuesKey, value_fields).ok() && !value_fields.empty()) {
    client->Expire(redis::kVPropValuesKey, redis::kStateTTL);
  }
  return d;
}

double VPropagator::GetMemVValue(const std::string& memory_id) const {
  std::shared_lock lock(mu_);
  auto it = mem_values_.find(memory_id);
  double v = it == mem_values_.end() ? 0 : it->second;
  if (v > 0) {
    std::optional<TimePoint> latest;
    if (auto u = uses_.find(memory_id); u != uses_.end() && !u->second.empty()) {
      latest = u->second.rbegin()->first;
    }
    if (auto r = retired_uses_.find(memory_id); r != retired_uses_.end()) {
      latest = latest ? std::max(*latest, r->second) : r->second;
    }
    if (latest) {
      const double days =
          std::chrono::duration<double, std::ratio<86400>>(clock_.Now() - *latest).count();
      v *= std::exp(-decay_rate_ * days);
    }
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
                      if (a->timestamp != b->timestamp) return a->timestamp > b->timestamp;
                      return a->id < b->id;
                    });
  std::vector<VDecision> out;
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) out.push_back(*all[i]);
  return out;
}

void VPropagator::EnableRedisPersistence(redis::RedisClient* client) {
  if (client == nullptr) return;
  {
    std::unique_lock lock(mu_);
    client_ = client;
  }
  auto decisions = client->HGetAll(redis::kVPropDecisionsKey);
  auto values = client->HGetAll(redis::kVPropValuesKey);
  std::unique_lock lock(mu_);
  if (decisions.ok()) {
    for (const auto& [field, value] : *decisions) {
      Json j = Json::parse(value, nullptr, /*allow_exceptions=*/false);
      if (j.is_discarded()) continue;
      auto d = VDecisionFromJSON(j);
      if (!d.ok()) continue;
      if (auto old = decisions_.find(field); old != decisions_.end()) UnindexLocked(old->second);
      decisions_[field] = *d;
      IndexLocked(*d);
    }
  }
  if (values.ok()) {
    for (const auto& [field, value] : *values) {
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size()) continue;
      mem_values_[field] = v;
    }
  }
  const std::vector<std::string> gone = TrimLocked();
  lock.unlock();
  if (!gone.empty()) (void)client->HDelMany(redis::kVPropDecisionsKey, gone);
}

}  // namespace tamri::selfopt
