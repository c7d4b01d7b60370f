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
    port_ = FreePort();
    Process::Options o;
    o.exe = "tamri-models";
    o.args = {"--port", std::to_string(port_)};
    proc_ = Process::Start(o);
    if (!proc_) return;
    TestClient c(url());
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (c.Do("GET", "/health", "", {}, 2s).status == 200) {
        up_ = true;
        return;
      }
      if (!proc_->Running()) return;
      std::this_thread::sleep_for(20ms);  // readiness poll, bounded by the deadline
    }
  }
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<Process> proc_;
};

}  // namespace tamri::testing
