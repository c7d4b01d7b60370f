/*
 * Moves length-prefixed frames over a socket: four bytes of payload length, highest byte first,
 * then the payload. The JSON functions sit on the frame functions, which sit on WriteAll and
 * ReadExact. Those two try the socket first and wait in poll only when it would block, up to the
 * caller's deadline. A failure can leave a frame half sent or half read, after which the stream is
 * no longer at a frame boundary.
 */
#include "ipc/frame.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/flat_json.h"

namespace tamri::ipc {

namespace {

// Waits until `fd` is ready for `events` or the deadline passes.
Status WaitReady(int fd, short events, Deadline deadline, const char* what) {
  // The time left is worked out anew on each pass, so interrupted or shortened waits do not extend
  // the deadline. Less than a full millisecond rounds down to 0 and counts as passed.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Status::Error(std::string(what) + ": deadline exceeded");
    pollfd p{fd, events, 0};
    // poll takes an int, so one wait is capped at 2^30 ms, about 12 days; a longer one takes
    // another pass.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // An error or hang-up also makes poll return a positive count; the caller's next send or recv
    // then reports it.
    if (rc > 0) return Status::OK();
    if (rc < 0 && errno != EINTR) return Status::Error(std::string(what) + ": " + strerror(errno));
  }
}

}  // namespace

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second Reset do nothing, instead of closing a descriptor that
  // may since have been reused.
  fd_ = -1;
}

Status WriteAll(int fd, std::string_view bytes, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT keeps the call from blocking past the deadline, even on a blocking
    // socket.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Status s = WaitReady(fd, POLLOUT, deadline, "write"); !s.ok()) return s;
      continue;
    }
    return Status::Error(std::string("write: ") + strerror(errno));
  }
  return Status::OK();
}

Status ReadExact(int fd, char* buf, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // Zero means the peer closed the connection. It cannot stem from an empty request, since the
    // loop runs only while bytes are missing.
    if (r == 0) {
      return Status::Error("read: connection closed after " + std::to_string(got) + " of " +
                           std::to_string(n) + " bytes");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status s = WaitReady(fd, POLLIN, deadline, "read"); !s.ok()) return s;
      continue;
    }
    return Status::Error(std::string("read: ") + strerror(errno));
  }
  return Status::OK();
}

Status WriteFrame(int fd, std::string_view payload, size_t max_frame, Deadline deadline) {
  // The second test guards the 32-bit length field when max_frame is larger than it can express.
  if (payload.size() > max_frame || payload.size() > 0xffffffffu) {
    return Status::Error("frame of " + std::to_string(payload.size()) +
                         " bytes exceeds the limit of " + std::to_string(max_frame) + " bytes");
  }
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  // A payload of 258 bytes gets the prefix 0, 0, 1, 2.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return WriteAll(fd, out, deadline);
}

Result<std::string> ReadFrame(int fd, size_t max_frame, Deadline deadline) {
  unsigned char len[4];
  if (Status s = ReadExact(fd, reinterpret_cast<char*>(len), 4, deadline); !s.ok()) {
    return s.Wrap("frame length");
  }
  // Widening each unsigned byte before the shift keeps a first byte of 128 or more from reaching
  // the sign bit of an int.
  const size_t n =
      (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | size_t{len[3]};
  // Checked before the body is allocated, so a huge announced length costs no memory. The body
  // stays unread in the socket; the separate code lets a caller tell this case apart.
  if (n > max_frame) {
    return Status::Error("frame of " + std::to_string(n) + " bytes exceeds the limit of " +
                             std::to_string(max_frame) + " bytes",
                         kFrameTooLarge);
  }
  std::string body(n, '\0');
  if (Status s = ReadExact(fd, body.data(), n, deadline); !s.ok()) return s.Wrap("frame body");
  return body;
}

Result<Json> ReadJSONFrame(int fd, size_t max_frame, Deadline deadline) {
  auto body = ReadFrame(fd, max_frame, deadline);
  if (!body.ok()) return body.status();
  // The frame has been read in full by now, so a decoding error leaves the stream at the start of
  // the next frame.
  auto j = DecodeJSONObject(*body);
  if (!j.ok()) return j.status().Wrap("decode frame");
  return j;
}

Status WriteJSONFrame(int fd, const Json& value, size_t max_frame, Deadline deadline) {
  return WriteFrame(fd, EncodeJSON(value), max_frame, deadline);
}

}  // namespace tamri::ipc
