#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tamri::app {

// Config is every setting the service reads from its environment at start. An unset or empty
// variable takes the default written beside the field. There is no configuration file and no
// reload; a change needs a restart.
struct Config {
  // Process entry and access control.
  std::string port = "7821";                            // PORT
  std::string api_key;                                  // API_KEY (no built-in key)
  std::string cors_allowed_origin = "app://obsidian.md";  // CORS_ALLOWED_ORIGIN
  // TAMRI_MAX_CONNECTIONS: HTTP connections open at once (a positive whole number; anything else
  // keeps the default). The server keeps it below three quarters of the descriptor limit.
  size_t max_connections = 512;

  // Storage backends.
  std::string storage_backend;                                 // STORAGE_BACKEND
  std::string sqlite_path = "/var/lib/orvelandrix/tamri.db";   // SQLITE_PATH
  std::string lancedb_socket = "/tmp/tamri-ipc.sock";          // LANCEDB_SOCKET
  // TAMRI_IPC_MAX_FRAME: the largest sidecar frame sent or accepted, in bytes (invalid values
  // keep the default of 64 MiB).
  size_t ipc_max_frame = size_t{64} << 20;
  std::string graph_path = "/var/lib/orvelandrix/graph.db";    // GRAPH_PATH
  size_t search_threads = 0;  // TAMRI_SEARCH_THREADS: threads per large search (0: one per core)
  // TAMRI_BACKUP_DIR: the root under which backups are written, one folder each.
  std::string backup_dir = "/home/vask/backups/orvelandrix";

  // Files served over HTTP.
  std::string static_dir = std::string(TAMRI_SOURCE_DIR) + "/static";  // STATIC_DIR
  std::string web_ui_root = "../web-ui";                                // TAMRI_WEB_UI_ROOT

  // Models.
  std::string vllm_endpoint = "http://127.0.0.1:8000/v1/embeddings";  // VLLM_ENDPOINT
  std::string model_name = "bge-m3";                                   // MODEL_NAME
  std::string molifang_api_key;                                        // MOLIFANG_API_KEY
  // RERANK_ENDPOINT; empty leaves the reranker on its own hosted default.
  std::string rerank_endpoint;
  std::string llm_endpoint;                                 // LLM_ENDPOINT (empty: no model)
  std::string llm_model = "deepseek/deepseek-v4-pro";       // LLM_MODEL
  std::string llm_model_raw;  // LLM_MODEL as set, "" when unset (skill execution's own default)
  std::string llm_api_key;  // LLM_API_KEY, else API_KEY (the distillation engine's key)
  std::string llm_api_key_raw;  // LLM_API_KEY without the fallback (skill execution)
  // LLM_API_ENDPOINT, the skill model's chat endpoint.
  std::string llm_api_endpoint = "http://127.0.0.1:3000/v1/chat/completions";

  // Redis.
  std::string redis_addr = "127.0.0.1:6379";  // REDIS_ADDR

  // Consolidation sidecar.
  std::string tamri_ipc_socket = "/tmp/tamri-ipc.sock";  // TAMRI_IPC_SOCKET
  std::string bge_model_dir;                             // BGE_MODEL_DIR

  // Note vault.
  std::string obsidian_vault;  // OBSIDIAN_VAULT
  std::string user;            // USER

  // FromEnv reads every variable above from the process environment.
  static Config FromEnv();
  // FromLookup reads them through `get` (returns "" for unset), for tests.
  static Config FromLookup(const std::function<std::string(const char*)>& get);
};

}  // namespace tamri::app
