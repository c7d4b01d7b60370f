// tamri-sidecar: the vector store behind STORAGE_BACKEND=lancedb. Answers framed JSON requests on
// a Unix socket and keeps its rows in DIR; stops cleanly on SIGINT or SIGTERM.
//   tamri-sidecar --socket PATH --data DIR [--max-frame BYTES] [--ann-min-rows N]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/signals.h"
#include "ipc/socket.h"
#include "sidecar/sidecar.h"

namespace {

// Serves a data directory over a Unix socket until a signal stops it. main parses the flags,
// blocks the stop signals, opens the data and then the socket, and runs Serve on the main thread.
// A watcher thread turns a signal into Stop, after which main removes the socket file and releases
// the listener before the sidecar. Usage errors exit with 2, start failures with 1.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "tamri-sidecar: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: tamri-sidecar --socket PATH --data DIR [--max-frame BYTES] "
               "[--ann-min-rows N]\n");
  return 2;
}

// Twelve digits at most, so std::stoull cannot overflow; out is left alone on failure. Zero
// passes, so callers check their own minimum.
bool ParseSize(const std::string& s, size_t& out) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out = std::stoull(s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamri;
  std::string socket_path;
  sidecar::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested before the value check, so --help works as the last argument. The comma prints the
    // usage text and then returns 0.
    if (arg == "-h" || arg == "--help") return Usage(""), 0;
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--socket") {
      socket_path = value;
    } else if (arg == "--data") {
      options.data_dir = value;
    } else if (arg == "--max-frame") {
      // The size test runs only after a successful parse, so 1023 is refused and 1024 accepted.
      if (!ParseSize(value, options.max_frame) || options.max_frame < 1024) {
        return Usage("--max-frame must be a byte count of at least 1024, got " + value);
      }
    } else if (arg == "--ann-min-rows") {
      if (!ParseSize(value, options.ann_min_rows)) return Usage("bad --ann-min-rows " + value);
    } else {
      return Usage("unknown flag " + arg);
    }
  }
  if (socket_path.empty() || options.data_dir.empty())
    return Usage("--socket and --data are required");

  // Blocked before the watcher starts, so that the thread inherits the mask and sigwait can
  // collect the signal.
  sigset_t stop_signals = BlockStopSignals();

  // Opening the data before listening means no client can connect to a sidecar whose data failed
  // to open.
  auto sc = sidecar::Sidecar::Open(options);
  if (!sc.ok()) {
    Logf("[sidecar] start failed: {}", sc.message());
    return 1;
  }
  auto listener = ipc::Listen(socket_path);
  if (!listener.ok()) {
    Logf("[sidecar] start failed: {}", listener.message());
    return 1;
  }
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Logf("[sidecar] stopping (signal {})", sig);
    (*sc)->Stop();
  });
  Logf("[sidecar] listening on {} (data in {})", socket_path, options.data_dir);
  (*sc)->Serve(listener->get());
  ::unlink(socket_path.c_str());
  listener->Reset();
  sc->reset();
  Logf("[sidecar] stopped");
  // Destroying a joinable std::thread would terminate the process, and join would hang if Serve
  // returned without a signal.
  watcher.detach();  // still waiting in sigwait; the process ends here
  return 0;
}
