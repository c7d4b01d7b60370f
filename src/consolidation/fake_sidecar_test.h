#pragma once

// A stand-in consolidation peer for tests: a real Unix socket that answers one connection with
// fixed bytes, after an optional release signal, or holds the connection until the client
// leaves; it keeps the request it read.

#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "ipc/socket.h"

namespace tamri::consolidation {

// A frame announcing `announced` bytes, then `payload`.
inline std::string Frame(const std::string& payload, size_t announced) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(announced >> shift));
  return out + payload;
}
inline std::string Frame(const std::string& payload) { return Frame(payload, payload.size()); }

// An "ok" reply carrying `report`.
inline std::string OkFrame(const Json& report) {
  return Frame(Json{{"status", "ok"}, {"report_json", report.dump()}}.dump());
}

class FakeSidecar {
 public:
  FakeSidecar(const std::string& path, std::optional<std::string> reply,
              std::shared_future<void> release = {}) {
    auto l = ipc::Listen(path);
    if (!l.ok()) throw std::runtime_error(l.message());
    listener_ = std::move(l).value();
    thread_ = std::thread([this, reply, release] {
      using namespace std::chrono_literals;
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      ipc::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      auto req = ipc::ReadJSONFrame(conn.get(), ipc::kDefaultMaxFrame, ipc::After(30s));
      if (req.ok()) request_.set_value(*req);
      if (release.valid()) release.wait();
      if (reply) {
        (void)ipc::WriteAll(conn.get(), *reply, ipc::After(30s));
      } else {
        char c;
        (void)ipc::ReadExact(conn.get(), &c, 1, ipc::After(30s));  // until the client closes
      }
    });
  }
  ~FakeSidecar() { thread_.join(); }
  // The request, once read.
  Json request() { return request_future_.get(); }

 private:
  ipc::Fd listener_;
  std::promise<Json> request_;
  std::shared_future<Json> request_future_ = request_.get_future().share();
  std::thread thread_;
};

}  // namespace tamri::consolidation
