#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/task_runner.h"
#include "http/router.h"
#include "retrieval/recall_pipeline.h"
#include "store/lancedb.h"
#include "store/records.h"

namespace tamri::retrieval {
class Embedder;
class Reranker;
class SearchCache;
}  // namespace tamri::retrieval
namespace tamri::graph {
class GraphStore;
}
namespace tamri::governance {
class ConflictDetector;
class NetworkEventBus;
}  // namespace tamri::governance
namespace tamri::selfopt {
class Dashboard;
class VPropagator;
class ServiceMetrics;
class PassiveValidator;
class Pipeline;
}  // namespace tamri::selfopt
namespace tamri::distill {
class Engine;
}

namespace tamri::api {

// The objects the core memory API works with. The first six are required; the rest may be null
// (or empty) and are then skipped. Objects built later in assembly are filled in through
// CoreAPI::deps() before the service serves requests.
struct CoreDeps {
  store::LanceDB* store = nullptr;
  retrieval::Embedder* embedder = nullptr;
  retrieval::Reranker* reranker = nullptr;
  retrieval::RecallPipeline* pipeline = nullptr;
  governance::ConflictDetector* conflicts = nullptr;
  graph::GraphStore* graph = nullptr;  // the cached graph

  retrieval::SearchCache* cache = nullptr;
  selfopt::Dashboard* dashboard = nullptr;
  selfopt::VPropagator* vprop = nullptr;
  selfopt::ServiceMetrics* metrics = nullptr;
  selfopt::PassiveValidator* validator = nullptr;
  governance::NetworkEventBus* events = nullptr;
  distill::Engine* distill = nullptr;
  selfopt::Pipeline* flow = nullptr;  // the task pipeline ("graph_update" without distillation)

  TaskRunner* runner = nullptr;  // background work; null runs it inline
};

// The namespace of a commit without one: shared categories and shared keywords near the start of
// the content go to "shared"; otherwise the agent's main namespace.
std::string ClassifyNamespace(const std::string& category, const std::string& agent_id,
                              const std::string& content);
// The agent's own main namespace ("default-main" without an agent; agent families share one).
std::string AgentNamespace(const std::string& agent_id);
// Cosine similarity over the common length, accumulated in double precision; 0 for a zero vector.
double CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
// Rows of the graph's text search as recall results.
std::vector<store::RecallResult> ConvertFallbackResults(const std::vector<Json>& rows);

// CoreAPI: commit, batch commit, recall (all modes), recall-debug, bootstrap, statistics and the
// plain useful/not-useful counter.
class CoreAPI {
 public:
  explicit CoreAPI(CoreDeps deps);

  void Commit(const http::Request& r, http::Response& w);
  void BatchCommit(const http::Request& r, http::Response& w);
  void Recall(const http::Request& r, http::Response& w);
  void RecallDebug(const http::Request& r, http::Response& w);
  void Bootstrap(const http::Request& r, http::Response& w);
  void Stats(const http::Request& r, http::Response& w);
  void Feedback(const http::Request& r, http::Response& w);

  CoreDeps& deps() { return deps_; }

 private:
  struct CommitRequest {
    std::string agent_id, ns, content, category;
  };
  void CommitWith(CommitRequest req, http::Response& w);
  void PublishCommitEvents(const CommitRequest& sent);
  void MergeMemory(const std::string& id, const std::string& content, const std::string& ns);
  void Background(const char* name, std::function<void()> fn);
  void InvalidateRecalls(const std::string& ns);

  CoreDeps deps_;
  // The graph's trust scores are recomputed from its counts after recalls; a burst of recalls
  // needs only one recomputation after the last of them.
  CoalescedTask trust_update_;
};

// Registers "/api/v1/commit", "/api/v1/recall", "/api/v1/recall/debug", "/api/v1/feedback",
// "/api/v1/bootstrap", "/api/v1/stats" and "/api/v1/batch-commit".
void RegisterCoreRoutes(http::Router& router, CoreAPI& api);

// The graph cache as the recall pipeline's graph expander.
class GraphExpanderAdapter : public retrieval::GraphExpander {
 public:
  explicit GraphExpanderAdapter(graph::GraphStore* graph) : graph_(graph) {}
  std::vector<store::RecallResult> ExpandFromResults(
      const std::vector<store::RecallResult>& results, const std::string& ns,
      int max_hops) override;

 private:
  graph::GraphStore* graph_;
};

}  // namespace tamri::api
