#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/support.h"

namespace tamri::testing {

// LocalModels is one tamri-models process on a free loopback port, started on first use and
// shared by every test of a test program.
class LocalModels {
 public:
  static LocalModels& Get() {
    static LocalModels m;
    return m;
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool up() const { return up_; }

 private:
  LocalModels() {
    using namespace std::chrono_literals;
    // A port lost to another test program's server between FreePort() and the bind is tried
    // again on another one.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      port_ = FreePort();
      Process::Options o;
      o.exe = "tamri-models";
      o.args = {"--port", std::to_string(port_)};
      proc_ = Process::Start(o);
      if (!proc_) return;
      TestClient c(url());
      bool foreign = false;
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (c.Do("GET", "/health", "", {}, 2s).status == 200) {
          if (ListensOn(proc_->pid(), port_)) {
            up_ = true;
            return;
          }
          foreign = true;
        }
        if (!proc_->Running()) break;
        std::this_thread::sleep_for(20ms);  // readiness poll, bounded by the deadline
      }
      if (!foreign || proc_->Running()) return;
    }
  }
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<Process> proc_;
};

}  // namespace tamri::testing
