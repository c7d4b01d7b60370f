#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace tamri::redis {

// RespValue is one reply of the Redis serialisation protocol (version 2): a text (simple or bulk
// string), a 64-bit integer, absent (null bulk string or null array), a list of values, or an
// error reply whose message is the server's error line.
struct RespValue {
  enum class Kind { kNull, kText, kInt, kArray, kError };
  Kind kind = Kind::kNull;
  std::string text;  // kText, kError
  int64_t integer = 0;
  std::vector<RespValue> array;

  static RespValue Null() { return RespValue{}; }
  static RespValue Text(std::string s) {
    RespValue v;
    v.kind = Kind::kText;
    v.text = std::move(s);
    return v;
  }
  static RespValue Int(int64_t i) {
    RespValue v;
    v.kind = Kind::kInt;
    v.integer = i;
    return v;
  }
  bool is_null() const { return kind == Kind::kNull; }
  bool is_text() const { return kind == Kind::kText; }
};

// EncodeCommand writes a command as a RESP array of bulk strings.
std::string EncodeCommand(const std::vector<std::string>& args);

// RespReader parses replies from a byte source. The source fills `buf` with up to `max` bytes
// and returns how many it read (0 or an error at end of stream).
class RespReader {
 public:
  using Source = std::function<Result<size_t>(char* buf, size_t max)>;
  explicit RespReader(Source source) : source_(std::move(source)) {}

  // Reads one reply. An error reply from the server is a value of kind kError (not a failed
  // Result); a failed Result is a read or protocol failure ("redis read: ...").
  Result<RespValue> Read();

 private:
  Result<std::string> ReadLine();
  Status ReadExact(size_t n, std::string& out);
  Result<RespValue> ReadValue(int depth);
  Status Fill();

  Source source_;
  std::string buf_;  // unread bytes are buf_[pos_..]
  size_t pos_ = 0;
};

// RedisClient is a minimal RESP 2 client over one TCP connection: one command-and-reply exchange
// at a time, no pipelining. After a read or write failure (a reply slower than the I/O timeout,
// a reply that cannot be parsed, a server that went away) the connection is closed, so a later
// reply can never be paired with the wrong command, and the loss is logged once. Commands then
// fail fast while the client reconnects with backoff: a command issued once the backoff has
// passed dials again (waits of 1 s, doubling to 30 s between attempts), and the recovery is
// logged. Users keep their state in memory meanwhile and write it again as it changes.
class RedisClient {
 public:
  static constexpr std::chrono::seconds kDialTimeout{3};
  // The longest wait for a socket read or write before the connection is given up.
  static constexpr std::chrono::milliseconds kIOTimeout{10000};
  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  static constexpr std::chrono::milliseconds kMaxRetry{30000};

  // `addr` is "host:port".
  explicit RedisClient(std::string addr, std::chrono::milliseconds io_timeout = kIOTimeout);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Dials `addr` within 3 seconds and sends PING; on a PING failure the connection is closed.
  // Does nothing when already connected.
  Status Connect();
  bool connected() const;
  const std::string& addr() const { return addr_; }

  // Sends one command and reads its reply. Server error replies become failed Results whose
  // message is the server's error line.
  Result<RespValue> Do(const std::vector<std::string>& args);

  // SET key value [EX seconds]; the expiry (whole seconds, fractions dropped) only when ttl > 0.
  Status Set(const std::string& key, const std::string& value, std::chrono::nanoseconds ttl);
  // GET key; a missing key gives "" and no error.
  Result<std::string> Get(const std::string& key);
  Status Del(const std::vector<std::string>& keys);
  Status Expire(const std::string& key, std::chrono::nanoseconds ttl);
  Status HSet(const std::string& key, const std::string& field, const std::string& value);
  // One HSET with several field/value pairs (one round trip). An empty list does nothing.
  Status HSetMany(const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& fields);
  Status HDel(const std::string& key, const std::string& field);
  // HDEL of many fields, in commands of at most 1000 fields. An empty list does nothing.
  Status HDelMany(const std::string& key, const std::vector<std::string>& fields);
  Result<std::map<std::string, std::string>> HGetAll(const std::string& key);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Dials and sends PING; on failure nothing stays open.
  Status OpenLocked();
  // Gives up an established connection after a failure and schedules the first reconnection.
  void BreakLocked(const std::string& why);
  // With the connection lost: dials again when the backoff has passed.
  Status ReconnectLocked();
  // One command and its reply (an error reply included); a failed Result is a transport
  // failure. Leaves the connection as it is.
  Result<RespValue> ExchangeLocked(const std::vector<std::string>& args);
  // ExchangeLocked, giving the connection up on a transport failure.
  Result<RespValue> DoLocked(const std::vector<std::string>& args);

  const std::string addr_;
  const std::chrono::milliseconds io_timeout_;
  mutable std::mutex mu_;  // one exchange at a time; guards the fields below
  int fd_ = -1;
  bool lost_ = false;  // was connected, the connection failed, not yet back
  SteadyTime next_attempt_{};
  std::chrono::milliseconds retry_delay_ = kFirstRetry;
  std::unique_ptr<RespReader> reader_;
};

// ConnectRedis makes the service's one client for `addr` and connects it. Logs
// "[redis] connected to <addr>" on success; on failure logs the fallback line and returns null,
// and the caller runs without Redis for the life of the process.
std::unique_ptr<RedisClient> ConnectRedis(const std::string& addr);

// The default address when none is configured.
inline constexpr const char* kDefaultRedisAddr = "127.0.0.1:6379";

}  // namespace tamri::redis
