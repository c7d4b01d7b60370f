#pragma once

#include "http/router.h"
#include "selfopt/flow.h"

namespace tamri::api {

// /api/v1/admin/pipeline (any method): the task pipeline's counts.
void RegisterPipelineRoutes(http::Router& router, selfopt::Pipeline& pipeline);

}  // namespace tamri::api
