/*
 * Holds an in-memory profile of the host, its services, working rules and capabilities, and serves
 * it as JSON. An update body is first decoded and checked by WorldUpdateFromJSON, then applied by
 * WorldModel::Update, which answers with the profile as it stands afterwards. Readers share the
 * model's mutex and an update takes it exclusively, so a snapshot shows no half-applied update.
 * HostLanAddress finds an address for the host and does not touch the model.
 */
#include "integrations/world_model.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <mutex>

#include "common/time.h"

namespace tamri::integrations {

namespace {

// Empty lists are left out of the object, so a reader must treat a missing depends_on or provides
// as empty. The port is written even when it is 0.
OJson ToJSON(const ServiceInfo& s) {
  OJson j;
  j["name"] = s.name;
  j["port"] = s.port;
  j["status"] = s.status;
  if (!s.depends_on.empty()) j["depends_on"] = s.depends_on;
  if (!s.provides.empty()) j["provides"] = s.provides;
  return j;
}

// Both limits are inclusive: 1000 entries pass and 1001 do not. Lengths are bytes, not characters,
// so a text of 3-byte Chinese characters may hold 341 of them (1023 bytes). The key only labels
// the error.
Status CheckTexts(const char* key, const std::vector<std::string>& texts) {
  if (texts.size() > WorldModel::kMaxEntries) {
    return Status::Error(fmt::format("{}: at most {} entries", key, WorldModel::kMaxEntries));
  }
  for (const auto& t : texts) {
    if (t.size() > WorldModel::kMaxTextBytes) {
      return Status::Error(
          fmt::format("{}: an entry is longer than {} bytes", key, WorldModel::kMaxTextBytes));
    }
  }
  return Status::OK();
}

}  // namespace

// Decodes into a local update and returns at the first error, so a caller gets either a checked
// update or a message. The lists are measured here on their own; whether they still fit beside the
// stored entries is for Update to decide under its lock.
Result<WorldUpdate> WorldUpdateFromJSON(const Json& body) {
  WorldUpdate u;
  JsonDecoder d(body);
  d.Get("add_rules", u.add_rules).Get("add_capabilities", u.add_capabilities);
  Json env;
  d.Get("environment", env);
  if (!d.ok()) return d.status();
  // An environment that is still null after decoding counts as not given: the four values stay
  // empty, which Update reads as "leave alone".
  if (!env.is_null()) {
    if (!env.is_object()) return Status::Error("environment: want an object");
    JsonDecoder e(env);
    e.Get("os", u.os).Get("gpu", u.gpu).Get("vram", u.vram).Get("ram", u.ram);
    if (!e.ok()) return e.status();
  }
  for (const auto* v : {&u.os, &u.gpu, &u.vram, &u.ram}) {
    if (v->size() > WorldModel::kMaxTextBytes) {
      return Status::Error(
          fmt::format("environment: a value is longer than {} bytes", WorldModel::kMaxTextBytes));
    }
  }
  if (Status s = CheckTexts("add_rules", u.add_rules); !s.ok()) return s;
  if (Status s = CheckTexts("add_capabilities", u.add_capabilities); !s.ok()) return s;
  return u;
}

// The clock is kept by reference and must outlive the model. The built-in entries count towards
// kMaxEntries: with seven implicit rules, 993 more can be added. Update has no path to the
// services or hard constraints, so they stay as set here.
WorldModel::WorldModel(std::string ip, const Clock& clock)
    : clock_(clock),
      environment_{{"os", "Linux"},
                   {"distro", "Deepin 25"},
                   {"gpu", "NVIDIA RTX 3050 Laptop"},
                   {"vram", "4GB"},
                   {"ram", "16GB"},
                   {"cpu", "Intel"},
                   {"ip", std::move(ip)},
                   {"home_dir", "/home/vask"},
                   {"hermes_ver", "0.13.0"}},
      services_{{"new-api", 3000, "running", {}, {"LLM gateway"}},
                {"Redis", 6379, "running", {}, {"event bus", "cache", "rate limiting"}},
                {"Tamri Orvelandrix",
                 7821,
                 "running",
                 {"Redis", "new-api"},
                 {"memory storage", "knowledge graph", "distillation"}},
                {"ComfyUI", 8188, "installed", {}, {"image generation (SD 1.5)"}},
                {"Hermes webhook", 8644, "running", {}, {"Feishu bot endpoint"}},
                {"OpenClaw", 0, "running", {"Tamri"}, {"code agent", "project management"}}},
      implicit_rules_{"回答简洁，先给结论",
                      "性能宁可富余，不要不足",
                      "要完整方案，不要最小方案",
                      "先做性能优化，再做分布式",
                      "优先让代码 Agent 写代码，少手写",
                      "修改系统配置前先问 Yoral",
                      "配置和位置类信息优先记住，Yoral 最不能容忍忘记它们"},
      hard_constraints_{"模型加载不超过 RTX 3050 4GB VRAM",
                        "新服务禁止占用端口: 3000, 6379, 7821, 8000, 8188, 8644",
                        "Tamri只用一个端口 7821",
                        "所有 API 需 X-API-Key 认证 (除 /health 和 /metrics)"},
      capabilities_{"飞书消息收发 (Hermes bot)",
                    "ComfyUI 图像生成 (SD 1.5)",
                    "语音合成 (edge-tts)",
                    "语音识别 (faster-whisper)",
                    "浏览器自动化 (Playwright + agent browser)",
                    "多 Agent 协作 (Hermes + OpenClaw)",
                    "定时任务 (cron jobs)",
                    "代码审查与生成 (opencode + Claude Code)"},
      updated_at_(clock.Now()) {}

// The caller must hold mu_, shared or exclusive. It takes no lock of its own because Update calls
// it while holding the mutex, which is not recursive.
OJson WorldModel::SnapshotLocked() const {
  OJson out;
  OJson env;
  // The environment is a vector of pairs, not a map, so its entries are written in the order the
  // constructor lists them.
  for (const auto& [k, v] : environment_) env[k] = v;
  out["environment"] = std::move(env);
  OJson services = OJson::array();
  for (const auto& s : services_) services.push_back(ToJSON(s));
  out["services"] = std::move(services);
  out["implicit_rules"] = implicit_rules_;
  out["hard_constraints"] = hard_constraints_;
  out["capabilities"] = capabilities_;
  out["updated_at"] = FormatRFC3339Nano(updated_at_);
  return out;
}

OJson WorldModel::Snapshot() const {
  std::shared_lock lock(mu_);
  return SnapshotLocked();
}

// Both list limits are checked before the first write, so a refusal for capabilities does not
// leave new rules behind. The result is built under the same lock and cannot include a later
// update.
Result<OJson> WorldModel::Update(const WorldUpdate& u) {
  std::unique_lock lock(mu_);
  // With 998 rules stored, adding two is accepted and adding three is refused whole.
  if (implicit_rules_.size() + u.add_rules.size() > kMaxEntries) {
    return Status::Error(fmt::format("implicit_rules: at most {} entries", kMaxEntries));
  }
  if (capabilities_.size() + u.add_capabilities.size() > kMaxEntries) {
    return Status::Error(fmt::format("capabilities: at most {} entries", kMaxEntries));
  }
  for (const auto& [key, value] : {std::pair{"os", &u.os}, std::pair{"gpu", &u.gpu},
                                   std::pair{"vram", &u.vram}, std::pair{"ram", &u.ram}}) {
    if (value->empty()) continue;
    // Overwrites a key that is already in the list; it does not add one.
    for (auto& [k, v] : environment_) {
      if (k == key) v = *value;
    }
  }
  // Entries are appended as they come, so a rule sent twice is stored twice and uses up two
  // places.
  implicit_rules_.insert(implicit_rules_.end(), u.add_rules.begin(), u.add_rules.end());
  capabilities_.insert(capabilities_.end(), u.add_capabilities.begin(), u.add_capabilities.end());
  // The time moves on even when the update was empty.
  updated_at_ = clock_.Now();
  return SnapshotLocked();
}

// Falls back to the loopback address when the interface list cannot be read or holds no match.
// With several matching interfaces, the system's listing order decides.
std::string HostLanAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string out = "127.0.0.1";
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
      out = text;
      // Leaves the loop rather than the function, so that the list is still freed below.
      break;
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tamri::integrations
