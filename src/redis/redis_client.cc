/*
 * Speaks the Redis protocol over one blocking TCP socket shared by all callers under mu_. A
 * command method builds an argument list and passes it to Do, which reconnects if needed, sends
 * the encoded command and reads one reply through RespReader. Methods ending in Locked expect mu_
 * to be held. A transport or framing failure closes the socket, because later replies could no
 * longer be matched to their commands, while an error reply from the server leaves it open. After
 * a loss, reconnection happens inside later calls, with growing delays; there is no background
 * thread.
 */
#include "redis/redis_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/log.h"

namespace tamri::redis {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxLine = 1 << 20;       // a status or length line longer is a broken peer
constexpr int64_t kMaxBulk = 512LL << 20;  // the server's own largest bulk string
constexpr int64_t kMaxArray = 1 << 24;
// ReadValue recurses once per nested array, so this bounds its stack use.
constexpr int kMaxDepth = 32;

// Call this straight after the failing call, before a close or another system call can overwrite
// errno.
std::string Errno() { return std::strerror(errno); }

// Parses a decimal length or count; text that does not parse counts as 0.
int64_t ParseLength(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return n;
}

Status ErrorOf(const RespValue& v) { return Status::Error(v.text); }

// Drops the fraction: 1500 ms becomes 1.
int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// GET k is sent as *2, $3, GET, $1, k, each followed by CRLF. The lengths count bytes, so keys and
// values may themselves contain line breaks or zero bytes.
std::string EncodeCommand(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

// ---- RespReader ----

Status RespReader::Fill() {
  // Reuses the buffer once everything in it has been consumed. This moves pos_, so callers must
  // keep offsets relative to it.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[kReadChunk];
  auto n = source_(chunk, sizeof chunk);
  if (!n.ok()) return n.status();
  // The source reports a connection closed by the peer as zero bytes.
  if (*n == 0) return Status::Error("EOF");
  buf_.append(chunk, *n);
  return Status::OK();
}

Result<std::string> RespReader::ReadLine() {
  size_t scanned = 0;  // bytes after pos_ already searched (Fill may move the buffer)
  for (;;) {
    size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        line.resize(line.size() - 2);
      }
      return line;
    }
    // Checked before each Fill, so a peer that never sends a newline cannot grow the buffer
    // without end.
    if (buf_.size() - pos_ > kMaxLine) return Status::Error("line too long");
    scanned = buf_.size() - pos_;
    if (Status s = Fill(); !s.ok()) return s;
  }
}

Status RespReader::ReadExact(size_t n, std::string& out) {
  while (buf_.size() - pos_ < n) {
    if (Status s = Fill(); !s.ok()) return s;
  }
  out.assign(buf_, pos_, n);
  pos_ += n;
  return Status::OK();
}

// Reads one complete reply, recursing for array elements. A failed Status means the stream can no
// longer be followed, and DoLocked drops the connection; a value of kind kError means the reply
// was consumed in full and the next one can still be read. The two must stay distinct.
Result<RespValue> RespReader::ReadValue(int depth) {
  auto line = ReadLine();
  if (!line.ok()) return line.status().Wrap("redis read");
  const std::string& l = *line;
  // Handled first because substr(1) throws on an empty string.
  if (l.empty()) return RespValue::Text("");
  std::string_view rest = std::string_view(l).substr(1);
  switch (l[0]) {
    case '+':
      return RespValue::Text(std::string(rest));
    case '-': {
      RespValue v;
      v.kind = RespValue::Kind::kError;
      v.text = std::string(rest);
      return v;
    }
    case ':': {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      // The bad line has already been consumed, so this is an error value and not a failed Status:
      // the connection stays usable.
      if (ec != std::errc() || p != rest.data() + rest.size()) {
        RespValue v;
        v.kind = RespValue::Kind::kError;
        v.text = "redis: invalid integer reply \"" + std::string(rest) + "\"";
        return v;
      }
      return RespValue::Int(n);
    }
    case '$': {
      int64_t n = ParseLength(rest);
      // A negative length, as in $-1, is how the server sends an absent value.
      if (n < 0) return RespValue::Null();
      if (n > kMaxBulk) return Status::Error("redis read: bulk string too long");
      std::string data;
      // The two extra bytes are the CRLF after the data: for $5 this reads 7 bytes and the resize
      // keeps 5. Leaving them unread would make the next ReadLine return an empty line.
      if (Status s = ReadExact(static_cast<size_t>(n) + 2, data); !s.ok()) {
        return s.Wrap("redis read");
      }
      data.resize(static_cast<size_t>(n));
      return RespValue::Text(std::move(data));
    }
    case '*': {
      int64_t n = ParseLength(rest);
      if (n < 0) return RespValue::Null();
      if (n > kMaxArray || depth >= kMaxDepth) {
        return Status::Error("redis read: array too large or too deep");
      }
      RespValue v;
      v.kind = RespValue::Kind::kArray;
      // The count comes from the peer, so at most 1024 slots are reserved before any element has
      // arrived; beyond that the array grows as elements are read.
      v.array.reserve(static_cast<size_t>(std::min<int64_t>(n, 1024)));
      for (int64_t i = 0; i < n; ++i) {
        auto e = ReadValue(depth + 1);
        if (!e.ok()) return e.status();
        // An element's own error reply is not propagated: the element is absent.
        if (e->kind == RespValue::Kind::kError) {
          v.array.push_back(RespValue::Null());
        } else {
          v.array.push_back(std::move(*e));
        }
      }
      return v;
    }
    default:
      return RespValue::Text(l);
  }
}

Result<RespValue> RespReader::Read() { return ReadValue(0); }

// ---- RedisClient ----

RedisClient::RedisClient(std::string addr, std::chrono::milliseconds io_timeout)
    : addr_(std::move(addr)), io_timeout_(io_timeout) {}

RedisClient::~RedisClient() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RedisClient::connected() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

// Closing also discards the reader with any half-received reply, so a late answer cannot be taken
// for the reply to the next command. Setting lost_ is what allows Do to reconnect.
void RedisClient::BreakLocked(const std::string& why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reader_.reset();
  if (lost_) return;
  lost_ = true;
  retry_delay_ = kFirstRetry;
  next_attempt_ = std::chrono::steady_clock::now() + retry_delay_;
  Logf("[redis] connection to {} lost: {} — keeping state in memory, reconnecting", addr_, why);
}

// Does not sleep: before next_attempt_ it fails at once, so callers can fall back quickly. With a
// first delay d, failed attempts make the following waits 2d, 4d and so on, up to kMaxRetry.
Status RedisClient::ReconnectLocked() {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (now < next_attempt_) return Status::Error("redis: not connected (reconnecting)");
  if (Status s = OpenLocked(); !s.ok()) {
    retry_delay_ = std::min(retry_delay_ * 2, kMaxRetry);
    // The clock is read again because the failed attempt may itself have taken a while.
    next_attempt_ = std::chrono::steady_clock::now() + retry_delay_;
    return s.Wrap("redis: reconnect");
  }
  lost_ = false;
  Logf("[redis] reconnected to {}", addr_);
  return Status::OK();
}

namespace {

// Opens a TCP connection to host:port within `timeout`; returns the blocking socket.
Result<int> Dial(const std::string& addr, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds io_timeout) {
  // Splits at the last colon, since an IPv6 host contains colons: "[::1]:6379" gives host "[::1]",
  // whose brackets are then removed for getaddrinfo, and port "6379".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Status::Error("dial tcp " + addr + ": missing port");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Status::Error("dial tcp " + addr + ": " + ::gai_strerror(rc));
  std::string last_error = "no address";
  int fd = -1;
  // Tries the resolved addresses in order until one connects. The timeout applies to each address
  // separately, and name lookup is not covered by it.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      last_error = Errno();
      continue;
    }
    int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    // The socket is non-blocking here so that connect returns at once and poll can limit the wait.
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (pr == 0) {
        last_error = "i/o timeout";
        ::close(s);
        continue;
      }
      // poll also reports the socket writable when the connect failed, so SO_ERROR decides the
      // outcome.
      int err = 0;
      socklen_t len = sizeof err;
      if (pr < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        last_error = std::strerror(pr < 0 ? errno : err);
        ::close(s);
        continue;
      }
    } else if (r != 0) {
      last_error = Errno();
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Status::Error("dial tcp " + addr + ": " + last_error);
  // Back to blocking mode, so that send and recv wait, up to the timeouts set below.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Commands are small and each waits for its reply, so they should leave at once and not be held
  // back to be merged with later data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 µs. A zero timeout means waiting without limit.
  tv.tv_sec = static_cast<time_t>(io_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(io_timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

// Does nothing when already connected. A failed first connect leaves lost_ unset, so Do then
// reports "not connected" and does not retry.
Status RedisClient::Connect() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return Status::OK();
  return OpenLocked();
}

// Dials, attaches a fresh reader and proves the link with PING. On failure fd_ and reader_ are
// both cleared again, so an open fd_ implies a reader.
Status RedisClient::OpenLocked() {
  auto fd = Dial(addr_, kDialTimeout, io_timeout_);
  if (!fd.ok()) return fd.status();
  fd_ = *fd;
  // The reader keeps its own copy of the descriptor, so it must be reset whenever the socket is
  // closed: the system may give the same number to another file.
  int sock = fd_;
  reader_ = std::make_unique<RespReader>([sock](char* buf, size_t max) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::recv(sock, buf, max, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // On a blocking socket this means the receive timeout ran out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::Error("i/o timeout");
      return Status::Error(Errno());
    }
  });
  // Uses ExchangeLocked, not DoLocked, so a failed probe does not go through BreakLocked; the
  // retry schedule stays with ReconnectLocked.
  auto pong = ExchangeLocked({"PING"});
  if (pong.ok() && pong->kind != RespValue::Kind::kError) return Status::OK();
  ::close(fd_);
  fd_ = -1;
  reader_.reset();
  return pong.ok() ? ErrorOf(*pong) : pong.status();
}

// The lock is held from sending to the end of the reply, so replies pair with commands by order
// alone. Concurrent callers wait for each other, including during a reconnect.
Result<RespValue> RedisClient::Do(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (!lost_) return Status::Error("redis: not connected");
    if (Status s = ReconnectLocked(); !s.ok()) return s;
  }
  return DoLocked(args);
}

Result<RespValue> RedisClient::ExchangeLocked(const std::vector<std::string>& args) {
  const std::string wire = EncodeCommand(args);
  size_t off = 0;
  while (off < wire.size()) {
    // send may accept only part of the command, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return where SIGPIPE could end the process.
    ssize_t n = ::send(fd_, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why =
          n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? "i/o timeout" : Errno();
      return Status::Error("redis write: " + why);
    }
    off += static_cast<size_t>(n);
  }
  return reader_->Read();
}

Result<RespValue> RedisClient::DoLocked(const std::vector<std::string>& args) {
  auto reply = ExchangeLocked(args);
  if (!reply.ok()) {
    // The failed command is not sent again: the server may already have carried it out.
    BreakLocked(reply.status().message());
    return reply.status();
  }
  if (reply->kind == RespValue::Kind::kError) return ErrorOf(*reply);
  return reply;
}

Status RedisClient::Set(const std::string& key, const std::string& value,
                        std::chrono::nanoseconds ttl) {
  std::vector<std::string> args{"SET", key, value};
  // A zero or negative ttl sends no EX, so the key is stored without an expiry.
  if (ttl > std::chrono::nanoseconds::zero()) {
    args.push_back("EX");
    args.push_back(std::to_string(WholeSeconds(ttl)));
  }
  return Do(args).status();
}

Result<std::string> RedisClient::Get(const std::string& key) {
  auto r = Do({"GET", key});
  if (!r.ok()) return r.status();
  if (r->is_text()) return r->text;
  // An absent key gives an empty string with an OK status, just as a stored empty value does;
  // RedisCache treats both as a miss.
  return std::string();
}

Status RedisClient::Del(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  return Do(args).status();
}

Status RedisClient::Expire(const std::string& key, std::chrono::nanoseconds ttl) {
  return Do({"EXPIRE", key, std::to_string(WholeSeconds(ttl))}).status();
}

Status RedisClient::HSet(const std::string& key, const std::string& field,
                         const std::string& value) {
  return Do({"HSET", key, field, value}).status();
}

Status RedisClient::HSetMany(const std::string& key,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
  // HSET needs at least one field, so an empty list succeeds without a round trip.
  if (fields.empty()) return Status::OK();
  std::vector<std::string> args{"HSET", key};
  args.reserve(2 + 2 * fields.size());
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  return Do(args).status();
}

Status RedisClient::HDel(const std::string& key, const std::string& field) {
  return Do({"HDEL", key, field}).status();
}

// Splits long lists to keep each command bounded: 2500 fields go as 1000, 1000 and 500. The lock
// is taken per batch, so other commands may run in between, and after a failure the earlier
// batches stay deleted.
Status RedisClient::HDelMany(const std::string& key, const std::vector<std::string>& fields) {
  constexpr size_t kPerCommand = 1000;
  for (size_t i = 0; i < fields.size(); i += kPerCommand) {
    std::vector<std::string> args{"HDEL", key};
    const size_t end = std::min(fields.size(), i + kPerCommand);
    args.insert(args.end(), fields.begin() + static_cast<std::ptrdiff_t>(i),
                fields.begin() + static_cast<std::ptrdiff_t>(end));
    if (Status s = Do(args).status(); !s.ok()) return s;
  }
  return Status::OK();
}

Result<std::map<std::string, std::string>> RedisClient::HGetAll(const std::string& key) {
  auto r = Do({"HGETALL", key});
  if (!r.ok()) return r.status();
  if (r->kind != RespValue::Kind::kArray) {
    return Status::Error("redis: unexpected HGETALL response");
  }
  std::map<std::string, std::string> out;
  // The reply is a flat list of field, value, field, value. A pair with a non-text member is
  // skipped, and so is a last field without a value.
  for (size_t i = 0; i + 1 < r->array.size(); i += 2) {
    const auto& f = r->array[i];
    const auto& v = r->array[i + 1];
    if (f.is_text() && v.is_text()) out[f.text] = v.text;
  }
  return out;
}

// Returns null when the first connect fails, and callers given that null stay in memory for good;
// reconnecting applies only to a client that connected once.
std::unique_ptr<RedisClient> ConnectRedis(const std::string& addr) {
  const std::string a = addr.empty() ? std::string(kDefaultRedisAddr) : addr;
  auto client = std::make_unique<RedisClient>(a);
  if (Status s = client->Connect(); !s.ok()) {
    Logf("[redis] connect failed: {} — falling back to in-memory", s.message());
    return nullptr;
  }
  Logf("[redis] connected to {}", a);
  return client;
}

}  // namespace tamri::redis
