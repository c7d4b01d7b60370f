/*
 * Turns a request path into a file reply, with the root check, the conditional and range rules and
 * the redirects in one place. Both ServeFile and FileServerHandler build a file name and pass it
 * to ServeName, which resolves links, decides on redirects and picks index.html for a directory.
 * The resolved path then goes through ServeRegular, which opens and checks it, to ServeContent,
 * which settles status and headers. The open descriptor travels along that path and ends up owned
 * by the FileRegion in the reply, or is closed on an early return. Names must pass ResolveUnder
 * before they are opened.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http/url.h"

namespace tamri::http {
namespace {

std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Tries the three date forms HTTP has used, the current one first. A form counts only when it
// consumes the whole string, so trailing text gives nullopt. The fields are read as UTC by timegm,
// whatever the local zone.
std::optional<time_t> ParseHttpDate(const std::string& s) {
  std::tm tm{};
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                          "%a %b %e %H:%M:%S %Y"}) {
    // A failed strptime may have filled some fields already, so each attempt starts from zero.
    tm = {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Only a whole segment equal to ".." counts: "/a/../b" is caught, while "/a..b" passes the quick
// test and then fails the segment comparison. A backslash separates segments too.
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

// Trailing slashes are dropped first, so "/a/b/" gives "b". A lone "/" is kept by the size check
// and then yields an empty name.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// The target is relative, so the client resolves it against the URL it asked for, including a
// prefix that was stripped here. The query is carried over: "sub/" with the query "v=1" becomes
// "sub/?v=1".
void LocalRedirect(const Request& req, Response& w, std::string to) {
  if (!req.raw_query.empty()) to += "?" + req.raw_query;
  w.status = 301;
  w.SetHeader("Location", to);
  w.body.clear();
}

// Errors that mean the name leads nowhere become 404 and refused access 403. The rest, such as
// running out of descriptors, is a 500.
void FileError(Response& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) {
    RespondText(w, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    RespondText(w, 403, "403 Forbidden");
  } else {
    RespondText(w, 500, "500 Internal Server Error");
  }
}

// Closes a descriptor at the end of its scope unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Taking the number leaves -1 in the source, whose destructor then closes nothing, so one object
  // at a time owns the descriptor.
  Fd(Fd&& other) : fd_(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
  // Fourteen characters are just enough for "<!doctype html". Leading blanks are skipped for this
  // HTML test only; the signatures below must stand at the very first byte.
  std::string l = lower(trimmed.substr(0, 14));
  if (l.starts_with("<!doctype html") || l.starts_with("<html")) return "text/html; charset=utf-8";
  if (h.starts_with("\x89PNG")) return "image/png";
  if (h.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (h.starts_with("GIF8")) return "image/gif";
  if (h.starts_with("%PDF-")) return "application/pdf";
  // Control bytes mark the data as binary, except tab, line breaks, form feed and escape. Bytes
  // from 0x80 up pass, so UTF-8 counts as text, and so does an empty head.
  for (unsigned char c : h) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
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
    // Accepts plain digits only, so no sign or blank gets through. The limit of 18 digits keeps
    // the value within int64_t, so strtoll cannot overflow.
    auto num = [](const std::string& t, int64_t& v) {
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18)
        return false;
      v = std::strtoll(t.c_str(), nullptr, 10);
      return true;
    };
    ByteRange r{};
    // Without a first number the second counts bytes from the end: "-5" of a 20-byte file gives
    // start 15, length 5. A count above the size is cut to the whole file.
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return std::nullopt;
      if (n == 0) continue;
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      int64_t i;
      if (!num(a, i)) return std::nullopt;
      // A start beyond the end drops this range alone, since another in the list may still overlap
      // the file.
      if (i >= size) continue;
      int64_t end = size - 1;
      if (!b.empty()) {
        int64_t e;
        // An end before the start makes the whole header malformed, but an end past the file is
        // clipped: "15-99" of 20 bytes gives start 15, length 5.
        if (!num(b, e) || e < i) return std::nullopt;
        end = std::min(e, size - 1);
      }
      r = {i, end - i + 1};
    }
    any_overlap = true;
    out.push_back(r);
  }
  // A well-formed header with no usable range yields an empty list instead of nullopt.
  // ServeContent answers 416 to both.
  if (!any_overlap) return std::vector<ByteRange>{};
  return out;
}

// Answers `req` with the open regular file `fd` (its name `name`, for the content type).
void ServeContent(const Request& req, Response& w, const std::string& name, Fd fd,
                  const struct stat& st) {
  const int64_t size = st.st_size;
  const time_t mtime = st.st_mtime;
  char etag[64];
  // The tag joins modification time in seconds and size, both in hex: time 255 and size 20 give
  // "ff-14" in quotes. The quotes belong to the value, as the comparisons below match against
  // them.
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime),
                static_cast<unsigned long long>(size));
  // Both validators are set before the conditional checks so that a 304 carries them too.
  w.SetHeader("Last-Modified", HttpDate(mtime));
  w.SetHeader("ETag", etag);

  // Conditional requests.
  std::string inm = req.Header("If-None-Match");
  bool not_modified = false;
  // If-None-Match takes precedence: when it is present, If-Modified-Since is not looked at, even
  // if no tag matches.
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
        // The weak marker is ignored, so W/"ff-14" matches "ff-14".
        if (t.starts_with("W/")) t.remove_prefix(2);
        if (t == etag) not_modified = true;
      }
    }
  } else if (std::string ims = req.Header("If-Modified-Since");
             !ims.empty() && (req.method == "GET" || req.method == "HEAD")) {
    // Both sides are whole seconds, so a client that sends back our Last-Modified gets an exact
    // match. A date that does not parse is ignored and the file is sent.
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
    char head[512];
    ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    ctype = Sniff(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.SetHeader("Content-Type", ctype);
  w.SetHeader("Accept-Ranges", "bytes");

  int64_t off = 0, len = size;
  int status = 200;
  std::string range = req.Header("Range");
  if (!range.empty()) {
    std::string if_range = req.Header("If-Range");
    // If-Range must equal the current tag or date exactly. Otherwise the range is ignored and the
    // whole file goes out with 200, so a client cannot join pieces of two versions.
    bool use = if_range.empty() || if_range == etag || if_range == HttpDate(mtime);
    if (use) {
      auto ranges = ParseRange(range, size);
      if (!ranges || ranges->empty()) {
        w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        w.DelHeader("Accept-Ranges");
        RespondText(w, 416, "invalid range: failed to overlap");
        return;
      }
      // Ranges that miss the file are gone by now, so "bytes=0-1,50-60" on 20 bytes counts as one
      // range and gets a 206.
      if (ranges->size() == 1) {
        off = (*ranges)[0].start;
        len = (*ranges)[0].length;
        status = 206;
        // The header's last position is inclusive, hence the minus one: start 10 and length 5 of
        // 20 bytes read "bytes 10-14/20".
        w.SetHeader("Content-Range", "bytes " + std::to_string(off) + "-" +
                                         std::to_string(off + len - 1) + "/" +
                                         std::to_string(size));
      }
      // Several ranges: the whole file is sent, which a client must accept.
    }
  }
  w.status = status;
  w.body.clear();
  // release() hands the descriptor to the region, which closes it when the last holder of the
  // shared pointer lets go.
  w.file = std::make_shared<FileRegion>(fd.release(), off, len);
}

// Resolves `name` to its real path in `real` when it lies below `root` once every link is
// resolved: 0, or the error number of the failure (ENOENT for a name that leaves the root or
// holds a NUL byte, which the C calls would silently cut short).
int ResolveUnder(const std::string& root, const std::string& name, std::string& real) {
  if (name.find('\0') != std::string::npos || root.find('\0') != std::string::npos) return ENOENT;
  char rbuf[PATH_MAX], nbuf[PATH_MAX];
  if (!realpath(root.c_str(), rbuf)) return errno;
  // realpath fails for a name that does not exist, so a missing file ends here with ENOENT.
  if (!realpath(name.c_str(), nbuf)) return errno;
  const std::string_view r(rbuf), n(nbuf);
  // The character after the root must be a slash, or "/srv/www2" would pass as lying below
  // "/srv/www". A root of "/" needs its own case because it already ends in that slash.
  const bool inside =
      r == "/" || n == r || (n.size() > r.size() && n.starts_with(r) && n[r.size()] == '/');
  if (!inside) return ENOENT;
  real = nbuf;
  return 0;
}

// Serves the regular file `real` (a resolved path). Anything else there is not found.
void ServeRegular(const Request& req, Response& w, const std::string& real) {
  // Non-blocking, so that a FIFO put in place of the file cannot hold the worker in open().
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return FileError(w, errno);
  struct stat st{};
  // Type, size and time are taken from the open descriptor, so they describe the very file that
  // will be read, even if the name now points elsewhere.
  if (::fstat(fd.get(), &st) != 0) return FileError(w, errno);
  if (!S_ISREG(st.st_mode)) return RespondText(w, 404, "404 page not found");
  ServeContent(req, w, real, std::move(fd), st);
}

// Serves `name` (a file or directory below `root`) for `req`; `url_path` is the path the client
// sees (for directory and index redirects); `redirect` asks for canonical slash redirects.
void ServeName(const Request& req, Response& w, const std::string& root, const std::string& name,
               const std::string& url_path, bool redirect) {
  // No client may guess a type the reply does not state (a file under a misleading name).
  w.SetHeader("X-Content-Type-Options", "nosniff");
  const std::string kIndex = "/index.html";
  // Gives a directory's index a single address: "/site/index.html" is sent to "/site/". This is
  // decided from the URL alone, before the disk is consulted.
  if (url_path.ends_with(kIndex)) return LocalRedirect(req, w, "./");
  std::string real;
  if (int err = ResolveUnder(root, name, real)) return FileError(w, err);
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return FileError(w, errno);
  const bool is_dir = S_ISDIR(st.st_mode);
  const bool slash = !url_path.empty() && url_path.back() == '/';
  // The slash matters because relative links in the index page resolve against it. For
  // "/static/sub" the target "sub/" leads to "/static/sub/".
  if (is_dir && !slash) return LocalRedirect(req, w, BaseName(url_path) + "/");
  // The opposite case: a file asked for as "/a.txt/" is sent to "../a.txt". ServeFile passes false
  // for `redirect` and skips this step.
  if (redirect && !is_dir && slash) return LocalRedirect(req, w, "../" + BaseName(url_path));
  if (!is_dir) return ServeRegular(req, w, real);
  // A directory is served by its index.html; its entries are never listed.
  std::string index;
  // The index is resolved again because it may itself be a link that leaves the root. A directory
  // without one ends as a 404 here.
  if (int err = ResolveUnder(root, real + kIndex, index)) return FileError(w, err);
  ServeRegular(req, w, index);
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory, so "a.d/readme" has no extension.
  // Otherwise the last dot decides, and "x.tar.gz" is looked up as ".gz".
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
    // The extension was lowercased above, so table entries must be lowercase and include the dot.
    if (ext == e) return t;
  }
  return "";
}

FileRegion::~FileRegion() { ::close(fd_); }

ssize_t FileRegion::Read(int64_t pos, char* buf, size_t n) const {
  const int64_t left = length_ - pos;
  if (left <= 0) return 0;
  // Cuts the request to what remains of the region: at position 3 of a 5-byte region, a 16-byte
  // buffer gets at most 2 bytes.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
  ssize_t got;
  do {
    got = ::pread(fd_, buf, n, offset_ + pos);
  } while (got < 0 && errno == EINTR);
  return got;
}

// `path` is appended as it is and needs its leading slash: "/srv/www" with "x" would name
// "/srv/wwwx". Any failure to resolve, including refused access, counts as absent.
bool ExistsUnderRoot(const std::string& root, const std::string& path) {
  std::string real;
  return ResolveUnder(root, root + path, real) == 0;
}

void ServeFile(const Request& req, Response& w, const std::string& root, const std::string& path) {
  // This looks at the request's path, not at `path`; the latter is held below the root by
  // ResolveUnder.
  if (ContainsDotDot(req.path)) {
    RespondText(w, 400, "invalid URL path");
    return;
  }
  ServeName(req, w, root, root + path, req.path, false);
}

Handler FileServerHandler(std::string root, std::string strip_prefix) {
  return [root = std::move(root), prefix = std::move(strip_prefix)](const Request& req,
                                                                    Response& w) {
    if (!req.path.starts_with(prefix)) {
      RespondText(w, 404, "404 page not found");
      return;
    }
    std::string rel = req.path.substr(prefix.size());  // what the client sees below the prefix
    std::string name = root;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // No separator is added, so this relies on CleanPath returning a path that starts with a
    // slash.
    name += CleanPath(rel);
    // The leading slash is restored for the checks in ServeName. With the prefix "/static/", a
    // request for exactly that leaves an empty `rel`, which becomes "/" and so counts as a
    // directory in its slash form.
    ServeName(req, w, root, name, rel.starts_with('/') ? rel : "/" + rel, true);
  };
}

}  // namespace tamri::http
