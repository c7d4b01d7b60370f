#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "http/router.h"
#include "store/lancedb.h"

namespace tamri::governance {
class BackupManager;
}

namespace tamri::api {

// The objects the operator's endpoints work with.
struct AdminDeps {
  store::LanceDB* store = nullptr;
  governance::BackupManager* backups = nullptr;
  // Drops the cached recall answers of a namespace ("shared" drops them all); may be empty.
  std::function<void(const std::string&)> invalidate;
  const Clock* clock = &SystemClock::Get();
};

// Listing and export limits.
inline constexpr int64_t kListDefault = 100;
inline constexpr int64_t kListMax = 1000;
inline constexpr int64_t kExportDefault = 1000;
inline constexpr int64_t kExportMax = 5000;
inline constexpr int64_t kAuditEntries = 100;

// The limit of a listing from the query text of `limit` (nothing when absent): the decimal
// integer at its start, the default when there is none or it is below 1, capped at `max` (a
// number too long to hold is the cap).
int64_t ParseLimit(const std::optional<std::string>& text, int64_t def, int64_t max);

// The Markdown export of `mems` ("" for `ns` reads "all"), every time in local time.
std::string ExportMarkdown(const std::vector<store::MemoryRecord>& mems, const std::string& ns,
                           TimePoint now);

// Registers "/api/v1/memories", "/api/v1/memories/export", "/api/v1/admin/audit",
// "/api/v1/distilled/{id}" (DELETE), "/api/v1/admin/dedup", and, with a backup manager,
// "/api/v1/admin/backup", "/api/v1/admin/backups" and "/api/v1/admin/restore".
void RegisterAdminRoutes(http::Router& router, AdminDeps deps);

}  // namespace tamri::api
