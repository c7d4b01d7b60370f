#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"

namespace tamri::integrations {

// One service of the installation.
struct ServiceInfo {
  std::string name;
  int64_t port = 0;  // 0: no port
  std::string status;
  std::vector<std::string> depends_on;
  std::vector<std::string> provides;
};

// What a caller may change: four environment values (empty ones are left alone) and rules and
// capabilities to append.
struct WorldUpdate {
  std::string os, gpu, vram, ram;
  std::vector<std::string> add_rules;
  std::vector<std::string> add_capabilities;
};
// Decodes an update body; errors are the decoder's or a limit's text.
Result<WorldUpdate> WorldUpdateFromJSON(const Json& body);

// WorldModel is the profile of the environment the agents work in: the host, the services beside
// the memory service, the owner's working rules, hard constraints and the team's capabilities.
// It starts as the built-in profile of this installation, grows by appended rules and
// capabilities, and is never persisted.
class WorldModel {
 public:
  // Limits: bytes of one text, and entries each list may reach.
  static constexpr size_t kMaxTextBytes = 1024;
  static constexpr size_t kMaxEntries = 1000;

  // `ip` is the host's LAN address, worked out at assembly.
  explicit WorldModel(std::string ip, const Clock& clock = SystemClock::Get());

  // The whole profile, keys in their fixed order.
  OJson Snapshot() const;
  // Applies the update and returns the profile after it. A list that would grow past kMaxEntries
  // is refused whole, and nothing changes.
  Result<OJson> Update(const WorldUpdate& u);

 private:
  OJson SnapshotLocked() const;

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  // guarded by mu_:
  std::vector<std::pair<std::string, std::string>> environment_;
  std::vector<ServiceInfo> services_;
  std::vector<std::string> implicit_rules_;
  std::vector<std::string> hard_constraints_;
  std::vector<std::string> capabilities_;
  TimePoint updated_at_;
};

// The first IPv4 address of an interface that is up and not loopback, or "127.0.0.1".
std::string HostLanAddress();

}  // namespace tamri::integrations
