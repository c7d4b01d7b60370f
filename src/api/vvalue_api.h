#pragma once

#include "common/clock.h"
#include "http/router.h"
#include "selfopt/vprop.h"

namespace tamri::api {

// "/api/v1/vvalue/decisions", "/api/v1/vvalue/memory/<id>" and "/api/v1/trace/vprop".
void RegisterVValueRoutes(http::Router& router, selfopt::VPropagator& vprop, const Clock& clock);

}  // namespace tamri::api
