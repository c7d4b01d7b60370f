/*
 * Answers the admin route with pipeline.Stats(), read for each request through a reference that
 * must outlive the router.
 */
#include "api/pipeline_api.h"

namespace tamri::api {

void RegisterPipelineRoutes(http::Router& router, selfopt::Pipeline& pipeline) {
  router.Handle("/api/v1/admin/pipeline", [&pipeline](const http::Request&, http::Response& w) {
    http::RespondJSON(w, 200, pipeline.Stats());
  });
}

}  // namespace tamri::api
