/*
 * Runs typed tasks one at a time from a bounded first-in, first-out queue. Enqueue puts the same
 * shared task object into pending_ and retained_, so a status change made while running it is
 * visible through Find. ProcessQueue takes the oldest pending task, runs its handler without the
 * lock and lets Finish record the outcome. Register handlers before Start, since a task that comes
 * up without one fails at once.
 */
#include "selfopt/flow.h"

#include <mutex>

#include "common/ids.h"
#include "common/log.h"

namespace tamri::selfopt {

OJson ToJSON(const PipelineTask& t) {
  OJson j;
  j["id"] = t.id;
  j["type"] = t.type;
  j["payload"] = OJson(t.payload);
  j["created_at"] = FormatRFC3339Nano(t.created_at);
  j["status"] = t.status;
  return j;
}

Pipeline::Pipeline(TaskRunner& runner, const Clock& clock, std::chrono::milliseconds tick)
    : runner_(runner), clock_(clock), tick_(tick) {}

void Pipeline::Register(const std::string& task_type, PipelineHandler handler) {
  std::unique_lock lock(mu_);
  handlers_[task_type] = std::move(handler);
}

// The suffix is the base-36 form of the process's strictly increasing nanosecond counter, so no
// two tasks of one process share an id, however fast they are enqueued.
std::string Pipeline::NewTaskID(const std::string& task_type) const {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const TimePoint now = clock_.Now();
  auto n = static_cast<uint64_t>(NextUniqueNanos(clock_));
  std::string suffix;
  // Digits come out lowest first and are reversed below: 38 gives "2", then "1", and reads "12".
  // The do-while yields one digit even for 0.
  do {
    suffix.push_back(kAlphabet[n % 36]);
    n /= 36;
  } while (n > 0);
  return task_type + "-" + FormatLocal(now, "%H%M%S") + "-" +
         std::string(suffix.rbegin(), suffix.rend());
}

std::string Pipeline::Enqueue(const std::string& task_type, Json payload) {
  auto task = std::make_shared<PipelineTask>();
  task->id = NewTaskID(task_type);
  task->type = task_type;
  task->payload = std::move(payload);
  task->created_at = clock_.Now();
  task->status = "pending";
  // Copied now because task is moved into retained_ below.
  std::string id = task->id;
  std::unique_lock lock(mu_);
  pending_.push_back(task);
  retained_.push_back(std::move(task));
  ++total_;
  // The dropped task stays in retained_, so Find reports it as "failed". It never ran, so running_
  // is not touched.
  while (pending_.size() > kMaxPending) {
    pending_.front()->status = "failed";
    ++failed_;
    pending_.pop_front();
  }
  TrimLocked();
  return id;
}

void Pipeline::Start() {
  {
    std::unique_lock lock(mu_);
    // Flag and test share one lock, so of two concurrent calls only one schedules the loop.
    if (started_) return;
    started_ = true;
  }
  runner_.Every("pipeline", tick_, [this] { ProcessQueue(); });
  Logf("[pipeline] 自动化流程引擎启动");
}

Json Pipeline::Stats() const {
  std::shared_lock lock(mu_);
  return Json{{"total", total_},
              {"pending", static_cast<int64_t>(pending_.size())},
              {"running", running_},
              {"done", done_},
              {"failed", failed_}};
}

bool Pipeline::ProcessQueue() {
  std::shared_ptr<PipelineTask> task;
  PipelineHandler handler;
  PipelineTask copy;
  {
    std::unique_lock lock(mu_);
    if (pending_.empty()) return false;
    task = std::move(pending_.front());
    pending_.pop_front();
    task->status = "running";
    ++running_;
    auto it = handlers_.find(task->type);
    if (it != handlers_.end()) handler = it->second;
    // The handler gets a copy and runs after the lock is released. It may call Enqueue, as the
    // fan-out flows do, and that would deadlock on mu_ if it were still held.
    copy = *task;
  }
  if (!handler) {
    Finish(task, false);
    return true;
  }
  Status st;
  try {
    st = handler(copy);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure, so Finish still runs and running_ goes back down.
    st = Status::Error(std::string("exception: ") + e.what());
  }
  if (!st.ok()) Logf("[pipeline] {} failed: {}", copy.id, st.message());
  Finish(task, st.ok());
  return true;
}

void Pipeline::Finish(const std::shared_ptr<PipelineTask>& task, bool ok) {
  std::unique_lock lock(mu_);
  task->status = ok ? "done" : "failed";
  --running_;
  ++(ok ? done_ : failed_);
  TrimLocked();
}

// The caller holds mu_ exclusively. Trimming stops at the first unfinished task, so retained_ can
// exceed its limit for a while, but a pending or running task is never forgotten.
void Pipeline::TrimLocked() {
  while (retained_.size() > kRetainedTasks) {
    const auto& s = retained_.front()->status;
    if (s != "done" && s != "failed") break;
    retained_.pop_front();
  }
}

std::optional<PipelineTask> Pipeline::Find(const std::string& id) const {
  std::shared_lock lock(mu_);
  for (const auto& t : retained_) {
    if (t->id == id) return *t;
  }
  return std::nullopt;
}

void RegisterDefaultFlows(Pipeline& pipeline) {
  auto fan_out = [&pipeline](std::vector<std::string> next) {
    return [&pipeline, next = std::move(next)](const PipelineTask& t) {
      // Follow-ups join the tail of the queue, and the parent ends "done" once they are queued,
      // whatever becomes of them.
      for (const auto& type : next) pipeline.Enqueue(type, t.payload);
      return Status::OK();
    };
  };
  pipeline.Register("commit", fan_out({"graph_update", "conflict_scan", "passive_validate"}));
  pipeline.Register("recall", fan_out({"recall_feedback_prompt"}));
  pipeline.Register("gap_fill", fan_out({"gap_learn"}));
  pipeline.Register("correct", fan_out({"cascade_review"}));
}

}  // namespace tamri::selfopt
