/*
 * Connects note-vault pushes and pulls to HTTP. Each handler turns the body into plain values
 * first and calls the vault only when the whole body could be read; the vault's status then picks
 * between a client error and a server error. The decoding helpers return nothing for an unusable
 * body, which is different from an empty list or an empty folder. The vault is held by reference
 * and must outlive the router.
 */
#include "api/vault_api.h"

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "common/time.h"

namespace tamri::api {

namespace {

// A text field of a pushed memory: text as it is, other values in their printed form.
std::string TextOf(const Json& m, const char* key) {
  // A missing key and a null both become an empty text, so a memory without a category is still
  // accepted.
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : FormatValue(*it);
}

// The push body, or nothing when it is not an object with a list of memory objects.
std::optional<std::vector<integrations::VaultMemory>> DecodeMemories(const Json& body) {
  // The list is first taken as raw JSON so that its type can be checked here. A missing key leaves
  // it null, and looping over null runs zero times, so the result is an empty list and not a
  // refusal.
  Json list;
  JsonDecoder d(body);
  d.Get("memories", list);
  if (!d.ok() || !(list.is_null() || list.is_array())) return std::nullopt;
  std::vector<integrations::VaultMemory> out;
  for (const Json& m : list) {
    // One element of the wrong type refuses the whole push, before the vault has been called for
    // any of them.
    if (!m.is_object()) return std::nullopt;
    integrations::VaultMemory v;
    v.id = TextOf(m, "id");
    v.content = TextOf(m, "content");
    v.category = TextOf(m, "category");
    // A score that is missing or not a number is ignored and the field keeps its default.
    auto q = m.find("quality_score");
    if (q != m.end() && q->is_number()) v.quality_score = q->get<double>();
    out.push_back(std::move(v));
  }
  return out;
}

// The body's "folder", or nothing when the body does not decode.
std::optional<std::string> DecodeFolder(const Json& body) {
  // Without a "folder" key the result is an empty text, which callers treat as a readable body.
  std::string folder;
  JsonDecoder d(body);
  d.Get("folder", folder);
  if (!d.ok()) return std::nullopt;
  return folder;
}

// An invalid folder is the caller's mistake and answers 400 with the vault's message alone.
// Anything else is a 500 that names the step, as in "push failed: ...".
void RespondFailure(http::Response& w, const Status& s, const char* what) {
  if (s.code() == integrations::VaultSync::kInvalidFolder) {
    return http::RespondError(w, 400, s.message());
  }
  http::RespondError(w, 500, std::string(what) + ": " + s.message());
}

}  // namespace

void RegisterVaultRoutes(http::Router& router, integrations::VaultSync& vault) {
  router.Handle("/api/v1/obsidian/push", [&vault](const http::Request& r, http::Response& w) {
    auto body = ParseJSONObject(r.body);
    // Both stay empty when the body does not parse, so the single check below covers a parse
    // failure and either decoding failure.
    std::optional<std::vector<integrations::VaultMemory>> memories;
    std::optional<std::string> folder;
    if (body.ok()) {
      memories = DecodeMemories(*body);
      folder = DecodeFolder(*body);
    }
    if (!memories || !folder) return http::RespondError(w, 400, "invalid body");
    auto report = vault.Push(*memories, *folder);
    if (!report.ok()) return RespondFailure(w, report.status(), "push failed");
    // A push that returns a report answers 200 even if "failed" is not 0, so clients have to read
    // the counts.
    http::RespondJSON(w, 200,
                      Json{{"count", report->count},
                           {"failed", report->failed},
                           {"status", "pushed"},
                           {"written", report->written}});
  });
  router.Handle("/api/v1/obsidian/pull", [&vault](const http::Request& r, http::Response& w) {
    auto body = ParseJSONObject(r.body);
    std::optional<std::string> folder;
    if (body.ok()) folder = DecodeFolder(*body);
    if (!folder) return http::RespondError(w, 400, "invalid body");
    auto count = vault.Pull(*folder);
    if (!count.ok()) return RespondFailure(w, count.status(), "pull failed");
    http::RespondJSON(w, 200, Json{{"count", *count}, {"status", "pulled"}});
  });
  router.Handle("/api/v1/obsidian/status", [&vault](const http::Request&, http::Response& w) {
    // The state is fetched once, so the three fields in the answer come from the same call.
    const auto s = vault.State();
    http::RespondJSON(w, 200,
                      Json{{"last_sync", TimeJSON(s.last_sync)},
                           {"vault_exists", s.vault_exists},
                           {"vault_path", s.vault_path}});
  });
}

}  // namespace tamri::api
