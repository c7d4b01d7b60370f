/*
 * Checks how requests are matched to patterns, then the response writers, the query parser and the
 * path helpers. The fixture registers overlapping patterns, each with a handler that writes its
 * own pattern and parameters into the body, so the body names the pattern that won. Because "/" is
 * among them, a path that nothing else matches is served with 200; the 404 and 405 replies need
 * the separate router without a catch-all.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/url.h"
#include "tests/support/support.h"

namespace tamri::http {
namespace {

// A router with the shapes the service registers; each handler answers with its pattern.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catch-all "/" stands before two narrower patterns. That does no harm, since the router
    // compares matches by how specific they are instead of taking the first.
    for (const char* p :
         {"/health", "/api/v1/memory/", "/api/v1/ws/", "/api/v1/ws", "/api/v1/skills",
          "POST /api/v1/skills", "/api/v1/skills/stats", "/api/v1/skills/{name}",
          "/api/v1/skills/{name}/trial", "/api/v1/admin/triggers/", "/api/v1/admin/", "/static/",
          "/", "GET /only-get", "/api/v1/distilled/{id}"}) {
      std::string pat = p;
      // The pattern text is captured by value, because the handler outlives the loop variable.
      router_.Handle(pat, [pat](const Request& r, Response& w) {
        w.body = pat;
        for (const auto& [k, v] : r.path_params) w.body += " " + k + "=" + v;
      });
    }
  }
  Response Serve(const std::string& method, const std::string& path, const std::string& q = "") {
    return tamri::testing::ServeInProcess(router_, method, path, "", q);
  }
  Router router_;
};

TEST_F(RouterTest, RouteNamesThePatternThatServes) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"GET", "/health"},
               {"GET", "/api/v1/memory/abc/versions"},
               {"POST", "/api/v1/skills"},
               {"GET", "/api/v1/skills/x/trial"},
               {"GET", "/api/v1/distilled/7"},
               {"DELETE", "/only-get"},
               {"GET", "/api/v1/ws"},
               {"GET", "/api/v1/memory"},
               {"GET", "/a/../health"},
               {"GET", "/nowhere/at/all"}};
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    // None of these paths holds a percent escape, so the path as sent and the decoded path are the
    // same.
    r.path = r.raw_path = c.path;
    Response w = Serve(c.method, c.path);
    const std::string route = router_.Route(r);
    // Two rows end here with a 301: "/api/v1/memory" is sent to its slash form and "/a/../health"
    // to its cleaned form. DELETE on "/only-get" does not, since "/" serves it.
    if (w.status != 200) {  // a redirect or 405 names no pattern
      EXPECT_EQ(route, "") << c.method << " " << c.path;
      continue;
    }
    // A served request answers with its pattern, then its parameters.
    EXPECT_FALSE(route.empty()) << c.path;
    // The space after the route matters: without it, a wrong route of "/" would pass as a prefix
    // of a body such as "/health".
    EXPECT_TRUE(w.body == route || w.body.starts_with(route + " ")) << route << " | " << w.body;
  }
}

TEST_F(RouterTest, PicksTheMostSpecificPattern) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/health", "/health"},
      {"POST", "/health", "/health"},
      {"GET", "/api/v1/skills", "/api/v1/skills"},
      {"POST", "/api/v1/skills", "POST /api/v1/skills"},
      {"GET", "/api/v1/skills/stats", "/api/v1/skills/stats"},
      {"GET", "/api/v1/skills/foo", "/api/v1/skills/{name} name=foo"},
      {"GET", "/api/v1/skills/foo/trial", "/api/v1/skills/{name}/trial name=foo"},
      {"GET", "/api/v1/skills/foo/bar", "/"},
      {"GET", "/api/v1/memory/", "/api/v1/memory/"},
      {"GET", "/api/v1/memory/abc/def", "/api/v1/memory/"},
      {"GET", "/api/v1/ws", "/api/v1/ws"},
      {"GET", "/api/v1/ws/agent-1", "/api/v1/ws/"},
      {"GET", "/api/v1/admin/triggers/x/pause", "/api/v1/admin/triggers/"},
      {"GET", "/api/v1/admin/other", "/api/v1/admin/"},
      {"GET", "/static/a/b.css", "/static/"},
      {"GET", "/", "/"},
      {"GET", "/no/such/path", "/"},
      {"GET", "/health/", "/"},
      {"HEAD", "/only-get", "GET /only-get"},
      {"POST", "/only-get", "/"},  // the catch-all takes other methods
  };
  // "/api/v1/skills/foo/bar" has five segments and fails only on "trial", so "/" is left to serve
  // it. "/health/" ends in an empty second segment and so is not the one-segment "/health". Below
  // "/api/v1/admin/triggers/" both admin subtrees match, and the one with four segments beats the
  // one with three. HEAD is accepted by a GET pattern, while POST on "/only-get" fits that
  // pattern's path but not its method.
  for (const auto& c : cases) {
    Response w = Serve(c.method, c.path);
    EXPECT_EQ(w.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.path;
  }
}

// Segments are split on the path as sent and decoded one by one: an escaped slash belongs to its
// segment, and parameters arrive decoded.
TEST_F(RouterTest, MatchesTheEscapedPathAndDecodesParameters) {
  struct Case {
    const char* raw_path;
    const char* want;
  } cases[] = {
      {"/api/v1/distilled/mem%2F1", "/api/v1/distilled/{id} id=mem/1"},
      {"/api/v1/distilled/a%20b%3Fc", "/api/v1/distilled/{id} id=a b?c"},
      {"/api/v1/skills/x%2Fy/trial", "/api/v1/skills/{name}/trial name=x/y"},
      {"/api/v1/sk%69lls/stats", "/api/v1/skills/stats"},
      {"/api/v1/skills%2Fstats", "/"},
      {"/api/v1%2Fmemory/x", "/"},
      {"/health%2F", "/"},
  };
  // Escaping an ordinary letter changes nothing: %69 is "i", so "sk%69lls" still reaches the
  // literal stats pattern. Only an escaped slash changes how the path is split.
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.raw_path = c.raw_path;
    // Both forms are needed. "/api/v1/skills%2Fstats" decodes to the registered path
    // "/api/v1/skills/stats", but raw_path gives three segments, the last being "skills/stats".
    // The router then skips its literal lookup, and only "/" matches.
    req.path = PercentDecode(c.raw_path).value();
    Response w;
    router_.Serve(req, w);
    EXPECT_EQ(w.status, 200) << c.raw_path;
    EXPECT_EQ(w.body, c.want) << c.raw_path;
  }
}

TEST_F(RouterTest, RedirectsSubtreeRootsAndUncleanPaths) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"GET", "/api/v1/memory", "", "/api/v1/memory/"},
      {"POST", "/api/v1/memory", "a=1", "/api/v1/memory/?a=1"},
      {"GET", "/static", "", "/static/"},
      {"GET", "/api/v1/admin/triggers", "", "/api/v1/admin/triggers/"},
      {"GET", "//health", "", "/health"},
      {"GET", "/api/v1/./health", "", "/api/v1/health"},
      {"GET", "/api/v1/x/../health", "q=%20", "/api/v1/health?q=%20"},
      {"GET", "/static/../../etc/passwd", "", "/etc/passwd"},
      {"GET", "/a//b/", "", "/a/b/"},
      {"GET", "/a b/..", "", "/"},
  };
  // Cleaning comes before matching, so it redirects to unregistered paths such as "/etc/passwd" as
  // well. The slash is added only where it names a subtree root: "/api/v1/admin/triggers" already
  // falls under "/api/v1/admin/", but not exactly, so the redirect wins. The query is appended as
  // received, which keeps %20 escaped.
  for (const auto& c : cases) {
    Response w = Serve(c.method, c.path, c.query);
    EXPECT_EQ(w.status, 301) << c.path;
    EXPECT_EQ(w.GetHeader("Location"), c.location) << c.path;
  }
  Response w = Serve("GET", "/api/v1/memory");
  // The body with the link is written for GET and HEAD only; other methods get just the status and
  // Location.
  EXPECT_EQ(w.body, "<a href=\"/api/v1/memory/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/html; charset=utf-8");
}

TEST(RouterBare, NotFoundAndMethodNotAllowedWithoutCatchAll) {
  Router r;
  r.Handle("POST /x", [](const Request&, Response& w) { w.body = "x"; });
  Request req;
  req.method = "GET";
  // raw_path stays empty, so the router takes the segments from path as it stands.
  req.path = "/x";
  Response w;
  r.Serve(req, w);
  // The path fits a pattern and only the method does not, which is what separates 405 from 404.
  // Allow is collected from the patterns that match the path; a GET pattern would add HEAD to it.
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.GetHeader("Allow"), "POST");
  req.path = "/y";
  Response w2;
  r.Serve(req, w2);
  EXPECT_EQ(w2.status, 404);
  EXPECT_EQ(w2.body, "404 page not found\n");
  // The duplicate check compares method, subtree flag and segments and throws before the handler
  // is stored, so the null handler is never called.
  EXPECT_THROW(r.Handle("POST /x", nullptr), std::invalid_argument);
}

TEST(Responders, WriteTheExactBytes) {
  Response w;
  Json v = {{"z", "<a&b>"}, {"a", 1.0}};
  RespondJSON(w, 201, v);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.GetHeader("content-type"), "application/json");
  EXPECT_EQ(w.body, "{\"a\":1,\"z\":\"\\u003ca\\u0026b\\u003e\"}\n");

  Response e;
  RespondError(e, 400, "invalid body: x");
  EXPECT_EQ(e.body, "{\"error\":\"invalid body: x\"}\n");

  Response t;
  // Text that looks like JSON is still sent as text/plain, with a newline added.
  RespondText(t, 405, "{\"error\":\"method not allowed\"}");
  EXPECT_EQ(t.status, 405);
  EXPECT_EQ(t.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(t.body, "{\"error\":\"method not allowed\"}\n");
}

TEST(RequestQuery, DecodesLikeAFormParser) {
  Request r;
  // "+" becomes a space, and the first of two values for q wins. The pairs with the broken escape
  // %zz and with a semicolon are dropped whole, while "flag" without "=" still counts as present.
  r.raw_query = "q=gpu+driver%21&limit=5&q=second&bad=%zz&semi=a;b&flag&=empty";
  EXPECT_EQ(r.Query("q"), "gpu driver!");
  EXPECT_EQ(r.Query("limit"), "5");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_FALSE(r.HasQuery("bad"));
  EXPECT_FALSE(r.HasQuery("semi"));
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.QueryMap().size(), 4u);  // q, limit, flag, ""
  r.headers["X-Agent-ID"] = "hermes";
  // Header lookup ignores letter case.
  EXPECT_EQ(r.Header("x-agent-id"), "hermes");
}

TEST(Url, CleanAndDecode) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("a/b"), "/a/b");
  // ".." removes the segment before it, and the trailing slash survives; at the root, as in the
  // next check, there is nothing left to remove.
  EXPECT_EQ(CleanPath("/a/./b/../c/"), "/a/c/");
  EXPECT_EQ(CleanPath("/.."), "/");
  // Unlike the query parser, path decoding leaves "+" alone. A cut-off escape such as "%4" yields
  // no value instead of a partial string.
  EXPECT_EQ(PercentDecode("a%2fb%20c+d").value(), "a/b c+d");
  EXPECT_FALSE(PercentDecode("%4").has_value());
  // The slashes stay as separators, and a character outside ASCII is escaped byte by byte in
  // UTF-8.
  EXPECT_EQ(EscapePath("/a b/ü"), "/a%20b/%C3%BC");
}

}  // namespace
}  // namespace tamri::http
