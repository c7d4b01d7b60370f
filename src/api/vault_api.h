#pragma once

#include "http/router.h"
#include "integrations/vault_sync.h"

namespace tamri::api {

// The note vault's routes (any method):
//   /api/v1/obsidian/push    {"memories": [...], "folder"} -> {"count", "failed", "status",
//   "written"} /api/v1/obsidian/pull    {"folder"} -> {"count", "status"} /api/v1/obsidian/status
//   -> {"last_sync", "vault_exists", "vault_path"}
void RegisterVaultRoutes(http::Router& router, integrations::VaultSync& vault);

}  // namespace tamri::api
