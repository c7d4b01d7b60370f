#pragma once

#include "http/router.h"
#include "retrieval/search_cache.h"

namespace tamri::api {

// "/api/v1/admin/cache" (statistics), "/api/v1/cache/invalidate" (invalidation events posted by
// the event bus of this or another instance) and "/_internal/cache/invalidate" (from a peer).
void RegisterCacheRoutes(http::Router& router, retrieval::SearchCache& cache);

}  // namespace tamri::api
