#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/status.h"
#include "ipc/frame.h"

namespace tamri::consolidation {

// One consolidation request to the sidecar. Every key is always sent.
struct ConsolidateRequest {
  std::string task;          // "full", "cluster_only", or as the caller gives it
  std::string lancedb_path;  // the memory data directory
  std::string sqlite_path;   // the graph database
  std::string llm_endpoint;
  std::string llm_model;
  std::string llm_api_key;
  int64_t llm_budget = 0;
  double epsilon = 1.0;
  int64_t min_points = 3;
  std::string model_dir;
};
Json ToJSON(const ConsolidateRequest& r);
// The request as the sidecar reads it: wrong types are errors, absent keys keep the defaults.
Result<ConsolidateRequest> RequestFromJSON(const Json& j);

// The quality evaluation of a run.
struct QualityResult {
  double score = 0;
  int64_t low_info = 0;
  int64_t total = 0;
  int64_t hallucinations = 0;
};

// The report of one sidecar run (carried as text in "report_json").
struct SidecarResult {
  std::string mode;
  std::string timestamp;
  int64_t clusters = 0;                       // "clusters_found", left out when 0
  int64_t noise = 0;                          // "noise_points", left out when 0
  std::map<std::string, double> decay_rates;  // left out when empty
  std::optional<QualityResult> quality;       // left out when absent
  double quality_score = 0;                   // left out when 0
};
Json ToJSON(const SidecarResult& r);
// Counts must be integers, reals numbers, texts texts ("unmarshal report: ..." otherwise).
Result<SidecarResult> ResultFromJSON(const Json& j);

// Reads one environment variable ("" when unset).
using EnvLookup = std::function<std::string(const char*)>;
EnvLookup ProcessEnv();

inline constexpr const char* kDefaultIPCSocket = "/tmp/tamri-ipc.sock";
// Sidecar text quoted in an error is cut to this many bytes.
inline constexpr size_t kMaxQuotedBytes = 512;

// SidecarClient asks the sidecar for one consolidation run: one connection, one request, one
// reply. The socket path (TAMRI_IPC_SOCKET) and the model settings (LLM_ENDPOINT, LLM_MODEL,
// LLM_API_KEY, BGE_MODEL_DIR) are read through the lookup on every call. Stateless; calls may
// overlap. Nothing is logged or retried here.
class SidecarClient {
 public:
  struct Options {
    EnvLookup env = ProcessEnv();
    std::chrono::milliseconds connect_timeout{5000};
    // One deadline for sending the request and reading the whole reply.
    std::chrono::milliseconds deadline{std::chrono::minutes(10)};
    size_t max_frame = ipc::kDefaultMaxFrame;
  };
  SidecarClient() : SidecarClient(Options{}) {}
  explicit SidecarClient(Options options) : options_(std::move(options)) {}

  // A run of `mode` over the given paths, with the defaults above and the model settings of
  // the environment.
  Result<SidecarResult> Run(const std::string& data_dir, const std::string& sqlite_path,
                            const std::string& mode) const;
  // One exchange with the sidecar.
  Result<SidecarResult> RunWithOptions(const ConsolidateRequest& request) const;

 private:
  Options options_;
};

// `text` cut to `max` bytes (on a character boundary, "..." appended when cut) with every
// control character escaped, for quoting peer text inside one-line error messages.
std::string QuotePeerText(std::string_view text, size_t max = kMaxQuotedBytes);

}  // namespace tamri::consolidation
