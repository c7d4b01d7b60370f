#pragma once

#include <string>
#include <string_view>

#include "http/types.h"

namespace tamri::http {

// ContentTypeByExtension gives the media type of a file name by its extension, or "".
std::string ContentTypeByExtension(std::string_view name);

// ServeFile answers `req` with the file or directory `name` (content type by extension, Range,
// If-Modified-Since / If-None-Match, directory listings). A request path with a ".." segment is
// refused with 400. Directories are redirected to their slash form.
void ServeFile(const Request& req, Response& w, const std::string& name);

// FileServerHandler serves the files below `root`: the request path, with `strip_prefix` removed
// (a path without that prefix gets a plain-text 404), names a file under the root. No path
// reaches a file outside the root: ".." segments are cleaned away and a resolved path that
// leaves the root (through a link) is not found.
Handler FileServerHandler(std::string root, std::string strip_prefix);

}  // namespace tamri::http
