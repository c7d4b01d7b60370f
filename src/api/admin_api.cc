/*
 * Serves the operator's HTTP endpoints over the memory store: listing and exporting memories,
 * reading the audit log, deleting one memory, merging duplicates, and making, listing and
 * restoring backups. RegisterAdminRoutes binds each path to a lambda that reads the request, calls
 * the store, Dedup or the backup manager, and turns a failed result into an error answer before it
 * touches the value. Listing and export share the limit parsing and Fetch and differ in caps and
 * output form. The delete and dedup routes are also given the cache invalidation hook, since they
 * can change what a recall should return.
 */
#include "api/admin_api.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "common/time.h"
#include "governance/backup.h"
#include "governance/dedup.h"

namespace tamri::api {

namespace {

// Stands in when a dedup request ends up with an empty namespace, so an empty one never means
// every namespace on that route.
constexpr const char* kDefaultDedupNamespace = "hermes-main";

// The namespace key is left out, not sent as an empty string, when the record has none; created_at
// goes out as Unix seconds, unlike the export, which prints local time.
OJson ListItem(const store::MemoryRecord& m) {
  OJson item;
  item["id"] = m.id;
  item["content"] = m.content;
  item["category"] = m.category;
  if (!m.ns.empty()) item["namespace"] = m.ns;
  item["importance"] = m.importance;
  item["created_at"] = UnixSeconds(m.created_at);
  return item;
}

// Every memory of `ns` up to `limit`, in the store's order.
Result<std::vector<store::MemoryRecord>> Fetch(store::LanceDB& store, const std::string& ns,
                                               int64_t limit) {
  // Search wants a query vector and a listing has none, so a zero vector of the stored dimension
  // fills the argument and only the limit and namespace narrow the result.
  return store.Search("memories", std::vector<float>(store::kVectorDim, 0.0f), limit, ns);
}

// Keeps an absent parameter apart from an empty one. ParseLimit gives the default for both:
// nothing returns at once, and "" has no digits.
std::optional<std::string> QueryValue(const http::Request& r, std::string_view name) {
  if (!r.HasQuery(name)) return std::nullopt;
  return r.Query(name);
}

// An error of the backup manager: its code is the HTTP status.
void RespondStatus(http::Response& w, const Status& s) {
  // Code 0 is no HTTP status, so such an error goes out as 500.
  http::RespondError(w, s.code() != 0 ? s.code() : 500, s.message());
}

}  // namespace

// With a max of 1000, " +25abc" gives 25, "5000" gives 1000, and "-5", "0" and "abc" give the
// default. Bad text is never an error to the caller.
int64_t ParseLimit(const std::optional<std::string>& text, int64_t def, int64_t max) {
  if (!text) return def;
  const std::string& t = *text;
  size_t i = 0;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  bool negative = false;
  // Reads the sign and steps past it in one expression, so start below marks where the first digit
  // must be.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const size_t start = i;
  int64_t v = 0;
  // The loop walks over all the digits, but v stops growing once it exceeds max: for 1000, "99999"
  // stops at 9999. It therefore stays below 10 * max + 10, which keeps a long digit string from
  // overflowing.
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    // Past the cap the exact value no longer matters.
    if (v <= max) v = v * 10 + (t[i] - '0');
  }
  if (i == start || negative || v < 1) return def;
  return std::min(v, max);
}

// The count in the heading is the number of records passed in, after the limit, not the total in
// the store. Content is copied in unescaped, so Markdown inside a memory becomes part of the
// document.
std::string ExportMarkdown(const std::vector<store::MemoryRecord>& mems, const std::string& ns,
                           TimePoint now) {
  std::string out = "# Tamri记忆导出\n\n";
  out += "> 导出时间: " + FormatLocal(now, "%Y-%m-%d %H:%M:%S") + "\n";
  out += fmt::format("> 命名空间: {} | 条数: {}\n\n---\n\n", ns.empty() ? "all" : ns, mems.size());
  for (size_t i = 0; i < mems.size(); ++i) {
    const auto& m = mems[i];
    out += fmt::format("## M{} — {}\n\n", i + 1, m.id);
    out += "- **分类**: " + (m.category.empty() ? std::string("unknown") : m.category) + "\n";
    if (!m.ns.empty()) out += "- **命名空间**: " + m.ns + "\n";
    out += fmt::format("- **重要性**: {:.2f}\n", m.importance);
    out += "- **时间**: " + FormatLocal(m.created_at, "%Y-%m-%d %H:%M:%S") + "\n";
    out += "\n### 内容\n\n";
    out += m.content;
    out += "\n\n---\n\n";
  }
  return out;
}

// The handlers run long after this call returns, so they capture copies of the pointers and of the
// hook, never deps itself. The objects behind the pointers must outlive the router.
void RegisterAdminRoutes(http::Router& router, AdminDeps deps) {
  store::LanceDB* store = deps.store;
  const Clock* clock = deps.clock;
  auto invalidate = deps.invalidate;

  router.Handle("/api/v1/memories", [store](const http::Request& r, http::Response& w) {
    const int64_t limit = ParseLimit(QueryValue(r, "limit"), kListDefault, kListMax);
    auto mems = Fetch(*store, r.Query("namespace"), limit);
    if (!mems.ok()) {
      http::RespondError(w, 500, "list memories: " + mems.message());
      return;
    }
    OJson items = OJson::array();
    for (const auto& m : *mems) items.push_back(ListItem(m));
    OJson reply;
    // Must come before items is moved into the reply below, or the count would be lost.
    reply["count"] = items.size();
    // The limit in effect, not the one asked for: limit=5000 is reported as 1000.
    reply["limit"] = limit;
    reply["memories"] = std::move(items);
    http::RespondJSON(w, 200, reply);
  });

  router.Handle(
      "/api/v1/memories/export", [store, clock](const http::Request& r, http::Response& w) {
        const int64_t limit = ParseLimit(QueryValue(r, "limit"), kExportDefault, kExportMax);
        const std::string ns = r.Query("namespace");
        auto mems = Fetch(*store, ns, limit);
        if (!mems.ok()) {
          http::RespondError(w, 500, "export memories: " + mems.message());
          return;
        }
        // One reading of the clock serves both the file name and the heading, so their dates agree
        // even around midnight.
        const TimePoint now = clock->Now();
        w.status = 200;
        w.SetHeader("Content-Type", "text/markdown; charset=utf-8");
        w.SetHeader("Content-Disposition",
                    "attachment; filename=tamri-memories-" + FormatLocal(now, "%Y%m%d") + ".md");
        w.body = ExportMarkdown(*mems, ns, now);
      });

  router.Handle("/api/v1/admin/audit", [store](const http::Request&, http::Response& w) {
    auto logs = store->GetAuditLog(kAuditEntries);
    if (!logs.ok()) {
      http::RespondError(w, 500, "audit failed: " + logs.message());
      return;
    }
    http::RespondJSON(w, 200, Json{{"audit_logs", *logs}, {"count", logs->size()}});
  });

  router.Handle("/api/v1/distilled/{id}",
                [store, invalidate](const http::Request& r, http::Response& w) {
                  if (r.method != "DELETE") {
                    http::RespondText(w, 404, "404 page not found");
                    return;
                  }
                  const std::string id = r.PathParam("id");
                  if (id.empty()) {
                    http::RespondError(w, 400, "id required");
                    return;
                  }
                  // The cache is dropped only after the delete succeeds. Dropping it first would
                  // let a recall in between cache the memory again.
                  if (Status s = store->SoftDelete(id, "manual_delete"); !s.ok()) {
                    http::RespondError(w, 500, "delete failed: " + s.message());
                    return;
                  }
                  if (invalidate) invalidate("shared");  // the memory's namespace is not known here
                  http::RespondJSON(w, 200, Json{{"id", id}, {"status", "deleted"}});
                });

  router.Handle("/api/v1/admin/dedup",
                [store, invalidate](const http::Request& r, http::Response& w) {
                  std::string ns;
                  bool dry_run = false;
                  auto body = ParseJSONObject(r.body);
                  bool ok = body.ok();
                  if (ok) {
                    JsonDecoder d(*body);
                    // Both fields go through one decoder and its state is checked once afterwards;
                    // a decoding error and an unparsable body end in the same 400.
                    d.Get("namespace", ns).Get("dry_run", dry_run);
                    ok = d.ok();
                  }
                  if (!ok) {
                    http::RespondError(w, 400, "invalid body");
                    return;
                  }
                  if (ns.empty()) ns = kDefaultDedupNamespace;
                  auto report = governance::Dedup(*store, ns, dry_run, invalidate);
                  if (!report.ok()) {
                    http::RespondError(w, 500, "get memories: " + report.message());
                    return;
                  }
                  // Reports the namespace actually used, so a caller that sent none sees the
                  // default.
                  http::RespondJSON(w, 200,
                                    Json{{"deleted", report->deleted},
                                         {"dry_run", dry_run},
                                         {"merged", report->merged},
                                         {"namespace", ns},
                                         {"scanned", report->scanned}});
                });

  governance::BackupManager* backups = deps.backups;
  // Everything registered below exists only with a backup manager; a route that does not need one
  // belongs above this line.
  if (!backups) return;

  router.Handle("/api/v1/admin/backup", [backups](const http::Request&, http::Response& w) {
    auto made = backups->Backup();
    if (!made.ok()) {
      RespondStatus(w, made.status());
      return;
    }
    // The backup's name travels as "timestamp" here and in the list, and the restore route reads
    // it back under that same key.
    http::RespondJSON(w, 200,
                      Json{{"path", made->path}, {"status", "ok"}, {"timestamp", made->name}});
  });

  router.Handle("/api/v1/admin/backups", [backups](const http::Request&, http::Response& w) {
    auto list = backups->List();
    if (!list.ok()) {
      RespondStatus(w, list.status());
      return;
    }
    // No backups reads as null rather than an empty array, with a count of 0.
    Json items = list->empty() ? Json(nullptr) : Json::array();
    for (const auto& b : *list) {
      items.push_back(
          Json{{"modified_at", FormatRFC3339Nano(b.modified_at)}, {"timestamp", b.name}});
    }
    http::RespondJSON(w, 200, Json{{"backups", items}, {"count", list->size()}});
  });

  router.Handle("/api/v1/admin/restore", [backups](const http::Request& r, http::Response& w) {
    std::string name;
    auto body = ParseJSONObject(r.body);
    if (body.ok()) {
      JsonDecoder d(*body);
      d.Get("timestamp", name);
      // Clearing the name sends a decoding error to the same 400 as a missing body or an empty
      // name.
      if (!d.ok()) name.clear();
    }
    if (name.empty()) {
      http::RespondError(w, 400, "timestamp required");
      return;
    }
    auto done = backups->Restore(name);
    if (!done.ok()) {
      RespondStatus(w, done.status());
      return;
    }
    http::RespondJSON(w, 200,
                      Json{{"data_dir", backups->data_dir()},
                           {"pre_restore_backup", done->pre_restore},
                           {"restored", done->name},
                           {"status", "ok"}});
  });
}

}  // namespace tamri::api
