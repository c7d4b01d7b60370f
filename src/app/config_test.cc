/*
 * Checks the settings by feeding small maps through `Config::FromLookup`, so the results do not
 * depend on the environment of the test process. An empty map shows the defaults, and further maps
 * show overrides, the key fallback and the refusal of bad counts.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <map>

namespace tamri::app {
namespace {

// A name missing from the map yields "", which is how the lookup reports an unset variable.
Config From(std::map<std::string, std::string> env) {
  return Config::FromLookup([&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(Config, DefaultsAndOverrides) {
  Config d = From({});
  EXPECT_EQ(d.port, "7821");
  EXPECT_EQ(d.api_key, "");
  EXPECT_EQ(d.cors_allowed_origin, "app://obsidian.md");
  EXPECT_EQ(d.storage_backend, "");
  EXPECT_EQ(d.sqlite_path, "/var/lib/orvelandrix/tamri.db");
  EXPECT_EQ(d.graph_path, "/var/lib/orvelandrix/graph.db");
  EXPECT_EQ(d.lancedb_socket, "/tmp/tamri-ipc.sock");
  EXPECT_EQ(d.web_ui_root, "../web-ui");
  EXPECT_EQ(d.static_dir, std::string(TAMRI_SOURCE_DIR) + "/static");
  EXPECT_EQ(d.llm_model, "deepseek/deepseek-v4-pro");
  EXPECT_EQ(d.llm_model_raw, "");
  EXPECT_EQ(d.redis_addr, "127.0.0.1:6379");
  EXPECT_EQ(d.max_connections, 512u);

  // Empty values count as unset; the model key falls back to the API key.
  Config o = From({{"PORT", "9000"}, {"API_KEY", "k"}, {"SQLITE_PATH", ""}});
  EXPECT_EQ(o.port, "9000");
  EXPECT_EQ(o.sqlite_path, "/var/lib/orvelandrix/tamri.db");
  EXPECT_EQ(o.llm_api_key, "k");
  EXPECT_EQ(o.llm_api_key_raw, "");
  Config own = From({{"API_KEY", "k"}, {"LLM_API_KEY", "m"}});
  EXPECT_EQ(own.llm_api_key, "m");
  EXPECT_EQ(From({{"TAMRI_MAX_CONNECTIONS", "64"}}).max_connections, 64u);
  // Each value fails a different condition: zero is not positive, "-5" has a sign, "12x" has text
  // left over, and "lots" has no digits at all.
  for (const char* bad : {"0", "-5", "12x", "lots"}) {
    EXPECT_EQ(From({{"TAMRI_MAX_CONNECTIONS", bad}}).max_connections, 512u) << bad;
  }
  // The sidecar frame cap: a byte count that fits the 4-byte length, else 64 MiB.
  EXPECT_EQ(From({}).ipc_max_frame, size_t{64} << 20);
  EXPECT_EQ(From({{"TAMRI_IPC_MAX_FRAME", "4096"}}).ipc_max_frame, 4096u);
  // 4294967296 is one more than the limit 0xffffffff. "1e6" parses as 1 and stops at 'e', so
  // exponent notation is refused.
  for (const char* bad : {"0", "-1", "4294967296", "1e6"}) {
    EXPECT_EQ(From({{"TAMRI_IPC_MAX_FRAME", bad}}).ipc_max_frame, size_t{64} << 20) << bad;
  }
  EXPECT_EQ(From({{"TAMRI_SEARCH_THREADS", "3"}}).search_threads, 3u);
  // "" returns before any parsing, and 5000 is a valid number but lies above the limit of 1024.
  for (const char* bad : {"", "-2", "two", "5000"}) {
    EXPECT_EQ(From({{"TAMRI_SEARCH_THREADS", bad}}).search_threads, 0u) << bad;  // one per core
  }
}

}  // namespace
}  // namespace tamri::app
