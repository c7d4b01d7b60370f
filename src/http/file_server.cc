#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "http/url.h"

namespace tamri::http {
namespace {

namespace fs = std::filesystem;

std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHttpDate(const std::string& s) {
  std::tm tm{};
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                          "%a %b %e %H:%M:%S %Y"}) {
    tm = {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

bool ContainsDotDot(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

void LocalRedirect(const Request& req, Response& w, std::string to) {
  if (!req.raw_query.empty()) to += "?" + req.raw_query;
  w.status = 301;
  w.SetHeader("Location", to);
  w.body.clear();
}

void FileError(Response& w, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    RespondText(w, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    RespondText(w, 403, "403 Forbidden");
  } else {
    RespondText(w, 500, "500 Internal Server Error");
  }
}

bool ReadRange(const std::string& name, int64_t off, int64_t len, std::string& out) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(static_cast<size_t>(len));
  int64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(len - done), off + done);
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  out.resize(static_cast<size_t>(done));
  return done == len;
}

std::string HtmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&#34;"; break;
      case '\'': o += "&#39;"; break;
      default: o.push_back(c);
    }
  }
  return o;
}

// Sniffs text or binary from the first bytes when the extension says nothing.
std::string Sniff(std::string_view head) {
  std::string_view h = head.substr(0, 512);
  std::string_view trimmed = h;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' ||
                              trimmed.front() == '\r' || trimmed.front() == '\t')) {
    trimmed.remove_prefix(1);
  }
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  std::string l = lower(trimmed.substr(0, 14));
  if (l.starts_with("<!doctype html") || l.starts_with("<html")) return "text/html; charset=utf-8";
  if (h.starts_with("\x89PNG")) return "image/png";
  if (h.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (h.starts_with("GIF8")) return "image/gif";
  if (h.starts_with("%PDF-")) return "application/pdf";
  for (unsigned char c : h) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void DirList(Response& w, const std::string& dir) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code ec2;
    entries.emplace_back(e.path().filename().string(), e.is_directory(ec2));
  }
  if (ec) {
    RespondText(w, 500, "Error reading directory");
    return;
  }
  std::sort(entries.begin(), entries.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, is_dir] : entries) {
    std::string n = is_dir ? name + "/" : name;
    std::string href = EscapePath(n);
    if (href.find(':') != std::string::npos && href.find(':') < href.find('/')) href = "./" + href;
    body += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.status = 200;
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.body = std::move(body);
}

struct ByteRange {
  int64_t start, length;
};

// Parses "bytes=a-b[,c-d]". nullopt: header malformed or unsatisfiable.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  if (!s.starts_with("bytes=")) return std::nullopt;
  s.remove_prefix(6);
  std::vector<ByteRange> out;
  bool any_overlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view ra = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!ra.empty() && ra.front() == ' ') ra.remove_prefix(1);
    while (!ra.empty() && ra.back() == ' ') ra.remove_suffix(1);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string a(ra.substr(0, dash)), b(ra.substr(dash + 1));
    auto num = [](const std::string& t, int64_t& v) {
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18)
        return false;
      v = std::strtoll(t.c_str(), nullptr, 10);
      return true;
    };
    ByteRange r{};
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return std::nullopt;
      if (n == 0) continue;
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      int64_t i;
      if (!num(a, i)) return std::nullopt;
      if (i >= size) continue;
      int64_t end = size - 1;
      if (!b.empty()) {
        int64_t e;
        if (!num(b, e) || e < i) return std::nullopt;
        end = std::min(e, size - 1);
      }
      r = {i, end - i + 1};
    }
    any_overlap = true;
    out.push_back(r);
  }
  if (!any_overlap) return std::vector<ByteRange>{};
  return out;
}

void ServeContent(const Request& req, Response& w, const std::string& name, const struct stat& st) {
  const int64_t size = st.st_size;
  const time_t mtime = st.st_mtime;
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime),
                static_cast<unsigned long long>(size));
  w.SetHeader("Last-Modified", HttpDate(mtime));
  w.SetHeader("ETag", etag);

  // Conditional requests.
  std::string inm = req.Header("If-None-Match");
  bool not_modified = false;
  if (!inm.empty()) {
    if (inm == "*") {
      not_modified = true;
    } else {
      for (std::string_view rest = inm; !rest.empty();) {
        size_t c = rest.find(',');
        std::string_view t = rest.substr(0, c);
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (t.starts_with("W/")) t.remove_prefix(2);
        if (t == etag) not_modified = true;
      }
    }
  } else if (std::string ims = req.Header("If-Modified-Since");
             !ims.empty() && (req.method == "GET" || req.method == "HEAD")) {
    if (auto t = ParseHttpDate(ims); t && mtime <= *t) not_modified = true;
  }
  if (not_modified && (req.method == "GET" || req.method == "HEAD")) {
    w.status = 304;
    w.DelHeader("Content-Type");
    w.body.clear();
    return;
  }

  std::string ctype = ContentTypeByExtension(name);
  if (ctype.empty()) {
    std::string head;
    ReadRange(name, 0, std::min<int64_t>(size, 512), head);
    ctype = Sniff(head);
  }
  w.SetHeader("Content-Type", ctype);
  w.SetHeader("Accept-Ranges", "bytes");

  int64_t off = 0, len = size;
  int status = 200;
  std::string range = req.Header("Range");
  if (!range.empty()) {
    std::string if_range = req.Header("If-Range");
    bool use = if_range.empty() || if_range == etag || if_range == HttpDate(mtime);
    if (use) {
      auto ranges = ParseRange(range, size);
      if (!ranges || ranges->empty()) {
        w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        w.DelHeader("Accept-Ranges");
        RespondText(w, 416, "invalid range: failed to overlap");
        return;
      }
      if (ranges->size() == 1) {
        off = (*ranges)[0].start;
        len = (*ranges)[0].length;
        status = 206;
        w.SetHeader("Content-Range", "bytes " + std::to_string(off) + "-" +
                                         std::to_string(off + len - 1) + "/" +
                                         std::to_string(size));
      }
      // Several ranges: the whole file is sent, which a client must accept.
    }
  }
  std::string body;
  if (!ReadRange(name, off, len, body)) {
    FileError(w, errno ? errno : EIO);
    return;
  }
  w.status = status;
  w.body = std::move(body);
}

// Serves `name` (a file or directory on disk) for `req`; `url_path` is the path the client sees
// (for directory and index redirects); `redirect` asks for canonical slash redirects.
void ServeName(const Request& req, Response& w, const std::string& name,
               const std::string& url_path, bool redirect) {
  const std::string kIndex = "/index.html";
  if (url_path.ends_with(kIndex)) {
    LocalRedirect(req, w, "./");
    return;
  }
  struct stat st{};
  if (::stat(name.c_str(), &st) != 0) {
    FileError(w, errno);
    return;
  }
  if (::access(name.c_str(), R_OK) != 0) {
    FileError(w, errno);
    return;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (redirect) {
    if (is_dir) {
      if (url_path.empty() || url_path.back() != '/') {
        LocalRedirect(req, w, BaseName(url_path) + "/");
        return;
      }
    } else if (!url_path.empty() && url_path.back() == '/') {
      LocalRedirect(req, w, "../" + BaseName(url_path));
      return;
    }
  }
  if (is_dir) {
    if (url_path.empty() || url_path.back() != '/') {
      LocalRedirect(req, w, BaseName(url_path) + "/");
      return;
    }
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += kIndex;
    struct stat ist{};
    if (::stat(index.c_str(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
      ServeContent(req, w, index, ist);
      return;
    }
    if (std::string ims = req.Header("If-Modified-Since"); !ims.empty()) {
      if (auto t = ParseHttpDate(ims); t && st.st_mtime <= *t) {
        w.status = 304;
        w.body.clear();
        return;
      }
    }
    w.SetHeader("Last-Modified", HttpDate(st.st_mtime));
    DirList(w, name);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    RespondText(w, 404, "404 page not found");
    return;
  }
  ServeContent(req, w, name, st);
}

// True when the resolved `name` lies inside the resolved `root`.
bool InsideRoot(const std::string& root, const std::string& name) {
  char rbuf[PATH_MAX], nbuf[PATH_MAX];
  if (!realpath(root.c_str(), rbuf)) return false;
  if (!realpath(name.c_str(), nbuf)) return true;  // missing: the open reports not found
  std::string r(rbuf), n(nbuf);
  if (r == "/") return true;
  return n == r || (n.size() > r.size() && n.compare(0, r.size(), r) == 0 && n[r.size()] == '/');
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".otf", "font/otf"},                   {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},            {".zip", "application/zip"},
      {".gz", "application/gzip"},            {".mp4", "video/mp4"},
      {".webm", "video/webm"},                {".mp3", "audio/mpeg"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

void ServeFile(const Request& req, Response& w, const std::string& name) {
  if (ContainsDotDot(req.path)) {
    RespondText(w, 400, "invalid URL path");
    return;
  }
  ServeName(req, w, name, req.path, false);
}

Handler FileServerHandler(std::string root, std::string strip_prefix) {
  return [root = std::move(root), prefix = std::move(strip_prefix)](const Request& req,
                                                                    Response& w) {
    if (!req.path.starts_with(prefix)) {
      RespondText(w, 404, "404 page not found");
      return;
    }
    std::string rel = req.path.substr(prefix.size());  // what the client sees below the prefix
    std::string clean = CleanPath(rel);
    std::string name = root;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    name += clean;
    if (!InsideRoot(root, name)) {
      RespondText(w, 404, "404 page not found");
      return;
    }
    ServeName(req, w, name, rel.starts_with('/') ? rel : "/" + rel, true);
  };
}

}  // namespace tamri::http
