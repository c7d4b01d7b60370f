#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "common/task_runner.h"
#include "distill/chat.h"
#include "distill/types.h"

namespace tamri::distill {

// Settings of the engine, fixed at assembly.
struct EngineConfig {
  std::string llm_endpoint;  // full chat-completions URL; empty: no model, raw facts only
  std::string llm_model = "deepseek/deepseek-v4-pro";
  std::string api_key;  // bearer key of the model; empty sends no Authorization header
  int batch_size = 10;
  std::chrono::nanoseconds batch_timeout = std::chrono::minutes(5);
  int flush_token_threshold = 2000;
  int daily_limit = 5000;
  std::chrono::milliseconds http_timeout{120000};
  // How often the idle-queue timer looks whether the batch timeout has passed.
  std::chrono::milliseconds timer_period{5000};
  // Told the duration of every extraction request to the model.
  http::CallObserver observe_chat;
};

// Called once per result that has at least one fact, in the flush task, with no engine lock held.
using CompletionHook = std::function<void(const DistillResult&, const DistillInput&)>;
// Queues a task on the self-optimisation pipeline: type and payload.
using PipelineEnqueueFn =
    std::function<void(const std::string& type, const std::map<std::string, std::string>&)>;
// The quality-drop monitor's check of a low-scored episode; returns the flagged record's status
// when it flags one.
using LowScoreCheckFn =
    std::function<std::optional<std::string>(const std::string& episode_id, double score)>;
// A gauge setter (metrics).
using GaugeFn = std::function<void(double)>;
// Records durably that an episode has been distilled (its result emitted).
using DistilledFn = std::function<void(const std::string& episode_id)>;

// Engine owns the distillation queue: it filters episodes through the hard rules, batches them,
// flushes batches in background tasks, enforces the daily quota of model calls, and hands every
// result with facts to the completion hook. One engine per App.
//
// A flush distils everything queued when it was asked for, in batches of at most batch_size
// episodes, so a stalled model holds only the batches in hand and the rest stays queued (and
// listed). The queue itself lives in memory; what makes it durable is the store's record of
// accepted episodes (marked queued by the commit, marked distilled through SetDistilledJournal
// and the completion hook), from which start-up re-queues them (EnqueueBacklog).
class Engine {
 public:
  // `runner` runs flushes and the idle-queue timer; it must outlive the engine's background
  // work (the App stops its runner before destroying components).
  Engine(EngineConfig config, const Clock& clock, TaskRunner& runner);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the idle-queue timer: a non-empty queue is flushed once the batch timeout has passed
  // since the last flush, even when no further episode arrives.
  void Start();

  // Collaborators, installed at assembly (replaceable; each call site takes a copy).
  void SetCompletionHook(CompletionHook hook);
  CompletionHook completion_hook() const;
  void SetPipelineEnqueue(PipelineEnqueueFn fn);
  void SetLowScoreCheck(LowScoreCheckFn fn);
  void SetGauges(GaugeFn model_calls_today, GaugeFn queue_depth);
  void SetDistilledJournal(DistilledFn fn);

  // Adds one episode (dropped silently when it fails the hard rules); starts a background flush
  // when the token estimate or the queue length reaches its threshold, or when more than the
  // batch timeout has passed since the last flush.
  void Enqueue(DistillInput input);
  // The commit handler's and force endpoint's entry: hard rules, Enqueue, then a "graph_update"
  // pipeline task {"episode_id", "namespace"}.
  void AutoDistillTrigger(const std::string& episode_id, const std::string& content,
                          const std::string& category, const std::string& ns,
                          const std::string& agent_id);

  // Episodes accepted before a restart: queued in order and flushed in the background at once.
  void EnqueueBacklog(std::vector<DistillInput> inputs);

  // Distils everything queued at the moment it runs, batch after batch, in the calling thread.
  void Flush();
  // Flushes in the background when the queue is not empty and the batch timeout has passed
  // since the last flush (the timer's tick).
  void FlushIfIdle();

  int QueueLen() const;
  // {"episode_id","content" (first 80 bytes + "..." when longer),"category"} per queued episode.
  std::vector<std::map<std::string, std::string>> QueueItems() const;
  Json GetStatus() const;
  Json GetQuota() const;
  // Starts a new quota day when more than 24 hours have passed since the current one began.
  void CheckDailyLimit();

  // Extraction of one episode (model call, fallbacks, scoring, fact index).
  DistillResult DistillOne(const DistillInput& input);
  // One model call with the extraction prompt; the decoded reply.
  Result<LLMResponse> CallLLM5D(const std::string& content);
  // Hands a result with facts to the completion hook and flags low scores.
  void EmitResult(const DistillInput& input, const DistillResult& result);

  // Shutdown: no batch is taken any more, and a running flush stops after the episode in hand,
  // leaving the rest queued. Then WaitFlushes waits until no flush runs, at most until
  // `deadline`; false when one still runs.
  void StopFlushes();
  bool WaitFlushes(std::chrono::steady_clock::time_point deadline);

  const EngineConfig& config() const { return config_; }

 private:
  struct Queued {
    DistillInput input;
    uint64_t seq = 0;    // arrival number
    int64_t tokens = 0;  // token estimate of the content
  };

  // Background flushes run at most kMaxBackgroundFlushes at a time; each takes batch after batch
  // while queued episodes are due, so a flush asked for while all are busy is done by them.
  static constexpr int kMaxBackgroundFlushes = 8;
  // Makes everything queued now due for flushing, and starts a background flush unless all are
  // busy (they take the due episodes when they finish their batches).
  void RequestFlushLocked();
  void RunBackgroundFlushes();
  void PushLocked(DistillInput input);
  // Takes up to batch_size due episodes off the queue; false when none is due (a background
  // flush then ends, in the same locked step).
  bool TakeBatch(std::deque<DistillInput>& batch, bool release_worker);
  void DistillBatch(std::deque<DistillInput> batch);
  void MarkDistilled(const DistillInput& input);

  // Lets the timer loop, which may outlive the engine on a longer-lived runner, stop calling it.
  struct TimerGuard {
    std::mutex mu;
    bool alive = true;  // guarded by mu
  };
  std::shared_ptr<TimerGuard> timer_guard_ = std::make_shared<TimerGuard>();

  const EngineConfig config_;
  const Clock& clock_;
  TaskRunner& runner_;
  ChatClient chat_;

  mutable std::mutex mu_;
  std::condition_variable flushes_done_;  // background_flushes_ fell to 0
  std::deque<Queued> queue_;              // guarded by mu_
  uint64_t last_seq_ = 0;                 // arrival number of the newest input, guarded by mu_
  uint64_t due_through_ = 0;    // inputs up to this arrival number are due, guarded by mu_
  int64_t pending_tokens_ = 0;  // guarded by mu_
  int background_flushes_ = 0;  // running or starting, guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  TimePoint last_distill_;      // guarded by mu_ (zero time until the first flush)
  int64_t daily_used_ = 0;      // guarded by mu_
  TimePoint daily_reset_;       // guarded by mu_ (zero time until the first flush)

  mutable std::mutex hooks_mu_;
  CompletionHook hook_;                 // guarded by hooks_mu_
  PipelineEnqueueFn pipeline_enqueue_;  // guarded by hooks_mu_
  LowScoreCheckFn low_score_check_;     // guarded by hooks_mu_
  GaugeFn gauge_calls_today_;           // guarded by hooks_mu_
  GaugeFn gauge_queue_depth_;           // guarded by hooks_mu_
  DistilledFn distilled_;               // guarded by hooks_mu_
};

// The raw-fact result: one fact (content cut to 100 code points, "..." when cut) when the content
// is longer than 20 bytes, else none; no entities, index or scores.
DistillResult RawFactResult(const std::string& content);

}  // namespace tamri::distill
