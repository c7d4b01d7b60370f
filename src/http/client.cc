/*
 * Performs blocking HTTP calls with libcurl. PostJSON and Get fill in a request and pass it to Do,
 * which times the call when an observer is set and leaves the transfer to Perform. During the
 * transfer libcurl calls WriteBody and WriteHeader, which write straight into the response being
 * built. Perform then turns the outcome into either that response or an error naming the method
 * and URL.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <mutex>

namespace tamri::http {
namespace {

struct BodySink {
  std::string* body;
  size_t limit;
  bool over = false;
};

// Keeps at most `limit` bytes; past it, returning short makes libcurl end the transfer.
size_t WriteBody(char* ptr, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t len = size * n;
  // The body never grows past the limit, so this subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 5 adds 2 bytes and stops the transfer, while a chunk of 2 fits exactly
  // and does not count as over.
  size_t room = sink->limit - sink->body->size();
  if (len > room) {
    sink->body->append(ptr, room);
    sink->over = true;
    return 0;
  }
  sink->body->append(ptr, len);
  return len;
}

size_t WriteHeader(char* ptr, size_t size, size_t n, void* userdata) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(userdata);
  std::string_view line(ptr, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or a 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped. The full length is still
  // returned, since any other count would make libcurl abort.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// One call, not observed.
Result<ClientResponse> Perform(const ClientRequest& req) {
  CURL* h = curl_easy_init();
  if (!h) return Status::Error(req.method + " " + req.url + ": cannot create a curl handle");
  ClientResponse resp;
  // The sink points into resp, as does the header callback's data, so resp must stay in place
  // until the transfer ends.
  BodySink sink{&resp.body, req.max_body_bytes};
  auto timeout = req.timeout.count() > 0 ? req.timeout : ClientRequest::kDefaultTimeout;
  auto connect_timeout =
      req.connect_timeout.count() > 0 ? req.connect_timeout : ClientRequest::kDefaultConnectTimeout;
  // Starts empty so that, after a failure, an empty buffer means libcurl wrote no detail and the
  // generic text for the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // Never send "Expect: 100-continue"; peers answer faster without the round trip.
  hdrs = curl_slist_append(hdrs, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which matters when several threads make calls.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Setting the post fields already selects POST; other methods, such as PUT or a GET with a
    // body, replace just the method name.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The header list is used during the transfer, so it is freed only afterwards.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  // Checked before rc, because stopping in WriteBody makes libcurl report a write error. For a
  // truncated reply that error is expected and is reset to success.
  if (sink.over) {
    if (!req.truncate_body) {
      return Status::Error(req.method + " " + req.url + ": reply body over " +
                           std::to_string(req.max_body_bytes) + " bytes");
    }
    resp.truncated = true;
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Status::Error(req.method + " " + req.url + ": " + msg);
  }
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace

HttpClient::HttpClient() {
  static std::once_flag once;
  // Global setup is per process, so however many clients are constructed, it runs once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::Do(const ClientRequest& req) const {
  if (!observer_) return Perform(req);
  const auto t0 = std::chrono::steady_clock::now();
  auto resp = Perform(req);
  // Runs on the calling thread before the result is returned, so a slow observer delays the
  // caller.
  observer_(std::chrono::steady_clock::now() - t0);
  return resp;
}

Result<ClientResponse> HttpClient::PostJSON(
    const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
    std::vector<std::pair<std::string, std::string>> headers) const {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.timeout = timeout;
  req.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : headers) req.headers.push_back(std::move(h));
  return Do(req);
}

Result<ClientResponse> HttpClient::Get(const std::string& url,
                                       std::chrono::milliseconds timeout) const {
  // The body stays empty, which leads Perform to the plain GET branch. Redirects are not followed,
  // and the default body limit of 64 << 20 = 67108864 bytes applies.
  ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = timeout;
  return Do(req);
}

}  // namespace tamri::http
