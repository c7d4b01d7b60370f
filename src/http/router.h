#pragma once

#include <string>
#include <vector>

#include "http/types.h"

namespace tamri::http {

// Router matches request paths against registered patterns:
//  - "/a/b" matches exactly that path; "/a/" matches every path below it (a subtree);
//  - "{name}" matches exactly one segment and is handed over in Request::path_params;
//  - "METHOD /a/b" only matches requests with that method;
//  - the most specific pattern wins: exact beats subtree, a longer subtree beats a shorter one,
//    a literal segment beats a parameter, a method-qualified pattern beats the same pattern
//    without a method; "/" catches everything else;
//  - a request for a subtree root without its slash ("/api/v1/memory") gets 301 to the slash
//    form; a path with "." or ".." segments or doubled slashes gets 301 to its cleaned form.
// Registration happens during assembly only; Serve is safe to call concurrently afterwards.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Handle(const std::string& pattern, Handler handler);
  void Serve(Request& req, Response& w) const;
  std::vector<std::string> Patterns() const;
  // The pattern that Serve hands the request to, as registered; "" when none (a redirect, 404
  // or 405).
  std::string Route(const Request& req) const;

 private:
  struct Impl;
  struct Resolution;
  Resolution Resolve(const Request& req) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace tamri::http
