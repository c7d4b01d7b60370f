#pragma once

// Test fixture: a real redis-server on a free loopback port, stopped by the destructor.
// Header-only so it stays out of the library; included by the runtime-state tests.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "redis/redis_client.h"

namespace tamri::redis::testing {

// A loopback port nobody listens on right now.
inline int FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

class RedisServer {
 public:
  RedisServer() {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) Launch(FreeLoopbackPort());
  }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // A connected client, or null.
  std::unique_ptr<RedisClient> Client() const {
    auto c = std::make_unique<RedisClient>(addr());
    if (!c->Connect().ok()) return nullptr;
    return c;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    ready_ = false;
  }

  // Starts a fresh server (empty) on the same port after Stop.
  bool Restart() {
    Stop();
    for (int attempt = 0; attempt < 50 && !ready_; ++attempt) {
      Launch(port_);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // port in use
    }
    return ready_;
  }

 private:
  void Launch(int port_number) {
    port_ = port_number;
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--loglevel", "warning", "--daemonize", "no",
               "--enable-debug-command", "local", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited (port taken?)
        pid_ = -1;
        break;
      }
      RedisClient probe(addr());
      if (probe.Connect().ok()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready_) Stop();
  }

  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An address where nothing listens.
inline std::string DeadRedisAddr() { return "127.0.0.1:" + std::to_string(FreeLoopbackPort()); }

}  // namespace tamri::redis::testing
