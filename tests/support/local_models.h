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
    StartedServer started = StartOnFreePort(
        [](int port) {
          Process::Options o;
          o.exe = "tamri-models";
          o.args = {"--port", std::to_string(port)};
          return o;
        },
        [](int port) {
          return TestClient("http://127.0.0.1:" + std::to_string(port))
                     .Do("GET", "/health", "", {}, 2s)
                     .status == 200;
        },
        30s);
    proc_ = std::move(started.process);
    port_ = started.port;
    up_ = started.ready;
  }
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<Process> proc_;
};

}  // namespace tamri::testing
