#pragma once

// Shared fixtures for process-level tests: temporary directories, free loopback ports, a process
// harness that captures standard error, a running tamrid (or any HTTP executable), an HTTP test
// client and a private redis-server. See README.md.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/router.h"

namespace tamri::testing {

using namespace std::chrono_literals;

// TempDir is a fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to path()/name, creating parent directories.
  void WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Whether process `pid` holds a listening TCP socket on `port` (read from /proc; true when the
// socket tables cannot be read).
bool ListensOn(int pid, int port);

// A listening socket on 127.0.0.1 with a port the kernel picked (stored in `port`), or -1.
int ListenLoopback(int backlog, int& port);

// The directory of the built executables: $TAMRI_BIN_DIR (set by ctest), else the directory of
// the running test executable.
std::string BinDir();

// Process is a started child process with its standard output and error captured.
class Process {
 public:
  struct Options {
    std::string exe;  // a path, or a name looked up in BinDir() then PATH
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (and overriding) the inherited environment
    std::vector<std::string> unset_env;      // inherited variables to drop
    std::string cwd;                         // working directory ("" = the test's)
  };

  // Starts the process; nullptr (and a message on stderr) when it cannot be started.
  static std::unique_ptr<Process> Start(Options options);
  ~Process();  // kills the process if still running

  int pid() const { return pid_; }
  std::string Stderr() const;
  std::string Stdout() const;
  // Waits until `needle` appears in the captured standard error.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;
  // Sends a signal.
  void Signal(int sig) const;
  // Waits for the process to exit; its exit status (128+signal when killed), nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // SIGTERM, then SIGKILL after `grace`; returns the exit status.
  int Stop(std::chrono::milliseconds grace = 10s);

 private:
  Process() = default;
  void Reader(int fd, std::string* into);

  int pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string stderr_;  // guarded by mu_
  std::string stdout_;  // guarded by mu_
  std::thread err_reader_, out_reader_;
};

// A server started by StartOnFreePort: `ready` when it answered on `port` from its own process.
struct StartedServer {
  std::unique_ptr<Process> process;  // nullptr when it could not be started
  int port = 0;
  bool ready = false;
};

// Starts the server `options(port)` describes on a FreePort() and polls `answers(port)` until
// it is true while the server's own process listens on the port, the server exits, or `timeout`
// passes. A port can be taken by another test program's server between FreePort() and the
// server's bind, whose answers must not be taken for the server's own: a server that exits after
// another process answered on its port is started again on a new one (three tries).
StartedServer StartOnFreePort(const std::function<Process::Options(int port)>& options,
                              const std::function<bool(int port)>& answers,
                              std::chrono::milliseconds timeout);

// Response helpers over http::ClientResponse.
std::string HeaderOf(const http::ClientResponse& r, const std::string& name);

// TestClient sends blocking requests to one base URL ("http://127.0.0.1:PORT"). Transport errors
// come back as status 0 with the error text as body. Redirects are never followed.
class TestClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  explicit TestClient(std::string base_url) : base_(std::move(base_url)) {}
  http::ClientResponse Do(const std::string& method, const std::string& path,
                          const std::string& body = "", const Headers& headers = {},
                          std::chrono::milliseconds timeout = 30s) const;
  http::ClientResponse Get(const std::string& path, const Headers& headers = {}) const {
    return Do("GET", path, "", headers);
  }
  // POST with Content-Type application/json.
  http::ClientResponse Post(const std::string& path, const std::string& body,
                            Headers headers = {}) const;
  const std::string& base_url() const { return base_; }

 private:
  std::string base_;
  http::HttpClient client_;
};

// Sends raw bytes to 127.0.0.1:port and returns everything read until the peer closes or
// `timeout` passes.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 5s);

// Service runs an HTTP executable (tamrid by default) on a free loopback port, in its own temp
// directory (its working directory), and waits until GET <ready_path> answers.
//
// Default environment, so a test never touches the machine's real state: PORT, in-memory store,
// SQLITE_PATH / GRAPH_PATH / TAMRI_BACKUP_DIR / sockets / vault inside the temp dir, REDIS_ADDR and
// the model endpoints pointing at a closed loopback port, API_KEY "test-key". Options::env
// overrides them (an empty value unsets the variable).
class Service {
 public:
  struct Options {
    std::string exe = "tamrid";
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string ready_path = "/health";
    std::chrono::milliseconds ready_timeout = 60s;
  };
  static constexpr const char* kApiKey = "test-key";

  // Starts and waits; fails the current test (ADD_FAILURE) and returns nullptr when the service
  // does not come up.
  static std::unique_ptr<Service> Start(Options options);
  static std::unique_ptr<Service> Start() { return Start(Options{}); }
  ~Service();

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  const TestClient& client() const { return *client_; }
  Process& process() { return *process_; }
  const TempDir& dir() const { return *dir_; }
  // Headers with the test key and an agent id (a fresh one per call unless given).
  static TestClient::Headers Auth(const std::string& agent_id = "");
  // SIGTERM then SIGKILL; returns the exit status.
  int Stop(std::chrono::milliseconds grace = 10s);

 private:
  Service() = default;
  int port_ = 0;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<TestClient> client_;
};

// RedisServer runs `redis-server --port N --save "" --appendonly no` on a free loopback port
// until destroyed.
class RedisServer {
 public:
  // nullptr (and an ADD_FAILURE) when redis-server cannot be started.
  static std::unique_ptr<RedisServer> Start();
  ~RedisServer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  RedisServer() = default;
  int port_ = 0;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> process_;
};

// SidecarProcess runs `tamri-sidecar --socket <dir>/s.sock --data <dir>/data` in a temp
// directory of its own (or the one given, so a restarted sidecar finds its rows) and waits until
// it listens.
class SidecarProcess {
 public:
  // `dir` "" = a fresh temp dir, removed at the end; `args` are added to the command line.
  // nullptr (and an ADD_FAILURE) when it does not come up.
  static std::unique_ptr<SidecarProcess> Start(const std::string& dir = "",
                                               const std::vector<std::string>& args = {});
  ~SidecarProcess();

  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }
  Process& process() { return *process_; }
  // SIGTERM then SIGKILL; returns the exit status.
  int Stop(std::chrono::milliseconds grace = 10s);

 private:
  SidecarProcess() = default;
  std::unique_ptr<TempDir> own_dir_;
  std::string dir_;
  std::string socket_;
  std::unique_ptr<Process> process_;
};

// Serves one request through `router` in process (no socket): the path is also the raw path.
http::Response ServeInProcess(const http::Router& router, const std::string& method,
                              const std::string& path, const std::string& body = "",
                              const std::string& raw_query = "");

}  // namespace tamri::testing
