/*
 * Adjusts a small set of parameters from measured rates and words suggestions from the same rates.
 * AutoTune runs its rules in order under one exclusive lock, each working on the values left by
 * the rules before it, and appends the resulting events to the history. TuningSuggestions is
 * independent of the tuner: it reads only the map it is given and changes nothing. Config and
 * History return copies taken under a shared lock.
 */
#include "selfopt/tuner.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/time.h"
#include "selfopt/dashboard.h"

namespace tamri::selfopt {
namespace {

// Gives nullopt for a missing rate, so rules and suggestions that need it are skipped instead of
// treating it as 0.
std::optional<double> Rate(const std::map<std::string, double>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

OJson TuningConfigJSON(const TuningConfig& c) {
  OJson j;
  j["diversity"] = c.diversity;
  j["decay_rate"] = c.decay_rate;
  j["gap_threshold"] = c.gap_threshold;
  j["distill_interval"] = c.distill_interval;
  j["consolidate_after"] = c.consolidate_after;
  return j;
}

OJson TuningEventJSON(const TuningEvent& e) {
  OJson j;
  j["parameter"] = e.parameter;
  j["old_value"] = e.old_value;
  j["new_value"] = e.new_value;
  j["reason"] = e.reason;
  j["timestamp"] = FormatRFC3339Nano(e.timestamp);
  return j;
}

std::vector<std::string> TuningSuggestions(const std::map<std::string, double>& m) {
  std::vector<std::string> out;
  auto below = [&](const char* k, double v) {
    auto r = Rate(m, k);
    return r && *r < v;
  };
  auto above = [&](const char* k, double v) {
    auto r = Rate(m, k);
    return r && *r > v;
  };
  // Needs both rates: a low hit rate alone, or with no loss reported, gives no suggestion.
  if (below("recall_hit_rate", 0.5) && above("avg_distill_loss", 0.3)) {
    out.push_back("蒸馏质量低导致召回率低 — 建议检查 Embedding 模型");
  }
  // The limit is higher than AutoTune's: 7 a day raises decay_rate there but suggests nothing
  // here.
  if (above("deprecated_per_day", 10))
    out.push_back("废弃率过高 — 正在流失大量记忆，检查冲突检测阈值");
  if (below("gap_closure_rate", 0.3)) out.push_back("缺口闭环率过低 — Agent 未回应缺口学习请求");
  if (below("auto_resolve_rate", 0.5)) out.push_back("自动裁决率低 — 规则覆盖不全，考虑扩展策略");
  return out;
}

std::vector<TuningEvent> Tuner::AutoTune(const std::map<std::string, double>& m) {
  const TimePoint now = clock_.Now();
  std::vector<TuningEvent> events;
  std::unique_lock lock(mu_);
  auto change = [&](const char* param, auto& field, auto value, const char* reason) {
    // A parameter already at its bound yields the same value, so it leaves no event. The test must
    // come before the assignment, and the event must be built while `field` still holds the old
    // value.
    if (value == field) return;
    events.push_back(
        TuningEvent{param, static_cast<double>(field), static_cast<double>(value), reason, now});
    field = value;
  };
  TuningConfig& c = config_;
  if (auto r = Rate(m, "recall_hit_rate"); r && *r < 0.5) {
    // Diversity moves in steps of hundredths, so repeated steps land on the bounds exactly.
    change("diversity", c.diversity, std::min(1.0, Round2(c.diversity + 0.1)),
           "recall_hit_rate < 0.5");
  }
  // Can follow the rule above in the same call: with a hit rate of 0.4 and usefulness of 0.95,
  // diversity goes 0.5 to 0.6 to 0.55 and two events are recorded.
  if (auto r = Rate(m, "recall_usefulness_rate"); r && *r > 0.9) {
    change("diversity", c.diversity, std::max(0.1, Round2(c.diversity - 0.05)),
           "recall_usefulness_rate > 0.9");
  }
  if (auto r = Rate(m, "deprecated_per_day"); r && *r > 5) {
    // Grows by a fifth each time up to 0.05: from 0.015 to 0.018, then 0.0216, reaching the cap on
    // the seventh step.
    change("decay_rate", c.decay_rate, std::min(0.05, c.decay_rate * 1.2),
           "deprecated_per_day > 5");
  }
  if (auto r = Rate(m, "gap_closure_rate"); r && *r < 0.5) {
    // From the default 3 a single step reaches the floor of 2; later calls change nothing.
    change("gap_threshold", c.gap_threshold, std::max<int64_t>(2, c.gap_threshold - 1),
           "gap_closure_rate < 0.5");
  }
  if (auto r = Rate(m, "avg_distill_loss"); r && *r > 0.3) {
    change("distill_interval", c.distill_interval, std::max<int64_t>(1, c.distill_interval - 1),
           "avg_distill_loss > 0.3");
  }
  // Appended under the same lock as the changes, so history order matches the order in which they
  // were applied.
  for (const auto& e : events) history_.push_back(e);
  while (history_.size() > kMaxHistory) history_.pop_front();
  return events;
}

TuningConfig Tuner::Config() const {
  std::shared_lock lock(mu_);
  return config_;
}

std::vector<TuningEvent> Tuner::History() const {
  std::shared_lock lock(mu_);
  return {history_.begin(), history_.end()};
}

}  // namespace tamri::selfopt
