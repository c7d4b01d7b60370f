// Raw bytes of one client connection through the request path, in process: Beast's request parser
// (with the server's limits), the request view the server builds from each message, the CORS and
// API-key layers, the router and the knowledge-graph handlers over a small in-memory graph. The
// bytes may hold several pipelined requests; each complete one is answered. Every answer must
// carry the CORS headers and a valid status, and a JSON answer must be one JSON value and a
// newline.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/graph_api.h"
#include "common/clock.h"
#include "common/log.h"
#include "fuzz/check.h"
#include "graph/graph_cache.h"
#include "graph/graph_mem.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/url.h"

namespace {

namespace bhttp = boost::beast::http;
using tamri::http::Request;
using tamri::http::Response;

constexpr char kKey[] = "fuzz-key";
constexpr uint32_t kHeaderLimit = 16 << 10;
constexpr uint64_t kBodyLimit = 1 << 20;

// One service: a graph with a few nodes and edges, its routes, and the access-control layers.
// Built fresh for every input so that no input depends on the ones before it.
struct Service {
  explicit Service(const tamri::Clock& clock)
      : graph(std::make_unique<tamri::graph::InMemoryGraph>(), clock),
        api(tamri::api::GraphAPIDeps{&graph, tamri::graph::GraphCacheRef(&graph), nullptr, &clock}),
        limiter(clock) {
    graph.AddNode("n_docker", "Docker", "software", "default");
    graph.AddNode("n_redis", "Redis", "concept", "default");
    graph.AddEdge("e1", "n_docker", "n_redis", "uses", "default", 0.5);
    graph.AddEdge("e2", "n_docker", "ep_1", "DERIVED_FROM", "default", 0.9);
    tamri::api::RegisterGraphRoutes(router, api);
    // As in the service: the request handed down is the caller's own mutable object, so the
    // router may fill in its path parameters.
    tamri::http::Handler routed = [this](const Request& r, Response& w) {
      router.Serve(const_cast<Request&>(r), w);
    };
    root = tamri::http::Cors(tamri::http::Auth(std::move(routed), kKey, limiter, clock), "*");
  }

  tamri::graph::CachedGraphStore graph;
  tamri::api::GraphAPI api;
  tamri::http::Router router;
  tamri::http::RateLimiter limiter;
  tamri::http::Handler root;
};

// The request view of a parsed message, built the way a server connection builds it: the target
// split into path and query (an absolute-form target loses its scheme and host), the path
// percent-decoded, the first value of a repeated header. False for a target answered 400.
bool ToRequest(const bhttp::request<bhttp::string_body>& msg, Request& req) {
  req.method = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  auto decoded = tamri::http::PercentDecode(req.raw_path);
  if (!decoded || req.raw_path.empty() || (req.raw_path[0] != '/' && req.raw_path != "*")) {
    return false;
  }
  req.path = std::move(*decoded);
  for (const auto& f : msg)
    req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  req.body = msg.body();
  req.remote_addr = "127.0.0.1:40000";
  return true;
}

void CheckAnswer(const Response& w) {
  FUZZ_CHECK(w.status >= 100 && w.status <= 599);
  FUZZ_CHECK(w.GetHeader("Access-Control-Allow-Origin") == "*");
  if (w.GetHeader("Content-Type") == "application/json" && w.status != 401 && w.status != 429) {
    FUZZ_CHECK(!w.body.empty() && w.body.back() == '\n');
    FUZZ_CHECK(tamri::Json::accept(w.body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tamri::SetLogSinkForTest([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  // Time moves on an hour between inputs, so every rate-limit bucket starts full.
  static tamri::ManualClock clock;
  clock.Advance(std::chrono::hours(1));
  Service service(clock);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(used);
      if (ec == bhttp::error::need_more && used > 0 && !in.empty()) {
        ec = {};
        continue;
      }
      if (ec == bhttp::error::need_more) parser.put_eof(ec);
      break;
    }
    if (ec || !parser.is_done()) return 0;  // the server answers 400, 413 or 431 and closes

    Request req;
    if (!ToRequest(parser.get(), req)) return 0;
    Response w;
    service.root(req, w);
    CheckAnswer(w);
    if (!parser.get().keep_alive()) return 0;
  }
  return 0;
}
