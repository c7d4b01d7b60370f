/*
 * Keeps the firing state of a fixed list of maintenance triggers and answers whether one may fire
 * now. It doesn't evaluate the condition texts: a caller asks TryFire, and reports the job's
 * outcome through RecordFail or RecordSuccess. Failures add up until a success or Resume clears
 * them, and enough of them switch the trigger off. Calls that change state take the lock
 * exclusively, while List copies the triggers under a shared one.
 */
#include "selfopt/trigger_manager.h"

#include <mutex>

#include "common/log.h"
#include "common/time.h"

namespace tamri::selfopt {

using std::chrono::hours;
using std::chrono::minutes;

OJson TriggerJSON(const Trigger& t) {
  OJson j;
  j["id"] = t.id;
  j["type"] = t.type;
  j["condition"] = t.condition;
  j["urgency"] = t.urgency;
  j["active"] = t.active;
  j["paused"] = t.paused;
  j["cooldown"] = t.cooldown;
  j["fail_count"] = t.fail_count;
  j["last_fired_at"] = FormatRFC3339Nano(t.last_fired_at);
  j["description"] = t.description;
  return j;
}

// Matches on the trigger's type, not its id or its cooldown text. A distill trigger that fired 10
// minutes ago is still refused, because 15 minutes apply. The result 0 for an unknown type means
// no waiting time between firings.
std::chrono::nanoseconds TriggerTypeCooldown(const std::string& type) {
  static const std::vector<std::pair<std::string, std::chrono::nanoseconds>> kTable{
      {"distill", minutes(15)}, {"merge", minutes(10)},      {"prune", hours(24)},
      {"decay", hours(6)},      {"backtrack", hours(24)},    {"conflict", minutes(1)},
      {"gap", minutes(30)},     {"consolidation", hours(48)}};
  for (const auto& [t, d] : kTable) {
    if (t == type) return d;
  }
  return std::chrono::nanoseconds{0};
}

TriggerManager::TriggerManager(const Clock& clock) : clock_(clock) {
  auto def = [](const char* id, const char* type, const char* cond, double urgency,
                const char* cooldown, const char* desc) {
    Trigger t;
    t.id = id;
    t.type = type;
    t.condition = cond;
    t.urgency = urgency;
    t.cooldown = cooldown;
    t.last_fired_at = kZeroTime;
    t.description = desc;
    return t;
  };
  triggers_ = {
      def("t_distill", "distill", "queue ≥ 10 OR 5min idle", 0.3, "60s",
          "队列 ≥ 10 或 5 分钟无蒸馏 → 批量蒸馏"),
      def("t_merge", "merge", "cosine_sim > 0.8", 0.2, "10m", "向量相似度 > 0.8 → 合并相似记忆"),
      def("t_prune", "prune", "last_prune > 24h ago", 0.2, "24h", "距上次图谱修剪 > 24h → 修剪"),
      def("t_decay", "decay", "every 6h", 0.15, "6h", "每 6 小时扫描衰减，降低久未召回记忆的权重"),
      def("t_backtrack", "backtrack", "distilled > 50", 0.25, "24h",
          "新增 > 50 蒸馏 → 蒸馏质量回溯"),
      def("t_conflict", "conflict", "write same entity", 0.5, "60s",
          "写入同 entity 矛盾信息 → 冲突检测"),
      def("t_gap", "gap", "3 consecutive misses", 0.7, "30m", "连续 3 次召回失败 → 缺口分类"),
      def("t_consolidation", "consolidation", "distilled > 50 OR last > 48h", 0.4, "48h",
          "> 50 蒸馏或距上次 > 48h → 深度整合"),
  };
}

// The caller must hold mu_ and use the pointer only while holding it. The pointer aims into
// triggers_, so adding or removing elements would invalidate it.
Trigger* TriggerManager::FindLocked(const std::string& id) {
  for (auto& t : triggers_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

bool TriggerManager::TryFire(const std::string& id) {
  const TimePoint now = clock_.Now();
  std::unique_lock lock(mu_);
  Trigger* t = FindLocked(id);
  if (t == nullptr || t->paused || !t->active) return false;
  if (t->fail_count >= kMaxFailures) {
    t->active = false;
    Logf("[trigger] {} 连续 3 次失败，自动停用", id);
    return false;
  }
  // A zero last firing skips the cooldown, so a new trigger may fire at once. `now` was read
  // before the lock, so another caller may have stored a later time; the difference is then
  // negative and the call is refused.
  if (!IsZeroTime(t->last_fired_at) && now - t->last_fired_at < TriggerTypeCooldown(t->type)) {
    return false;
  }
  // Check and stamp share one exclusive lock, so of two callers racing for the same trigger with a
  // cooldown, one gets true and the other finds it cooling down.
  t->last_fired_at = now;
  return true;
}

bool TriggerManager::Fire(const std::string& id) {
  const TimePoint now = clock_.Now();
  std::unique_lock lock(mu_);
  Trigger* t = FindLocked(id);
  if (t == nullptr) return false;
  // Ignores pause, deactivation and cooldown, yet restarts the cooldown: after a firing by hand,
  // TryFire refuses the trigger until its type's time has passed.
  t->last_fired_at = now;
  return true;
}

void TriggerManager::RecordFail(const std::string& id) {
  std::unique_lock lock(mu_);
  Trigger* t = FindLocked(id);
  if (t == nullptr) return;
  // Jobs already under way can still report after the limit, so the count may pass three; the
  // trigger just stays inactive.
  if (++t->fail_count >= kMaxFailures) {
    t->active = false;
    Logf("[trigger] {} 连续 {} 次失败 → 自动停用", id, t->fail_count);
  }
}

void TriggerManager::RecordSuccess(const std::string& id) {
  std::unique_lock lock(mu_);
  // Clears the count only. A trigger already deactivated stays so until Resume, even if a late job
  // succeeds.
  if (Trigger* t = FindLocked(id)) t->fail_count = 0;
}

bool TriggerManager::Pause(const std::string& id) {
  std::unique_lock lock(mu_);
  Trigger* t = FindLocked(id);
  if (t == nullptr) return false;
  // Both flags change together here and in Resume. The failure count is kept while paused and
  // cleared on Resume.
  t->active = false;
  t->paused = true;
  return true;
}

bool TriggerManager::Resume(const std::string& id) {
  std::unique_lock lock(mu_);
  Trigger* t = FindLocked(id);
  if (t == nullptr) return false;
  t->active = true;
  t->paused = false;
  t->fail_count = 0;
  return true;
}

std::vector<Trigger> TriggerManager::List() const {
  std::shared_lock lock(mu_);
  return triggers_;
}

}  // namespace tamri::selfopt
