#pragma once

#include <chrono>
#include <string>

#include "common/json.h"
#include "common/status.h"
#include "ipc/frame.h"

namespace tamri::ipc {

// The longest socket path a sockaddr_un holds with its terminating NUL; longer paths are refused
// rather than cut short (a cut path would name another file).
inline constexpr size_t kMaxSocketPath = 107;

// "socket path of <n> bytes is too long (at most 107)" or "empty socket path" when `path` cannot
// be bound or dialled as it is.
Status CheckSocketPath(const std::string& path);

// Connects to the Unix stream socket at `path` within the deadline. Errors:
// "ipc dial: <cause>".
Result<Fd> Dial(const std::string& path, Deadline deadline);

// Listens on `path` for this user only. The socket file is created with mode 0600 in a directory
// that is ours, or that others cannot write into except under the sticky bit (like /tmp). A file
// already at `path` is removed only when it is a socket nobody answers on; anything else there
// (a regular file, a live socket) is an error and is left as it is.
Result<Fd> Listen(const std::string& path, int backlog = 64);

// The uid of the process at the other end of a connected Unix socket, or -1.
long PeerUid(int fd);

struct CallOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // For writing the request and reading the whole reply.
  std::chrono::milliseconds io_timeout{5000};
  size_t max_frame = kDefaultMaxFrame;
};

// One exchange: dial, send `request`, read one JSON object back, close.
Result<Json> Call(const std::string& path, const Json& request, const CallOptions& options);
// The same with the request already encoded as one JSON object.
Result<Json> CallEncoded(const std::string& path, std::string_view request,
                         const CallOptions& options);

}  // namespace tamri::ipc
