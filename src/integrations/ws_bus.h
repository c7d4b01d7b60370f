#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "http/types.h"
#include "retrieval/recall_pipeline.h"
#include "store/records.h"

namespace tamri::integrations {

// WSBus knows the open WebSocket connections of every agent and pushes events to one agent's
// connections or to all. A message is the JSON object {"payload", "type"} followed by a newline,
// sent as one text message. Sending never blocks the caller: each connection queues its own
// writes (bounded; a connection that stops reading is dropped). Messages for an agent without
// connections are dropped.
class WSBus {
 public:
  using Conn = std::shared_ptr<http::WebSocketConn>;

  WSBus() = default;
  WSBus(const WSBus&) = delete;
  WSBus& operator=(const WSBus&) = delete;

  void Register(const std::string& agent_id, const Conn& conn);
  // Removes and closes the connection; does nothing when it is not registered.
  void Unregister(const std::string& agent_id, const Conn& conn);

  void Push(const std::string& agent_id, const std::string& msg_type, const OJson& payload);
  void Push(const std::string& agent_id, const std::string& msg_type, const Json& payload) {
    Push(agent_id, msg_type, OJson(payload));
  }
  void Broadcast(const std::string& msg_type, const OJson& payload);
  void Broadcast(const std::string& msg_type, const Json& payload) {
    Broadcast(msg_type, OJson(payload));
  }

  // Open connections of one agent, and in total.
  size_t ConnectionCount(const std::string& agent_id) const;
  size_t ConnectionCount() const;

  // The wire form of one event.
  static std::string Message(const std::string& msg_type, const OJson& payload);

 private:
  struct Target {
    std::string agent_id;
    Conn conn;
  };
  void SendAll(const std::vector<Target>& targets, const std::string& text);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::set<Conn>> clients_;  // agent id -> open connections, guarded by mu_
};

// WSPrefetchAdapter lets the recall pipeline push likely next memories as "prefetch.push" to one
// agent, or to every connection when the agent id is empty.
class WSPrefetchAdapter : public retrieval::PrefetchPusher {
 public:
  explicit WSPrefetchAdapter(WSBus& bus) : bus_(bus) {}
  void PushPrefetch(const std::string& agent_id,
                    const std::vector<store::RecallResult>& results) override;

 private:
  WSBus& bus_;
};

}  // namespace tamri::integrations
