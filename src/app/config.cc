/*
 * Builds a `Config` by asking a lookup function for each variable by name and writing non-empty
 * answers over the defaults the struct starts with. Text goes in unchanged, while counts must pass
 * a parse and range check first. `FromEnv` supplies `getenv` as the lookup, so the environment and
 * the tests share one path.
 */
#include "app/config.h"

#include <cerrno>
#include <cstdlib>

namespace tamri::app {

Config Config::FromLookup(const std::function<std::string(const char*)>& get) {
  Config c;
  auto set = [&](const char* name, std::string& field) {
    std::string v = get(name);
    if (!v.empty()) field = std::move(v);
  };
  set("PORT", c.port);
  set("API_KEY", c.api_key);
  set("CORS_ALLOWED_ORIGIN", c.cors_allowed_origin);
  // A positive count up to `max`, else the field keeps its default.
  auto set_count = [&](const char* name, size_t& field, unsigned long long max) {
    std::string v = get(name);
    if (v.empty()) return;
    char* end = nullptr;
    errno = 0;
    // `strtoull` reports overflow only through `errno`, which is why it is cleared just before.
    // `end` stops at the first unread character: for "12x" it points at 'x', so the value is
    // refused. The check on '-' is needed because `strtoull` accepts a sign and wraps the result
    // to a huge unsigned number.
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && v[0] != '-' && n > 0 && n <= max) {
      field = static_cast<size_t>(n);
    }
  };
  set_count("TAMRI_MAX_CONNECTIONS", c.max_connections, 1ull << 30);
  set_count("TAMRI_IPC_MAX_FRAME", c.ipc_max_frame, 0xffffffffull);
  set_count("TAMRI_SEARCH_THREADS", c.search_threads, 1024);
  set("STORAGE_BACKEND", c.storage_backend);
  set("SQLITE_PATH", c.sqlite_path);
  set("LANCEDB_SOCKET", c.lancedb_socket);
  set("GRAPH_PATH", c.graph_path);
  set("TAMRI_BACKUP_DIR", c.backup_dir);
  set("STATIC_DIR", c.static_dir);
  set("TAMRI_WEB_UI_ROOT", c.web_ui_root);
  set("VLLM_ENDPOINT", c.vllm_endpoint);
  set("MODEL_NAME", c.model_name);
  set("MOLIFANG_API_KEY", c.molifang_api_key);
  set("RERANK_ENDPOINT", c.rerank_endpoint);
  set("LLM_ENDPOINT", c.llm_endpoint);
  set("LLM_MODEL", c.llm_model);
  set("LLM_MODEL", c.llm_model_raw);
  set("LLM_API_KEY", c.llm_api_key_raw);
  // Must follow the lookups of both keys. With only API_KEY=k, `llm_api_key` becomes "k" and
  // `llm_api_key_raw` stays empty.
  c.llm_api_key = c.llm_api_key_raw.empty() ? c.api_key : c.llm_api_key_raw;
  set("LLM_API_ENDPOINT", c.llm_api_endpoint);
  set("REDIS_ADDR", c.redis_addr);
  set("TAMRI_IPC_SOCKET", c.tamri_ipc_socket);
  set("BGE_MODEL_DIR", c.bge_model_dir);
  set("OBSIDIAN_VAULT", c.obsidian_vault);
  set("USER", c.user);
  return c;
}

Config Config::FromEnv() {
  return FromLookup([](const char* name) {
    const char* v = std::getenv(name);
    // `getenv` gives null for an unset variable, and a `std::string` must not be built from null.
    return v ? std::string(v) : std::string();
  });
}

}  // namespace tamri::app
