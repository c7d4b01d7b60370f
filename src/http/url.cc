/*
 * Turns raw URL text into decoded or canonical strings and back, with no shared state. Query text
 * is split on its separators first and each piece is decoded afterwards, so an escaped separator
 * stays data. Path cleaning works on the text as given and decodes nothing: "%2e%2e" passes
 * through as an ordinary segment unless the caller decodes first.
 */
#include "http/url.h"

namespace tamri::http {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lexical clean of a rooted path: like the usual "clean" of slash paths.
std::string CleanRooted(std::string_view p) {
  // Views into `p`; they are copied into the result before returning, so `p` need only outlive
  // this call.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r.push_back('/');
    r.append(s);
  }
  if (r.empty()) r.push_back('/');
  return r;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Tested before decoding, so a literal ';' drops the pair while "%3B" is accepted.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 0x80 up shift to a table index of 8 to 15, not a negative one.
  // '%' is not kept, so an already escaped "%20" would become "%2520".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '$' ||
                c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Built by appending: g++ 12 at -O2 reports a false -Wrestrict overlap for "/" + std::string.
  std::string rooted;
  if (p[0] != '/') rooted.push_back('/');
  rooted.append(p);
  std::string np = CleanRooted(rooted);
  // CleanRooted drops the trailing slash: "/a/b/" comes back as "/a/b" and regains it here, while
  // the root must not become "//".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

}  // namespace tamri::http
