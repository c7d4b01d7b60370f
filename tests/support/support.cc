/*
 * Starts real server programs for the tests, talks to them over loopback and shuts them down
 * again. Service and RedisServer give StartOnFreePort a command and a probe; it picks a port,
 * launches the child through Process and accepts an answer only if that child owns the port.
 * Process drains the child's output on two threads that share one mutex, and ends the child before
 * joining them. The sidecar has no port and is ready once it logs a certain line. A server that
 * fails to start yields a test failure and a null pointer, so callers must check the result.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

// POSIX leaves this declaration to the program. Process::Start reads the inherited environment
// from it.
extern char** environ;

namespace tamri::testing {
namespace fs = std::filesystem;

// ---- TempDir ----------------------------------------------------------------------------------

TempDir::TempDir() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tamri-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::WriteFile(const std::string& name, const std::string& content) const {
  // The name may contain folders, which are created as needed. An absolute name would replace
  // path_ altogether, so names must be relative.
  fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Binding to port 0 lets the kernel choose. The socket is closed before returning, so another
// process can take the port before the caller uses it, which is why StartOnFreePort checks the
// owner and retries. Returns 0 if the bind fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Works in two passes: collect the inodes of the sockets listening on the port, then look for one
// of them among the open descriptors of the process.
bool ListensOn(int pid, int port) {
  std::set<std::string> sockets;
  bool read_any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream f(line);
      // The tx:rx and tr:when pairs are one word each, which makes the inode the tenth word.
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      // The port is written in hexadecimal after the last colon: "0100007F:1F90" gives 0x1F90,
      // which is 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) {
        sockets.insert("socket:[" + inode + "]");
      }
    }
  }
  // Without either table ownership cannot be decided, so the answer on the port is taken as the
  // child's.
  if (!read_any) return true;
  std::error_code ec;
  // If the process is already gone, ec is set and the loop has nothing to visit, so the result is
  // false.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(fd.path(), link_ec);
    // A socket descriptor links to text such as "socket:[12345]", the form stored above. A
    // descriptor closed in the meantime gives link_ec and is skipped.
    if (!link_ec && sockets.contains(target.string())) return true;
  }
  return false;
}

// There are three outcomes: a null process if it could not be launched, a process with ready unset
// if it never answered, and a ready one. The process is kept in the second case so that the caller
// can print its output.
StartedServer StartOnFreePort(const std::function<Process::Options(int port)>& options,
                              const std::function<bool(int port)>& answers,
                              std::chrono::milliseconds timeout) {
  StartedServer s;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Each attempt takes a new port and asks for the options again, so they must be built from the
    // port passed in.
    s.port = FreePort();
    s.process = Process::Start(options(s.port));
    if (!s.process) return s;
    bool foreign = false;  // another process answered on the port
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers(s.port)) {
        // An answer alone proves little, since another program may have taken the port after
        // FreePort released it.
        if (ListensOn(s.process->pid(), s.port)) {
          s.ready = true;
          return s;
        }
        foreign = true;
      }
      // Stops at once when the child has exited, instead of polling a dead server until the
      // deadline.
      if (!s.process->Running()) break;
      std::this_thread::sleep_for(20ms);  // polling readiness, bounded by the deadline
    }
    // Only a lost race for the port is worth another try: someone else answered and our child gave
    // up. A child that crashed by itself or is merely slow would do the same again, so it is
    // returned as it is.
    if (!foreign || s.process->Running()) break;
  }
  return s;
}

// Unlike FreePort, this keeps the socket open, so the port stays taken. The caller owns the
// returned descriptor; on failure the result is -1 and port is left unchanged.
int ListenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::string BinDir() {
  // Without the variable, the programs are looked for beside the running test executable.
  if (const char* d = std::getenv("TAMRI_BIN_DIR"); d && *d) return d;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// ---- Process ----------------------------------------------------------------------------------

namespace {

// A name with a slash is used as given. Otherwise the build's own directory comes before PATH, so
// a freshly built program wins over an installed one. If nothing matches, the path in the build
// directory is returned and the exec fails in the child.
std::string Resolve(const std::string& exe) {
  if (exe.find('/') != std::string::npos) return exe;
  std::string in_bin = BinDir() + "/" + exe;
  if (::access(in_bin.c_str(), X_OK) == 0) return in_bin;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  // With "/usr/bin:/bin" the first colon is at 8, so i moves to 9. The next search finds none, j
  // becomes 13, and i = 14 ends the loop.
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string cand = p.substr(i, j - i) + "/" + exe;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    i = j + 1;
  }
  return in_bin;
}

}  // namespace

// Null means that a pipe or the fork failed. A program that cannot be executed still gives a
// Process, which then exits with 127.
std::unique_ptr<Process> Process::Start(Options o) {
  std::string exe = Resolve(o.exe);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a variable named in both lists ends up set.
  // Service::Start depends on this.
  for (const auto& k : o.unset_env) env.erase(k);
  for (const auto& [k, v] : o.env) env[k] = v;

  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<std::string> envp_s;
  for (const auto& [k, v] : env) envp_s.push_back(k + "=" + v);
  // The pointers refer into the strings above, so both string lists must be complete first;
  // growing them later could move the text. This is done before the fork because the child must
  // not allocate memory.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envp_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps these descriptors out of other children. A stray copy of a write end would
  // keep the reader from ever seeing the end of output. The copies that dup2 makes in the child do
  // not carry the flag and survive the exec.
  int err_pipe[2], out_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return nullptr;
  }
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would arrive. A changed parent
    // id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // A signal mask survives exec. With SIGTERM still blocked, the child would not react to Stop
    // until it was killed.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A relative program path is resolved after this change of directory.
    if (cwd && ::chdir(cwd) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    const char msg[] = "exec failed\n";
    // The message goes into the stderr pipe, so it shows up in Stderr().
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The threads hold a plain pointer to the object, which stays valid because the destructor joins
  // both of them.
  p->err_reader_ = std::thread([raw = p.get(), fd = err_pipe[0]] { raw->Reader(fd, &raw->stderr_); });
  p->out_reader_ = std::thread([raw = p.get(), fd = out_pipe[0]] { raw->Reader(fd, &raw->stdout_); });
  return p;
}

// Runs on its own thread and owns fd. It reads without the lock and takes it only to append, so
// callers can look at the output meanwhile. Constant draining keeps the child from blocking on a
// full pipe.
void Process::Reader(int fd, std::string* into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

// The child has to end before the joins, because a reader stops only when the write end of its
// pipe is closed. No grace is given here; owners that want a clean shutdown call Stop first.
Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

// Searches all output so far, so a line printed before the call counts too. The exit of the child
// does not end the wait early.
bool Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

void Process::Signal(int sig) const {
  // For kill, a pid of 0 or below addresses whole groups of processes, including the test's own.
  if (pid_ > 0) ::kill(pid_, sig);
}

// An empty result means that the child had not been seen to exit in time. The status is kept
// because a child can be reaped only once; later calls return the stored value.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as in a shell: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) return status_;
    // Checked after waitpid, so a timeout of zero still asks once. Running relies on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);  // polling a child's exit, bounded by the deadline
  }
}

// Not a pure query: it reaps a child that has exited and stores its status.
bool Process::Running() { return pid_ > 0 && !Wait(0ms).has_value(); }

// Returns the exit status, also for a child that had already ended, or -1 if none could be
// obtained. A result of 137 shows that the grace period ran out or that something else killed the
// child.
int Process::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return status_.value_or(-1);
  Signal(SIGTERM);
  if (auto st = Wait(grace)) return *st;
  Signal(SIGKILL);
  return Wait(10s).value_or(-1);
}

// ---- HTTP -------------------------------------------------------------------------------------

std::string HeaderOf(const http::ClientResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    // Header names ignore case in HTTP. The first match wins when a header is repeated.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

http::ClientResponse TestClient::Do(const std::string& method, const std::string& path,
                                    const std::string& body, const Headers& headers,
                                    std::chrono::milliseconds timeout) const {
  http::ClientRequest req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  req.headers = headers;
  req.timeout = timeout;
  auto r = client_.Do(req);
  if (!r.ok()) {
    // A transport error becomes a response with its default status and the error text as body, so
    // a test that prints the body on failure shows the cause.
    http::ClientResponse out;
    out.body = r.message();
    return out;
  }
  return std::move(r).value();
}

http::ClientResponse TestClient::Post(const std::string& path, const std::string& body,
                                      Headers headers) const {
  // Added to whatever the caller passed, which is why headers is taken by value.
  headers.emplace_back("Content-Type", "application/json");
  return Do("POST", path, body, headers);
}

// Sends the bytes unchanged, so malformed requests are possible, and collects the reply until the
// peer closes or the time is up. A peer that keeps the connection open costs the full timeout. A
// failed connect gives an empty string.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    // Recomputed on each pass, so the timeout bounds the whole reply and not each single wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---- Service ----------------------------------------------------------------------------------

namespace {

std::atomic<int> g_agent_counter{0};

// Every variable the service reads; none leaks in from the developer's shell.
const char* const kServiceVars[] = {
    "PORT", "API_KEY", "CORS_ALLOWED_ORIGIN", "STORAGE_BACKEND", "SQLITE_PATH",
    "LANCEDB_SOCKET", "GRAPH_PATH", "STATIC_DIR", "TAMRI_WEB_UI_ROOT", "VLLM_ENDPOINT",
    "MODEL_NAME", "MOLIFANG_API_KEY", "RERANK_ENDPOINT", "LLM_ENDPOINT", "LLM_MODEL",
    "LLM_API_KEY", "LLM_API_ENDPOINT", "REDIS_ADDR", "TAMRI_IPC_SOCKET", "BGE_MODEL_DIR",
    "OBSIDIAN_VAULT", "TAMRI_BACKUP_DIR"};

}  // namespace

TestClient::Headers Service::Auth(const std::string& agent_id) {
  std::string agent = agent_id;
  if (agent.empty()) {
    // A fresh id per call keeps what the service stores per agent from mixing between requests.
    // The process id separates test programs running side by side. Pass an id to act as the same
    // agent twice.
    agent = "test-agent-" + std::to_string(::getpid()) + "-" + std::to_string(++g_agent_counter);
  }
  return {{"X-API-Key", kApiKey}, {"X-Agent-ID", agent}};
}

std::unique_ptr<Service> Service::Start(Options o) {
  std::unique_ptr<Service> s(new Service());
  s->dir_ = std::make_unique<TempDir>();
  const std::string d = s->dir_->path();
  // Nothing normally listens on port 1, so a dependency that the test did not set up refuses the
  // connection quickly.
  const std::string closed = "http://127.0.0.1:1";
  std::map<std::string, std::string> env = {
      {"API_KEY", kApiKey},
      {"SQLITE_PATH", d + "/tamri.db"},
      {"GRAPH_PATH", d + "/graph.db"},
      {"TAMRI_BACKUP_DIR", d + "/backups"},
      {"LANCEDB_SOCKET", d + "/ipc.sock"},
      {"TAMRI_IPC_SOCKET", d + "/ipc.sock"},
      {"TAMRI_WEB_UI_ROOT", d + "/web-ui"},
      {"STATIC_DIR", d + "/static"},
      {"OBSIDIAN_VAULT", d + "/vault"},
      {"REDIS_ADDR", "127.0.0.1:1"},
      {"VLLM_ENDPOINT", closed + "/v1/embeddings"},
      {"RERANK_ENDPOINT", closed + "/v1/rerank"},
      {"LLM_API_ENDPOINT", closed + "/v1/chat/completions"},
  };
  Process::Options po;
  po.exe = o.exe;
  po.args = o.args;
  po.cwd = d;
  for (const char* v : kServiceVars) po.unset_env.push_back(v);
  // The caller's values replace the defaults above. Since the inherited ones are removed as well,
  // an empty value leaves the variable truly unset.
  for (const auto& [k, v] : o.env) env[k] = v;
  for (auto& [k, v] : env) {
    if (v.empty()) continue;  // an empty override unsets the variable
    po.env[k] = v;
  }
  StartedServer started = StartOnFreePort(
      [&](int port) {
        // Written last on each attempt, so it overrides a PORT given by the caller.
        po.env["PORT"] = std::to_string(port);
        return po;
      },
      [&](int port) {
        // Any HTTP status counts as an answer, even an error; only a failed exchange means not
        // ready yet.
        return TestClient("http://127.0.0.1:" + std::to_string(port))
                   .Do("GET", o.ready_path, "", {}, 2s)
                   .status != 0;
      },
      o.ready_timeout);
  s->process_ = std::move(started.process);
  s->port_ = started.port;
  if (!s->process_) {
    ADD_FAILURE() << "cannot start " << o.exe;
    return nullptr;
  }
  if (!started.ready) {
    // The output is read before returning, because the return destroys the Service and its process
    // with it.
    ADD_FAILURE() << o.exe
                  << (s->process_->Running() ? " did not answer within the deadline"
                                             : " exited before answering")
                  << "; stderr:\n"
                  << s->process_->Stderr();
    return nullptr;
  }
  s->client_ = std::make_unique<TestClient>(s->url());
  return s;
}

Service::~Service() {
  // The process is null if the launch failed. Stopping here, before any member is destroyed, means
  // the server is gone when its directory is removed.
  if (process_) process_->Stop(10s);
}

std::string Service::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int Service::Stop(std::chrono::milliseconds grace) { return process_->Stop(grace); }

// ---- Redis ------------------------------------------------------------------------------------

std::unique_ptr<RedisServer> RedisServer::Start() {
  std::unique_ptr<RedisServer> r(new RedisServer());
  r->dir_ = std::make_unique<TempDir>();
  // The probe sends QUIT after PING so that Redis closes the connection and RawExchange returns
  // without using up its timeout.
  StartedServer started = StartOnFreePort(
      [&](int port) {
        Process::Options po;
        po.exe = "redis-server";
        po.args = {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                   "",       "--appendonly",       "no",     "--dir",     r->dir_->path()};
        po.cwd = r->dir_->path();
        return po;
      },
      [](int port) { return RawExchange(port, "PING\r\nQUIT\r\n", 1s).starts_with("+PONG"); }, 20s);
  r->process_ = std::move(started.process);
  r->port_ = started.port;
  if (!r->process_) {
    ADD_FAILURE() << "cannot start redis-server";
    return nullptr;
  }
  if (started.ready) return r;
  ADD_FAILURE() << "redis-server did not come up; output:\n"
                << r->process_->Stdout() << r->process_->Stderr();
  return nullptr;
}

RedisServer::~RedisServer() {
  if (process_) process_->Stop(5s);
}

std::unique_ptr<SidecarProcess> SidecarProcess::Start(const std::string& dir,
                                                     const std::vector<std::string>& args) {
  std::unique_ptr<SidecarProcess> s(new SidecarProcess());
  // Without a directory the sidecar gets a temporary one of its own. A directory passed in belongs
  // to the caller and is not removed here, so its data can be used by a second start.
  if (dir.empty()) s->own_dir_ = std::make_unique<TempDir>();
  s->dir_ = dir.empty() ? s->own_dir_->path() : dir;
  s->socket_ = s->dir_ + "/s.sock";
  Process::Options po;
  po.exe = "tamri-sidecar";
  po.args = {"--socket", s->socket_, "--data", s->dir_ + "/data"};
  po.args.insert(po.args.end(), args.begin(), args.end());
  s->process_ = Process::Start(po);
  // The text must match what the sidecar prints. If the sidecar exits early, the failure is
  // reported only after the full 30 seconds.
  if (!s->process_ || !s->process_->WaitForStderr("[sidecar] listening on", 30s)) {
    ADD_FAILURE() << "tamri-sidecar did not come up"
                  << (s->process_ ? ":\n" + s->process_->Stderr() : std::string());
    return nullptr;
  }
  return s;
}

SidecarProcess::~SidecarProcess() {
  if (process_) process_->Stop(5s);
}

int SidecarProcess::Stop(std::chrono::milliseconds grace) { return process_->Stop(grace); }

// Calls the router directly, without a socket. The path is used as both raw and decoded form, so
// percent escapes are not decoded, and a query belongs in raw_query.
http::Response ServeInProcess(const http::Router& router, const std::string& method,
                              const std::string& path, const std::string& body,
                              const std::string& raw_query) {
  http::Request r;
  r.method = method;
  r.path = r.raw_path = path;
  r.raw_query = raw_query;
  r.body = body;
  http::Response w;
  router.Serve(r, w);
  return w;
}

}  // namespace tamri::testing
