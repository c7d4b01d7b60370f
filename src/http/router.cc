#include "http/router.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "http/url.h"

namespace tamri::http {
namespace {

struct Segment {
  bool param = false;
  std::string text;  // literal text, or the parameter name
};

struct Pattern {
  std::string text;    // as registered
  std::string method;  // "" = any method
  std::vector<Segment> segs;
  bool subtree = false;  // the pattern ends in '/' and matches everything below it
  bool has_params = false;
  Handler handler;
};

// Request path "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

using Segments = std::vector<std::string>;

// The segments of a request: the path as sent is split at its slashes and each segment decoded
// on its own, so an escaped slash stays inside its segment ("/a/x%2Fy" is {"a", "x/y"}). A
// request built without its raw path is split on the decoded path.
Segments RequestSegments(const Request& req) {
  const std::string& raw = req.raw_path.empty() ? req.path : req.raw_path;
  Segments out;
  for (std::string_view seg : SplitPath(raw)) {
    auto decoded = req.raw_path.empty() ? std::nullopt : PercentDecode(seg);
    out.push_back(decoded ? std::move(*decoded) : std::string(seg));
  }
  return out;
}

// True when a decoded segment holds a slash: the request can then match no literal path.
bool HasEscapedSlash(const Segments& segs) {
  return std::any_of(segs.begin(), segs.end(),
                     [](const std::string& s) { return s.find('/') != std::string::npos; });
}

bool MethodMatches(const Pattern& p, const std::string& method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

bool PathMatches(const Pattern& p, const Segments& segs,
                 std::map<std::string, std::string>* params) {
  if (p.subtree) {
    // "/a/" has segs {"a"} and matches {"a", ...} with at least one more (possibly empty) part.
    if (segs.size() < p.segs.size() + 1) return false;
  } else if (segs.size() != p.segs.size()) {
    return false;
  }
  for (size_t i = 0; i < p.segs.size(); ++i) {
    const Segment& s = p.segs[i];
    if (s.param) {
      if (segs[i].empty()) return false;
    } else if (segs[i] != s.text) {
      return false;
    }
  }
  if (params) {
    for (size_t i = 0; i < p.segs.size(); ++i) {
      if (p.segs[i].param) (*params)[p.segs[i].text] = segs[i];
    }
  }
  return true;
}

// True when `a` should win over `b` for a request both match.
bool MoreSpecific(const Pattern& a, const Pattern& b) {
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.subtree && a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segs[i].param != b.segs[i].param) return !a.segs[i].param;
  }
  return !a.method.empty() && b.method.empty();
}

void Redirect(const Request& req, Response& w, const std::string& location) {
  w.status = 301;
  w.SetHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    std::string esc;
    for (char c : location) {
      switch (c) {
        case '&': esc += "&amp;"; break;
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc.push_back(c);
      }
    }
    w.body = "<a href=\"" + esc + "\">Moved Permanently</a>.\n\n";
  }
}

std::string WithQuery(std::string path, const std::string& raw_query) {
  if (!raw_query.empty()) path += "?" + raw_query;
  return path;
}

}  // namespace

struct Router::Impl {
  std::vector<Pattern> patterns;
  // Literal exact paths (no parameters, no subtree) -> indexes into `patterns`. Such a pattern is
  // the most specific match possible, so a hit here needs no scan.
  std::unordered_map<std::string, std::vector<size_t>> literal;

  // The best pattern for a request with these segments; `path` is their decoded join, looked up
  // among the literal paths unless a segment holds an escaped slash.
  const Pattern* Best(const std::string& method, const std::string& path, const Segments& segs,
                      std::map<std::string, std::string>* params, bool* path_only) const {
    if (auto it = literal.find(path); it != literal.end() && !HasEscapedSlash(segs)) {
      const Pattern* best = nullptr;
      for (size_t i : it->second) {
        const Pattern& p = patterns[i];
        if (MethodMatches(p, method) && (!best || MoreSpecific(p, *best))) best = &p;
      }
      if (best) return best;
    }
    const Pattern* best = nullptr;
    for (const Pattern& p : patterns) {
      if (!PathMatches(p, segs, nullptr)) continue;
      if (!MethodMatches(p, method)) {
        if (path_only) *path_only = true;
        continue;
      }
      if (!best || MoreSpecific(p, *best)) best = &p;
    }
    if (best && params) PathMatches(*best, segs, params);
    return best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(const std::string& pattern, Handler handler) {
  Pattern p;
  p.text = pattern;
  std::string path = pattern;
  if (size_t sp = pattern.find(' '); sp != std::string::npos) {
    p.method = pattern.substr(0, sp);
    path = pattern.substr(pattern.find_first_not_of(' ', sp));
  }
  if (path.empty() || path[0] != '/') throw std::invalid_argument("router: bad pattern " + pattern);
  p.subtree = path.back() == '/';
  std::string_view body(path);
  body.remove_prefix(1);
  if (p.subtree) body.remove_suffix(body.empty() ? 0 : 1);
  if (!body.empty()) {
    std::string rooted(1, '/');  // not "/" + ...: a false -Wrestrict report from g++ 12 at -O2
    rooted.append(body);
    for (auto seg : SplitPath(rooted)) {
      Segment s;
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        s.param = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
        p.has_params = true;
      } else {
        s.text = std::string(seg);
      }
      p.segs.push_back(std::move(s));
    }
  }
  for (const Pattern& q : impl_->patterns) {
    if (q.method == p.method && q.subtree == p.subtree && q.segs.size() == p.segs.size()) {
      bool same = true;
      for (size_t i = 0; i < q.segs.size() && same; ++i) {
        same = q.segs[i].param == p.segs[i].param &&
               (q.segs[i].param || q.segs[i].text == p.segs[i].text);
      }
      if (same) throw std::invalid_argument("router: pattern registered twice: " + pattern);
    }
  }
  p.handler = std::move(handler);
  impl_->patterns.push_back(std::move(p));
  const Pattern& added = impl_->patterns.back();
  if (!added.subtree && !added.has_params) {
    impl_->literal[path].push_back(impl_->patterns.size() - 1);
  }
}

// What Serve does with a request: a redirect to `redirect`, or the pattern that serves it, or
// neither (then `path_only` tells a 405 from a 404).
struct Router::Resolution {
  std::string redirect;
  const Pattern* pattern = nullptr;
  bool path_only = false;
  Segments segs;
  std::map<std::string, std::string> params;
};

Router::Resolution Router::Resolve(const Request& req) const {
  Resolution out;
  if (req.method != "CONNECT") {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      out.redirect = WithQuery(EscapePath(clean), req.raw_query);
      return out;
    }
  }
  out.segs = RequestSegments(req);
  const Segments& segs = out.segs;
  const Pattern* best = impl_->Best(req.method, req.path, segs, &out.params, &out.path_only);

  // A subtree root asked for without its slash: redirect when the slash form names the root of
  // a registered subtree and the path itself has no exact match.
  const bool ends_in_slash = segs.back().empty();
  bool exact = best && (!best->subtree || (ends_in_slash && segs.size() == best->segs.size() + 1));
  if (!exact && !ends_in_slash) {
    std::string slash = req.path + '/';
    Segments slash_segs = segs;
    slash_segs.emplace_back();
    const Pattern* b2 = impl_->Best(req.method, slash, slash_segs, nullptr, nullptr);
    if (b2 && b2->subtree && slash_segs.size() == b2->segs.size() + 1) {
      out.redirect = WithQuery(EscapePath(slash), req.raw_query);
      return out;
    }
  }
  out.pattern = best;
  return out;
}

void Router::Serve(Request& req, Response& w) const {
  Resolution r = Resolve(req);
  if (!r.redirect.empty()) {
    Redirect(req, w, r.redirect);
    return;
  }
  if (!r.pattern) {
    if (r.path_only) {
      std::vector<std::string> allow;
      for (const Pattern& p : impl_->patterns) {
        if (!p.method.empty() && PathMatches(p, r.segs, nullptr)) {
          allow.push_back(p.method);
          if (p.method == "GET") allow.push_back("HEAD");
        }
      }
      std::sort(allow.begin(), allow.end());
      allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
      std::string a;
      for (const auto& m : allow) a += (a.empty() ? "" : ", ") + m;
      w.SetHeader("Allow", a);
      RespondText(w, 405, "Method Not Allowed");
      return;
    }
    RespondText(w, 404, "404 page not found");
    return;
  }
  req.path_params = std::move(r.params);
  r.pattern->handler(req, w);
}

std::string Router::Route(const Request& req) const {
  Resolution r = Resolve(req);
  return r.redirect.empty() && r.pattern ? r.pattern->text : "";
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Pattern& p : impl_->patterns) out.push_back(p.text);
  return out;
}

}  // namespace tamri::http
