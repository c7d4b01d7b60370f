#pragma once

#include "common/json.h"
#include "http/router.h"

namespace tamri::api {

// The OpenAPI 3.1 document of the service's HTTP API. Each path item names the router pattern
// that serves it in "x-tamri-route" (a subtree pattern such as "/static/" is written as a path
// template, "/static/{file}").
OJson OpenAPIDocument();

// Registers "GET /api/v1/openapi.json".
void RegisterOpenAPIRoute(http::Router& router);

}  // namespace tamri::api
