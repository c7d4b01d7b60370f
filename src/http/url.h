#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamri::http {

// ParseQuery splits "a=1&b=x+y" into decoded pairs in their order. Pairs with a ';' or a bad
// percent escape are skipped; '+' is a space.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// PercentDecode decodes %XX escapes ('+' stays '+' unless `plus_is_space`); nullopt on a bad
// escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

// EscapePath percent-encodes a decoded path for a Location header (keeps '/', unreserved
// characters and the sub-delimiters that are legal in a path).
std::string EscapePath(std::string_view path);

// CleanPath returns the canonical form of a request path: rooted, no "." or ".." segments, no
// doubled slashes; a trailing slash is kept.
std::string CleanPath(std::string_view p);

}  // namespace tamri::http
