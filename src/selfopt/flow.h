#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "common/task_runner.h"
#include "common/time.h"

namespace tamri::selfopt {

// One unit of self-optimisation work.
struct PipelineTask {
  std::string id;    // "<type>-<HHMMSS>-<unique counter in base 36>"
  std::string type;  // selects the handler
  Json payload;      // passed through to the handler
  TimePoint created_at = kZeroTime;
  std::string status;  // "pending", "running", "done" or "failed"
};
OJson ToJSON(const PipelineTask& t);

// A flow: runs one task; an error marks the task "failed".
using PipelineHandler = std::function<Status(const PipelineTask&)>;

// Pipeline is the in-process work queue of self-optimisation tasks. Producers enqueue typed tasks
// from any thread; one background loop runs at most one task per tick (1 s) through the handler
// registered for its type, in enqueue order. Tasks without a handler end "failed". Nothing is
// retried or persisted.
class Pipeline {
 public:
  static constexpr std::chrono::milliseconds kTick{1000};
  // Finished tasks kept for inspection; older finished ones are forgotten (the counts in Stats
  // still include them).
  static constexpr size_t kRetainedTasks = 10000;
  // Pending tasks waiting for the one-a-second worker. Producers can outpace it for good (one
  // "graph_update" per commit), so past this many the oldest pending task ends "failed" unrun.
  static constexpr size_t kMaxPending = 10000;

  Pipeline(TaskRunner& runner, const Clock& clock, std::chrono::milliseconds tick = kTick);

  // Sets the handler of a type; a later registration replaces an earlier one.
  void Register(const std::string& task_type, PipelineHandler handler);
  // Appends a pending task and returns its id. Any type may be enqueued.
  std::string Enqueue(const std::string& task_type, Json payload);
  // Starts the worker loop once; later calls do nothing.
  void Start();
  // {"total", "pending", "running", "done", "failed"} counted since start-up.
  Json Stats() const;

  // Runs the first pending task, if any (one tick of the worker). Returns false when idle.
  bool ProcessQueue();
  // A copy of a retained task.
  std::optional<PipelineTask> Find(const std::string& id) const;

 private:
  std::string NewTaskID(const std::string& task_type) const;
  void Finish(const std::shared_ptr<PipelineTask>& task, bool ok);
  void TrimLocked();

  TaskRunner& runner_;
  const Clock& clock_;
  const std::chrono::milliseconds tick_;

  mutable std::shared_mutex mu_;
  std::map<std::string, PipelineHandler> handlers_;    // guarded by mu_
  std::deque<std::shared_ptr<PipelineTask>> pending_;  // FIFO of pending tasks, guarded by mu_
  std::deque<std::shared_ptr<PipelineTask>>
      retained_;  // every retained task in order, guarded by mu_
  int64_t total_ = 0, running_ = 0, done_ = 0, failed_ = 0;  // guarded by mu_
  bool started_ = false;                                     // guarded by mu_
};

// Registers the flows that fan one task out into follow-up tasks with the same payload:
// "commit" -> "graph_update", "conflict_scan", "passive_validate"; "recall" ->
// "recall_feedback_prompt"; "gap_fill" -> "gap_learn"; "correct" -> "cascade_review".
void RegisterDefaultFlows(Pipeline& pipeline);

}  // namespace tamri::selfopt
