/*
 * Answers health probes with a fixed identity object and serves files from two directories. The
 * handler at "/" falls back to that same identity when the web UI root has no index.html.
 */
#include "api/health_api.h"

#include "http/file_server.h"

namespace tamri::api {
namespace {

Json Identity() { return Json{{"service", "tamrid"}, {"status", "ok"}, {"version", "0.1.0"}}; }

}  // namespace

void HandleHealth(const http::Request& req, http::Response& w) {
  if (req.method != "GET") {
    http::RespondText(w, 405, R"({"error":"method not allowed"})");
    return;
  }
  http::RespondJSON(w, 200, Identity());
}

void RegisterHealthRoutes(http::Router& router) {
  router.Handle("/health", HandleHealth);
  router.Handle("/api/v1/health", HandleHealth);
}

void RegisterStaticRoutes(http::Router& router, const std::string& static_dir) {
  router.Handle("/static/", http::FileServerHandler(static_dir, "/static/"));
}

void RegisterWebUIRoute(http::Router& router, const std::string& web_ui_root) {
  // The root is copied into the closure, since the referenced string may be gone when a request
  // arrives.
  router.Handle("/", [root = web_ui_root](const http::Request& req, http::Response& w) {
    const std::string& p = req.path;
    // Paths with ".." are never looked up as files.
    if (p != "/" && p.find("..") == std::string::npos && http::ExistsUnderRoot(root, p)) {
      http::ServeFile(req, w, root, p);
      return;
    }
    // Paths holding ".." end here with the 404 too; "/" and an empty path that named no file go on
    // to the index page.
    if (p != "/" && !p.empty()) {
      http::RespondError(w, 404, "endpoint not found: " + p);
      return;
    }
    if (http::ExistsUnderRoot(root, "/index.html")) {
      http::ServeFile(req, w, root, "/index.html");
      return;
    }
    http::RespondJSON(w, 200, Identity());
  });
}

}  // namespace tamri::api
