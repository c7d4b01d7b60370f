#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/types.h"

namespace tamri::http {

// FileRegion is an open file and the byte range of it that a reply sends. The server reads it
// from disk piece by piece as the client takes the bytes, so a large file never sits in memory
// whole, however slowly the client reads. Owns and closes the descriptor; reads are positioned
// (pread), so any thread may read a region.
class FileRegion {
 public:
  FileRegion(int fd, int64_t offset, int64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~FileRegion();
  FileRegion(const FileRegion&) = delete;
  FileRegion& operator=(const FileRegion&) = delete;

  int64_t length() const { return length_; }
  // Reads up to `n` bytes from position `pos` of the region (0 ≤ pos ≤ length) into `buf`:
  // the number read (0 when the file ended early), or -1 with errno set.
  ssize_t Read(int64_t pos, char* buf, size_t n) const;

 private:
  const int fd_;
  const int64_t offset_;
  const int64_t length_;
};

// ContentTypeByExtension gives the media type of a file name by its extension, or "".
std::string ContentTypeByExtension(std::string_view name);

// ExistsUnderRoot tells whether `path` names a file or directory that lies below `root` once
// every link is resolved. A path holding a NUL byte names nothing.
bool ExistsUnderRoot(const std::string& root, const std::string& path);

// ServeFile answers `req` with the file or directory `path` below `root` (content type by
// extension, Range, If-Modified-Since / If-None-Match). A directory is served by its index.html
// and is never listed. A request path with a ".." segment is refused with 400; a name that leaves
// the root through a link, holds a NUL byte or is too long for the system is not found.
void ServeFile(const Request& req, Response& w, const std::string& root, const std::string& path);

// FileServerHandler serves the files below `root`: the request path, with `strip_prefix` removed
// (a path without that prefix gets a plain-text 404), names a file under the root. No path
// reaches a file outside the root: ".." segments are cleaned away and a resolved path that
// leaves the root (through a link) is not found. Directories redirect to their slash form and
// are served by their index.html, never listed.
//
// Every file reply carries "X-Content-Type-Options: nosniff", and its body is a FileRegion the
// server streams from disk (Response::file), not a copy in memory.
Handler FileServerHandler(std::string root, std::string strip_prefix);

}  // namespace tamri::http
