/*
 * Queues episodes, decides when they are due and runs them in batches through extraction, or
 * through the raw-fact form once the daily quota is used up. Enqueueing and the timer raise
 * due_through_; background workers, or Flush in its caller's thread, then take due episodes with
 * TakeBatch and hand them to DistillBatch, which emits each result before marking its episode. mu_
 * guards the queue and counters, hooks_mu_ the callbacks, which are copied out and called
 * unlocked. At shutdown StopFlushes comes before WaitFlushes, or workers keep draining due
 * episodes during the wait.
 */
#include "distill/engine.h"

#include <algorithm>

#include "common/log.h"
#include "common/time.h"
#include "common/utf8.h"
#include "distill/rules.h"

namespace tamri::distill {
namespace {

constexpr auto kQuotaDay = std::chrono::hours(24);

// True when more than `d` has passed since `since`; the zero time is infinitely long ago.
bool MoreThanSince(TimePoint now, TimePoint since, std::chrono::nanoseconds d) {
  if (IsZeroTime(since)) return true;
  // Strict: at exactly `d` the answer is still false, whereas FlushIfIdle accepts equality.
  return now - since > d;
}

// The extraction caller's settings with the engine's own client timeout.
ChatSettings ExtractionSettings(const EngineConfig& c) {
  ChatSettings s = ChatSettings::Extraction(c.llm_endpoint, c.api_key, c.llm_model);
  s.timeout = c.http_timeout;
  s.observe = c.observe_chat;
  return s;
}

// Half the code points of the content, rounded up.
int64_t TokenEstimate(const std::string& content) {
  // Adding one before halving rounds up: 5 code points give 3, 4 give 2, none give 0.
  return (static_cast<int64_t>(CodePointCount(content)) + 1) / 2;
}

}  // namespace

DistillResult RawFactResult(const std::string& content) {
  DistillResult r;
  // The test counts bytes, the cut code points: seven three-byte characters make 21 bytes and give
  // a fact, 20 ASCII letters give none.
  if (content.size() > 20) r.facts.push_back(CutWithEllipsis(content, 100));
  return r;
}

// chat_ is built from config_, not from the moved-from parameter, so config_ must stay declared
// before chat_ in the class.
Engine::Engine(EngineConfig config, const Clock& clock, TaskRunner& runner)
    : config_(std::move(config)),
      clock_(clock),
      runner_(runner),
      chat_(ExtractionSettings(config_)),
      last_distill_(kZeroTime),
      daily_reset_(kZeroTime) {}

// A timer tick holds the guard's mutex while it runs, so this waits for a tick in progress and
// turns later ones into no-ops. Background flushes are not covered: they use `this` directly and
// must have ended before.
Engine::~Engine() {
  std::lock_guard lock(timer_guard_->mu);
  timer_guard_->alive = false;
}

void Engine::Start() {
  // The lambda's own shared pointer keeps the guard valid after the engine is gone; `this` is
  // touched only while `alive` holds.
  runner_.Every("distill-timer", config_.timer_period, [this, guard = timer_guard_] {
    std::lock_guard lock(guard->mu);
    if (guard->alive) FlushIfIdle();
  });
}

void Engine::SetCompletionHook(CompletionHook hook) {
  std::lock_guard lock(hooks_mu_);
  hook_ = std::move(hook);
}

CompletionHook Engine::completion_hook() const {
  std::lock_guard lock(hooks_mu_);
  return hook_;
}

void Engine::SetPipelineEnqueue(PipelineEnqueueFn fn) {
  std::lock_guard lock(hooks_mu_);
  pipeline_enqueue_ = std::move(fn);
}

void Engine::SetLowScoreCheck(LowScoreCheckFn fn) {
  std::lock_guard lock(hooks_mu_);
  low_score_check_ = std::move(fn);
}

void Engine::SetGauges(GaugeFn model_calls_today, GaugeFn queue_depth) {
  std::lock_guard lock(hooks_mu_);
  gauge_calls_today_ = std::move(model_calls_today);
  gauge_queue_depth_ = std::move(queue_depth);
}

void Engine::SetDistilledJournal(DistilledFn fn) {
  std::lock_guard lock(hooks_mu_);
  distilled_ = std::move(fn);
}

void Engine::RequestFlushLocked() {
  // Raised before the early return: when all workers are busy nothing is spawned, but their next
  // TakeBatch sees the higher mark.
  due_through_ = last_seq_;
  if (stopping_ || background_flushes_ >= kMaxBackgroundFlushes) return;
  // Counted before the task starts, so WaitFlushes also waits for a flush that is spawned but not
  // yet running.
  ++background_flushes_;
  runner_.Spawn("distill-flush", [this] { RunBackgroundFlushes(); });
}

void Engine::RunBackgroundFlushes() {
  try {
    std::deque<DistillInput> batch;
    while (TakeBatch(batch, /*release_worker=*/true)) DistillBatch(std::move(batch));
  } catch (...) {
    // Only the exception path gives up the worker's place here. On the normal path TakeBatch has
    // already done so when it returned false, and a second decrement would corrupt the count.
    std::lock_guard lock(mu_);
    if (--background_flushes_ == 0) flushes_done_.notify_all();
    throw;  // logged by the runner
  }
}

void Engine::PushLocked(DistillInput input) {
  // Estimated before the input is moved away, and stored with the entry so that TakeBatch
  // subtracts the same amount; pending_tokens_ stays the sum over the queue.
  const int64_t tokens = TokenEstimate(input.content);
  pending_tokens_ += tokens;
  queue_.push_back(Queued{std::move(input), ++last_seq_, tokens});
}

void Engine::Enqueue(DistillInput input) {
  std::lock_guard lock(mu_);
  if (!HardRulesPass(input.content)) return;
  PushLocked(std::move(input));
  // Before the first flush last_distill_ is zero, so the very first episode asks for a flush at
  // once. Afterwards, with the default settings, it takes 2000 estimated tokens (about 4000 code
  // points), ten queued episodes or more than five minutes.
  if (pending_tokens_ >= config_.flush_token_threshold ||
      static_cast<int64_t>(queue_.size()) >= config_.batch_size ||
      MoreThanSince(clock_.Now(), last_distill_, config_.batch_timeout)) {
    RequestFlushLocked();
  }
}

void Engine::EnqueueBacklog(std::vector<DistillInput> inputs) {
  // One lock spans the whole list, so live arrivals cannot slip in between and one request covers
  // everything.
  std::lock_guard lock(mu_);
  for (auto& input : inputs) {
    if (HardRulesPass(input.content)) PushLocked(std::move(input));
  }
  if (!queue_.empty()) RequestFlushLocked();
}

void Engine::AutoDistillTrigger(const std::string& episode_id, const std::string& content,
                                const std::string& category, const std::string& ns,
                                const std::string& agent_id) {
  // Enqueue tests the rules again but reports nothing back; without this check a dropped episode
  // would still get a "graph_update" task.
  if (!HardRulesPass(content)) return;
  Enqueue(DistillInput{episode_id, content, category, ns, agent_id});
  PipelineEnqueueFn enqueue;
  {
    std::lock_guard lock(hooks_mu_);
    enqueue = pipeline_enqueue_;
  }
  if (enqueue) enqueue("graph_update", {{"episode_id", episode_id}, {"namespace", ns}});
}

void Engine::FlushIfIdle() {
  std::lock_guard lock(mu_);
  if (!queue_.empty() &&
      (IsZeroTime(last_distill_) || clock_.Now() - last_distill_ >= config_.batch_timeout)) {
    RequestFlushLocked();
  }
}

void Engine::CheckDailyLimit() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  if (MoreThanSince(now, daily_reset_, kQuotaDay)) {
    daily_used_ = 0;
    // The new day starts at the moment of the check, not at a fixed hour: if one began at 09:00
    // and the next check comes at 15:00 the following day, the next one runs from 15:00.
    daily_reset_ = now;
  }
}

// Shares the queue with the background workers, so it may return while one of them still works on
// a batch. It passes release_worker = false because the calling thread is not counted in
// background_flushes_; WaitFlushes therefore does not wait for it.
void Engine::Flush() {
  {
    std::lock_guard lock(mu_);
    due_through_ = last_seq_;
  }
  std::deque<DistillInput> batch;
  while (TakeBatch(batch, /*release_worker=*/false)) DistillBatch(std::move(batch));
}

void Engine::StopFlushes() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

bool Engine::WaitFlushes(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping and again at the deadline, so an idle engine returns
  // true at once.
  return flushes_done_.wait_until(lock, deadline, [this] { return background_flushes_ == 0; });
}

void Engine::MarkDistilled(const DistillInput& input) {
  DistilledFn fn;
  {
    std::lock_guard lock(hooks_mu_);
    fn = distilled_;
  }
  if (fn) fn(input.episode_id);
}

bool Engine::TakeBatch(std::deque<DistillInput>& batch, bool release_worker) {
  batch.clear();
  std::lock_guard lock(mu_);
  // With 23 due episodes and a batch size of 10, successive calls take 10, 10 and 3, then return
  // false. The lower bound of 1 keeps a zero or negative batch size from yielding empty batches
  // while episodes are due.
  while (!stopping_ && !queue_.empty() && queue_.front().seq <= due_through_ &&
         static_cast<int64_t>(batch.size()) < std::max(config_.batch_size, 1)) {
    pending_tokens_ -= queue_.front().tokens;
    batch.push_back(std::move(queue_.front().input));
    queue_.pop_front();
  }
  if (batch.empty()) {
    // Decided under the lock that also raises due_through_: no request is missed.
    if (release_worker && --background_flushes_ == 0) flushes_done_.notify_all();
    return false;
  }
  // Set when a batch is taken, not when it is finished, so the batch timeout runs from the start
  // of the work.
  last_distill_ = clock_.Now();
  return true;
}

void Engine::DistillBatch(std::deque<DistillInput> batch) {
  int64_t used = 0;
  {
    std::lock_guard lock(mu_);
    used = daily_used_;
  }
  Logf("[distill] flush START: batch={} items, dailyUsed={}/{}, endpoint={}, model={}",
       batch.size(), used, config_.daily_limit, config_.llm_endpoint, config_.llm_model);
  GaugeFn gauge;
  {
    std::lock_guard lock(hooks_mu_);
    gauge = gauge_calls_today_;
  }
  if (gauge) gauge(static_cast<double>(used));
  // Must precede the quota reading below, so that the first batch of a new day is measured against
  // a count of zero.
  CheckDailyLimit();

  bool within_quota = false;
  {
    std::lock_guard lock(mu_);
    used = daily_used_;
    // Decided once for the whole batch: ten episodes starting at 4995 of 5000 are all extracted
    // and leave the count at 5005.
    within_quota = daily_used_ < config_.daily_limit;
  }
  if (within_quota) {
    const size_t size = batch.size();
    while (!batch.empty()) {
      {
        // Stopping: the episodes not yet begun go back to the front of the queue, in order.
        std::lock_guard lock(mu_);
        if (stopping_) {
          // Walking backwards while pushing to the front keeps the order: of C, D first D goes in,
          // then C before it. Arrival number 0 lies below every real one, which start at 1, so
          // these entries count as due.
          for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            const int64_t tokens = TokenEstimate(it->content);
            pending_tokens_ += tokens;
            queue_.push_front(Queued{std::move(*it), 0, tokens});
          }
          Logf("[distill] flush STOPPED: {} of {} items left queued", batch.size(), size);
          return;
        }
      }
      const DistillInput input = std::move(batch.front());
      batch.pop_front();
      DistillResult result = DistillOne(input);
      Logf("[distill] distillOne done: episode={} facts={} entities={}", input.episode_id,
           result.facts.size(), result.entities.size());
      {
        std::lock_guard lock(mu_);
        ++daily_used_;
      }
      // Emitting comes first: if the process ends between the two calls, the episode stays
      // unmarked and can be queued again rather than lost.
      EmitResult(input, result);
      MarkDistilled(input);
    }
    Logf("[distill] flush DONE: processed {} items", size);
    return;
  }

  Logf("[distill] flush FALLBACK: daily limit reached ({}/{})", used, config_.daily_limit);
  // Identical queued inputs yield one result.
  std::map<DistillInput, DistillResult> results;
  // Results go out in the map's key order, not in order of arrival. This path leaves daily_used_
  // alone and does not look at stopping_, so it runs to its end.
  for (const auto& input : batch) results.emplace(input, RawFactResult(input.content));
  for (const auto& [input, result] : results) {
    EmitResult(input, result);
    MarkDistilled(input);
  }
}

int Engine::QueueLen() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

std::vector<std::map<std::string, std::string>> Engine::QueueItems() const {
  std::lock_guard lock(mu_);
  std::vector<std::map<std::string, std::string>> out;
  out.reserve(queue_.size());
  for (const auto& q : queue_) {
    const DistillInput& in = q.input;
    std::string content = in.content;
    if (content.size() > 80) {
      // A cut at 80 bytes can split a character: with three-byte characters it leaves two bytes of
      // the 27th, hence the sanitizing before the dots.
      content = SanitizeUTF8(content.substr(0, 80)) + "...";
    }
    out.push_back({{"episode_id", in.episode_id}, {"content", content}, {"category", in.category}});
  }
  return out;
}

Json Engine::GetStatus() const {
  std::lock_guard lock(mu_);
  Json j;
  j["queue_len"] = static_cast<int64_t>(queue_.size());
  j["batch_size"] = config_.batch_size;
  j["last_distill"] = IsZeroTime(last_distill_) ? std::string("0001-01-01T00:00:00Z")
                                                : FormatRFC3339(last_distill_);
  j["daily_used"] = daily_used_;
  j["daily_limit"] = config_.daily_limit;
  j["daily_remaining"] = static_cast<int64_t>(config_.daily_limit) - daily_used_;
  return j;
}

Json Engine::GetQuota() const {
  int64_t used = 0, limit = config_.daily_limit;
  {
    std::lock_guard lock(mu_);
    used = daily_used_;
  }
  // A limit of 0 avoids the division and gives 0 percent, yet the status below is still
  // "exceeded", since 0 >= 0.
  double percent = limit == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(limit) * 100;
  Json j;
  // Clamped, unlike daily_remaining in GetStatus: 5005 used of 5000 gives 0 here and -5 there.
  j["remaining"] = std::max<int64_t>(limit - used, 0);
  j["used"] = used;
  j["limit"] = limit;
  j["percent"] = percent;
  j["near_limit"] = percent >= 80;
  // "exceeded" is tested first because a full quota also passes the 80 percent test; 4500 of 5000
  // is 90 percent and gives "near".
  j["status"] = used >= limit ? "exceeded" : (percent >= 80 ? "near" : "normal");
  return j;
}

}  // namespace tamri::distill
