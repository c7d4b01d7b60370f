/*
 * Opens Unix stream sockets by path and runs one request and reply over them. Dial and Listen both
 * pass the path through CheckSocketPath before AddressOf copies it, and Listen uses Dial itself to
 * find out whether an existing socket is still served. CallEncoded joins Dial to the frame
 * functions, and Call only encodes its request first. Descriptors travel in Fd, so an early error
 * return closes them.
 */
#include "ipc/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tamri::ipc {

namespace {

// Reads errno, so build the message before making another call that may overwrite it.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// The copy has no bounds check of its own, so `path` must have passed CheckSocketPath. The zeroed
// struct supplies the NUL: 107 path bytes leave the last of 108 at zero.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());  // checked: fits with its NUL
  return addr;
}

// Non-blocking, so that waiting is done in poll under a deadline. The listener that Listen returns
// is non-blocking too, and accept on it fails with EAGAIN when no connection is queued.
Result<Fd> NewSocket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Status::Error(Errno("socket"));
  return fd;
}

// The directory must not let another user put a file where we listen: ours, or not writable by
// others, or sticky.
Status CheckDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Status::Error(Errno("socket directory " + dir));
  if (st.st_uid == ::geteuid()) return Status::OK();
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && (st.st_mode & S_ISVTX) == 0) {
    return Status::Error("socket directory " + dir + " is writable by other users");
  }
  // The sticky bit does not bind the directory's owner, who may still remove or rename files in
  // it. So mode 1777 passes when root owns the directory, as with /tmp, and is refused when uid
  // 1001 does.
  if (st.st_uid != 0 && others_write) {
    return Status::Error("socket directory " + dir + " belongs to another user");
  }
  return Status::OK();
}

}  // namespace

Status CheckSocketPath(const std::string& path) {
  if (path.empty()) return Status::Error("empty socket path");
  if (path.size() > kMaxSocketPath) {
    return Status::Error("socket path of " + std::to_string(path.size()) +
                         " bytes is too long (at most " + std::to_string(kMaxSocketPath) + ")");
  }
  // The kernel would end the path at the NUL and use another file, or take a leading NUL as an
  // abstract name with no file at all.
  if (path.find('\0') != std::string::npos) return Status::Error("socket path holds a NUL byte");
  return Status::OK();
}

Result<Fd> Dial(const std::string& path, Deadline deadline) {
  if (Status s = CheckSocketPath(path); !s.ok()) return s.Wrap("ipc dial");
  auto fd = NewSocket();
  if (!fd.ok()) return fd.status().Wrap("ipc dial");
  sockaddr_un addr = AddressOf(path);
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) return Status::Error(Errno("ipc dial " + path));
  // A full backlog: wait for the listener to take the connection.
  for (;;) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and ends the wait. The check below also
    // keeps a negative timeout from reaching poll, which would wait without limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Status::Error("ipc dial " + path + ": deadline exceeded");
    pollfd p{fd->get(), POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Status::Error(Errno("ipc dial " + path));
    if (rc == 0) continue;
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Status::Error("ipc dial " + path + ": " + strerror(err));
    return fd;
  }
}

Result<Fd> Listen(const std::string& path, int backlog) {
  if (Status s = CheckSocketPath(path); !s.ok()) return s.Wrap("ipc listen");
  if (Status s = CheckDirectory(path); !s.ok()) return s.Wrap("ipc listen");
  struct stat st {};
  // lstat does not follow links, so a symlink at `path` is refused even when it points to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Status::Error("ipc listen: " + path + " exists and is not a socket");
    }
    auto probe = Dial(path, After(std::chrono::milliseconds(500)));
    if (probe.ok()) return Status::Error("ipc listen: " + path + " is in use by a live process");
    // A socket nobody answers on is what a stopped sidecar leaves behind.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Status::Error(Errno("ipc listen: remove stale " + path));
    }
  }
  auto fd = NewSocket();
  if (!fd.ok()) return fd.status().Wrap("ipc listen");
  // Linux creates the socket file with the mode of the socket's inode, so the file never exists
  // with more access than 0600 (a chmod after bind would leave a window).
  if (::fchmod(fd->get(), 0600) != 0) return Status::Error(Errno("ipc listen: fchmod"));
  sockaddr_un addr = AddressOf(path);
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Status::Error(Errno("ipc listen: bind " + path));
  }
  // Until listen is called, connecting to the bound file is refused, so nobody gets in before the
  // mode is set.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd->get(), backlog) != 0) {
    // The status is built first because unlink may change errno. The file is this call's own, made
    // by the bind above.
    Status s = Status::Error(Errno("ipc listen " + path));
    ::unlink(path.c_str());
    return s;
  }
  return fd;
}

// The kernel records these credentials when the connection is set up, so a later change of uid by
// the peer does not show.
long PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

Result<Json> Call(const std::string& path, const Json& request, const CallOptions& options) {
  return CallEncoded(path, EncodeJSON(request), options);
}

Result<Json> CallEncoded(const std::string& path, std::string_view request,
                         const CallOptions& options) {
  auto fd = Dial(path, After(options.connect_timeout));
  if (!fd.ok()) return fd.status();
  // Started after the dial and shared by both transfers: with the defaults, a write that takes 2 s
  // leaves 3 s for the reply, and a whole call may take about 10 s.
  const Deadline io = After(options.io_timeout);
  if (Status s = WriteFrame(fd->get(), request, options.max_frame, io); !s.ok()) {
    return s.Wrap("ipc request");
  }
  auto reply = ReadJSONFrame(fd->get(), options.max_frame, io);
  if (!reply.ok()) return reply.status().Wrap("ipc reply");
  return reply;
}

}  // namespace tamri::ipc
