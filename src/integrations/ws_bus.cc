/*
 * Keeps a table of open WebSocket connections by agent and sends JSON events to one agent or to
 * all of them. Both kinds of push copy their targets under a shared lock, release it and then
 * send. The order matters: a refused send leads to Unregister, which needs the same mutex
 * exclusively.
 */
#include "integrations/ws_bus.h"

#include <mutex>

#include "common/log.h"

namespace tamri::integrations {

std::string WSBus::Message(const std::string& msg_type, const OJson& payload) {
  OJson msg;
  msg["payload"] = payload;
  msg["type"] = msg_type;
  return EncodeJSON(msg) + "\n";
}

// Connections form a set, so registering one twice for the same agent changes nothing.
void WSBus::Register(const std::string& agent_id, const Conn& conn) {
  size_t count;
  {
    std::unique_lock lock(mu_);
    auto& conns = clients_[agent_id];
    conns.insert(conn);
    count = conns.size();
  }
  Logf("[ws] agent {} connected ({} total)", agent_id, count);
}

void WSBus::Unregister(const std::string& agent_id, const Conn& conn) {
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(agent_id);
    // The erase decides who cleans up: if two threads drop the same connection, the one that
    // removed it goes on to close and log, and the other returns here.
    if (it == clients_.end() || it->second.erase(conn) == 0) return;
    // An agent without connections leaves the table, so it does not grow with agents that are
    // gone.
    if (it->second.empty()) clients_.erase(it);
  }
  conn->Close();
  Logf("[ws] agent {} disconnected", agent_id);
}

// Call without holding mu_. The targets are copies that share ownership, so a connection stays
// alive here even if it is unregistered during the loop.
void WSBus::SendAll(const std::vector<Target>& targets, const std::string& text) {
  for (const auto& t : targets) {
    // A refused send means the connection is gone: it closed, or its queue of unsent messages
    // overflowed and the connection layer dropped it (and logged the write error). Either way
    // it leaves the table; one unregistered meanwhile just misses the message.
    if (!t.conn->Send(text)) Unregister(t.agent_id, t.conn);
  }
}

void WSBus::Push(const std::string& agent_id, const std::string& msg_type, const OJson& payload) {
  std::vector<Target> targets;
  {
    std::shared_lock lock(mu_);
    auto it = clients_.find(agent_id);
    if (it == clients_.end()) return;
    for (const auto& c : it->second) targets.push_back({agent_id, c});
  }
  SendAll(targets, Message(msg_type, payload));
}

void WSBus::Broadcast(const std::string& msg_type, const OJson& payload) {
  std::vector<Target> targets;
  {
    std::shared_lock lock(mu_);
    for (const auto& [agent, conns] : clients_) {
      for (const auto& c : conns) targets.push_back({agent, c});
    }
  }
  // Skips encoding the payload when nobody is connected.
  if (targets.empty()) return;
  SendAll(targets, Message(msg_type, payload));
}

size_t WSBus::ConnectionCount(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(agent_id);
  return it == clients_.end() ? 0 : it->second.size();
}

// Counts connections, not agents: an agent with three open connections adds three.
size_t WSBus::ConnectionCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [agent, conns] : clients_) n += conns.size();
  return n;
}

void WSPrefetchAdapter::PushPrefetch(const std::string& agent_id,
                                     const std::vector<store::RecallResult>& results) {
  // An empty result list is still sent, as an event of its own.
  OJson payload = store::ToJSONList(results);
  if (agent_id.empty()) {
    bus_.Broadcast("prefetch.push", payload);
  } else {
    bus_.Push(agent_id, "prefetch.push", payload);
  }
}

}  // namespace tamri::integrations
