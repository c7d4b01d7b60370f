#pragma once

#include <string>

#include "http/router.h"

namespace tamri::api {

// GET /health and GET /api/v1/health: {"service": "tamrid", "status": "ok", "version": "0.1.0"};
// other methods get a plain-text 405.
void HandleHealth(const http::Request& req, http::Response& w);
void RegisterHealthRoutes(http::Router& router);

// "/static/": files below `static_dir`.
void RegisterStaticRoutes(http::Router& router, const std::string& static_dir);

// "/": a file under `web_ui_root` named by the request path (never through a link that leaves
// the root, never a directory listing), index.html (or the service's identity) for "/", and
// {"error": "endpoint not found: <path>"} for everything else.
void RegisterWebUIRoute(http::Router& router, const std::string& web_ui_root);

}  // namespace tamri::api
