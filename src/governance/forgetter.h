#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "graph/graph_store.h"
#include "store/lancedb.h"

namespace tamri::governance {

inline constexpr const char* kForgetReason = "auto_forget";
inline constexpr const char* kDefaultAgentType = "default";
inline constexpr double kDefaultDecayRate = 0.015;

// The daily decay rate of an agent type; a type not in the table decays at the default rate.
double AgentTypeDecay(std::string_view agent_type);

// What the forgetting policy knows about one memory.
struct ForgetInput {
  // Days since the memory was last in use: the later of its last recall and its creation.
  // Nothing when neither is known; such a memory is never forgotten.
  std::optional<double> idle_days;
  int64_t recall_count = 0;
  std::string tier;
  int64_t degree = 0;  // the highest graph degree of the entities it names (0: none)
};

// ShouldForget judges one memory at the given decay rate: core memories stay; retention falls
// linearly with the idle days (not below 0.1), each recall adds 0.05, a graph degree above 5 adds
// 0.03 per edge over 5; below 0.2 the memory goes.
bool ShouldForget(double decay_rate, const ForgetInput& in);

// ExtractTopEntityDegree is the highest graph degree among the entity candidates of a text
// (capitalised words that are no stop words, runs of Han characters, words mixing letters and
// digits), each looked up by its node id. 0 for an empty text or no graph.
int64_t ExtractTopEntityDegree(std::string_view content, graph::GraphStore* graph);

// Forgetter holds the agent type the service is tuned for and its decay rate; both are read and
// replaced together.
class Forgetter {
 public:
  explicit Forgetter(std::string agent_type = kDefaultAgentType);

  // Sets the type (also one not in the table) and the rate of that type.
  void SetType(std::string agent_type);
  std::pair<std::string, double> Type() const;
  double rate() const { return Type().second; }

 private:
  mutable std::shared_mutex mu_;
  std::string agent_type_;  // guarded by mu_
  double decay_rate_;       // guarded by mu_
};

struct ForgetReport {
  int64_t scanned = 0;
  int64_t forgotten = 0;
};

// ForgetPass applies the policy to the store's forgetting candidates and soft-deletes the ones
// it retires, then drops the cached recall answers of every namespace it touched. The admin
// endpoint and the maintenance scheduler share one pass, so they judge a record the same way, and
// only one pass runs at a time (a second caller waits for the first).
class ForgetPass {
 public:
  using Invalidate = std::function<void(const std::string& ns)>;
  ForgetPass(store::LanceDB& store, graph::GraphStore* graph, const Forgetter& forgetter,
             const Clock& clock, Invalidate invalidate = nullptr);

  // Fails only when the candidates cannot be listed ("list failed: ...").
  Result<ForgetReport> Run();

  // The policy's view of one candidate record of the store at `now`.
  static ForgetInput ReadCandidate(const store::ForgetRecord& record, TimePoint now);

 private:
  store::LanceDB& store_;
  graph::GraphStore* graph_;
  const Forgetter& forgetter_;
  const Clock& clock_;
  Invalidate invalidate_;
  std::mutex run_mu_;  // held for a whole pass
};

}  // namespace tamri::governance
