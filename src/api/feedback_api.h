#pragma once

#include <string>

#include "http/router.h"
#include "store/lancedb.h"

namespace tamri::retrieval {
class SearchCache;
}
namespace tamri::governance {
class NetworkEventBus;
}
namespace tamri::integrations {
class WSBus;
}
namespace tamri::selfopt {
class Dashboard;
class QualityDropMonitor;
class VPropagator;
class ServiceMetrics;
class CausalTracker;
}  // namespace tamri::selfopt

namespace tamri::api {

// The objects the feedback endpoints work with; only the store is required.
struct FeedbackDeps {
  store::LanceDB* store = nullptr;
  selfopt::Dashboard* dashboard = nullptr;
  selfopt::QualityDropMonitor* monitor = nullptr;
  selfopt::VPropagator* vprop = nullptr;
  selfopt::ServiceMetrics* metrics = nullptr;
  selfopt::CausalTracker* causal = nullptr;  // the cascade tracker
  integrations::WSBus* ws = nullptr;
  governance::NetworkEventBus* events = nullptr;
  retrieval::SearchCache* cache = nullptr;
};

// FeedbackAPI: useful / not useful, deprecation, correction (with its notices and the cascade to
// dependent memories) and the version history of a memory.
class FeedbackAPI {
 public:
  explicit FeedbackAPI(FeedbackDeps deps) : deps_(deps) {}

  void MarkUseful(const http::Request& r, http::Response& w) { Mark(r, w, true); }
  void MarkNotUseful(const http::Request& r, http::Response& w) { Mark(r, w, false); }
  void Deprecate(const http::Request& r, http::Response& w);
  // Correct replies and then sends the correction notices.
  void Correct(const http::Request& r, http::Response& w);
  void Versions(const http::Request& r, http::Response& w);

  // Broadcasts "memory.updated" for a correction to every WebSocket client.
  void FillVersionHistory(const std::string& memory_id, const std::string& old_content,
                          const std::string& new_content, const std::string& source);

  FeedbackDeps& deps() { return deps_; }

 private:
  void Mark(const http::Request& r, http::Response& w, bool useful);
  void InvalidateRecalls();

  FeedbackDeps deps_;
};

// Registers "/api/v1/feedback/useful", "/api/v1/feedback/not-useful",
// "/api/v1/feedback/deprecate", "/api/v1/feedback/correct" and the version history under
// "/api/v1/memory/" ("/api/v1/memory/{id}" or "/api/v1/memory/{id}/versions", GET only).
void RegisterFeedbackRoutes(http::Router& router, FeedbackAPI& api);

}  // namespace tamri::api
