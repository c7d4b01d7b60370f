// tamri-models: the local model server. Serves embeddings, rerank and chat completions with
// lexical stand-ins on a loopback address so the service runs with no outside model.
//   tamri-models [--host 127.0.0.1] [--port 8000] [--dims 1024]
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "common/signals.h"
#include "http/router.h"
#include "http/server.h"
#include "models/model_server.h"

namespace {

// Runs an HTTP model server until a stop signal arrives. main reads the flags, blocks the stop
// signals, binds the address and then serves on the main thread, while a watcher thread waits for
// a signal and calls Shutdown, which lets Serve return. Bad flags end in Usage, which returns exit
// code 2, and a failed start or serve exits with 1.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tamri-models: %s\n", problem.c_str());
  std::fprintf(stderr, "usage: tamri-models [--host 127.0.0.1] [--port 8000] [--dims 1024]\n");
  return 2;
}

// Accepts digits only, so signs and blanks fail. The nine-digit limit keeps std::stoi from
// overflowing: 999999999 still fits in an int. On failure out keeps its old value.
bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int v = std::stoi(s);
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamri;
  std::string host = "127.0.0.1";
  int port = 8000;
  int dims = 1024;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (arg == "-h" || arg == "--help") {
      Usage("");
      return 0;
    }
    // "--port=9000" is split at the first equals sign; otherwise the next argument is consumed as
    // the value.
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage("missing value for " + arg);
    }
    if (arg == "--host") {
      if (value.empty()) return Usage("empty --host");
      host = value;
    } else if (arg == "--port") {
      if (!ParseInt(value, 0, 65535, port)) return Usage("--port must be 0..65535, got " + value);
    } else if (arg == "--dims") {
      if (!ParseInt(value, 1, 65536, dims)) return Usage("--dims must be 1..65536, got " + value);
    } else {
      return Usage("unknown flag " + arg);
    }
  }

  // Must come before the threads start: they inherit the blocked mask, which leaves the signal for
  // sigwait in the watcher.
  sigset_t stop_signals = BlockStopSignals();

  models::ModelServer models(dims, SystemClock::Get());
  http::Router router;
  models.Register(router);
  http::Server server([&router](const http::Request& req, http::Response& w) {
    http::Request r = req;
    router.Serve(r, w);
  });

  // Binding before the watcher exists lets a failure return normally, with no running thread to
  // clean up.
  Status st = server.Listen(host, std::to_string(port));
  if (!st.ok()) {
    Logf("[models] start failed: {}", st.message());
    return 1;
  }
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Logf("[models] signal {}, stopping", sig);
    Status s = server.Shutdown(std::chrono::seconds(5));
    if (!s.ok()) Logf("[models] stop: {}", s.message());
  });
  Logf(
      "[models] tamri-models listening on http://{}:{} (dims {}); lexical stand-ins, not neural "
      "models",
      host, server.port(), dims);
  st = server.Serve();
  if (!st.ok()) {
    Logf("[models] serve failed: {}", st.message());
    std::fflush(nullptr);
    // The watcher may still sit in sigwait, and destroying a joinable thread would terminate the
    // program. _Exit skips that but does not flush streams, hence the fflush before it.
    std::_Exit(1);
  }
  // Waits for Shutdown to finish before server, router and models are destroyed.
  watcher.join();
  Logf("[models] stopped");
  return 0;
}
