/*
 * Puts the skill registry and the crystallizer behind HTTP. A request that changes a skill is
 * decoded and checked first, and the registry is called only when all checks have passed, so a
 * refused request changes nothing. Results go out through skills::ToJSON, or as text the registry
 * has already encoded for the long lists. Both objects are captured by reference in the handlers
 * and must outlive the router.
 */
#include "api/skill_api.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tamri::api {

namespace {

// The register body's limits; "" when within them.
std::string CheckRegisterLimits(const std::optional<std::string>& prompt_template,
                                const std::vector<std::string>& entities) {
  // Sizes are counted in bytes and a value exactly at its limit passes. A template that was not
  // given is skipped, since the stored one is then kept.
  if (prompt_template && prompt_template->size() > skills::kMaxTemplateBytes) {
    return fmt::format("prompt_template: longer than {} bytes", skills::kMaxTemplateBytes);
  }
  // The number of entities is checked before their sizes, so the loop below runs over a bounded
  // list.
  if (entities.size() > skills::kMaxEntities) {
    return fmt::format("linked_entities: at most {} entities", skills::kMaxEntities);
  }
  for (const auto& e : entities) {
    if (e.size() > skills::kMaxEntityBytes) {
      return fmt::format("linked_entities: an entity is longer than {} bytes",
                         skills::kMaxEntityBytes);
    }
  }
  return "";
}

// A skill list the registry encoded itself (the reply of many skills without JSON values).
void RespondListText(http::Response& w, std::string encoded) {
  // The text is already JSON, so it is sent without being parsed again. The newline added at the
  // end matches the bodies that RespondJSON writes.
  w.SetHeader("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(encoded);
  w.body.push_back('\n');
}

// Failures carry their status code (not found, registry full); any other is a store failure.
void RespondFailure(http::Response& w, const Status& s) {
  http::RespondError(w, s.code() != 0 ? s.code() : 500, s.message());
}

// Creates or updates a skill in fixed steps: decode the body, check the name, check the sizes,
// then call the registry. The first failing step answers and ends the request.
void Register(skills::SkillRegistry& registry, const http::Request& req, http::Response& w) {
  auto body = ParseJSONObject(req.body);
  std::string name, description;
  std::string prompt_template;
  std::vector<std::string> entities;
  // The decoder needs a parsed object, so it stays empty until the parse has succeeded.
  std::optional<JsonDecoder> d;
  if (body.ok()) {
    d.emplace(*body);
    d->Get("name", name)
        .Get("prompt_template", prompt_template)
        .Get("linked_entities", entities)
        .Get("description", description);
  }
  // The order matters: the decoder is looked at only when the body parsed, because it is empty
  // otherwise. The message comes from whichever of the two steps failed.
  if (!body.ok() || !d->ok()) {
    http::RespondError(w, 400,
                       "invalid body: " + (body.ok() ? d->status() : body.status()).message());
    return;
  }
  if (Status s = skills::CheckSkillName(name); !s.ok()) {
    http::RespondError(w, 400, s.message());
    return;
  }
  // An absent template keeps the stored one; a given one (even empty) replaces it.
  std::optional<std::string> tmpl;
  // Decoding leaves the string empty both for a missing key and for an empty value, so the object
  // itself is asked. A null counts as missing: {"prompt_template":null} keeps the stored template,
  // while {"prompt_template":""} replaces it with an empty one.
  if (body->contains("prompt_template") && !(*body)["prompt_template"].is_null()) {
    tmpl = std::move(prompt_template);
  }
  if (std::string err = CheckRegisterLimits(tmpl, entities); !err.empty()) {
    http::RespondError(w, 400, err);
    return;
  }
  // The registry can still refuse, and its status then decides the code of the answer through
  // RespondFailure.
  auto skill = registry.Register(name, tmpl, entities);
  if (!skill.ok()) {
    RespondFailure(w, skill.status());
    return;
  }
  http::RespondJSON(w, 200, skills::ToJSON(*skill));
}

// Records one trial result for the skill named in the path and answers with the skill as it stands
// afterwards. The body is checked before the name, so a request with both wrong is told about the
// body.
void Trial(skills::SkillRegistry& registry, const http::Request& req, http::Response& w) {
  const std::string name = req.PathParam("name");
  auto body = ParseJSONObject(req.body);
  if (!body.ok()) {
    http::RespondError(w, 400, "invalid body");
    return;
  }
  // This default must not reach the registry unasked, as a missing field would then count as a
  // failed trial. The check for a missing or null field below prevents that.
  bool success = false;
  JsonDecoder d(*body);
  d.Get("success", success);
  // A value of the wrong type is refused here with the decoder's own message; a missing or null
  // one falls through to the next check.
  if (!d.ok()) {
    http::RespondError(w, 400, "invalid body: " + d.status().message());
    return;
  }
  if (!body->contains("success") || (*body)["success"].is_null()) {
    http::RespondError(w, 400, "success required");
    return;
  }
  if (Status s = skills::CheckSkillName(name); !s.ok()) {
    http::RespondError(w, 400, s.message());
    return;
  }
  auto skill = registry.RecordTrial(name, success);
  if (!skill.ok()) {
    RespondFailure(w, skill.status());
    return;
  }
  http::RespondJSON(w, 200, skills::ToJSON(*skill));
}

}  // namespace

// Methods are told apart inside the handlers, so a route without such a check answers every method
// alike.
void RegisterSkillRoutes(http::Router& router, skills::SkillRegistry& registry,
                         const skills::Crystallizer& crystallizer) {
  // Only POST registers a skill; every other method gets the list.
  router.Handle("/api/v1/skills", [&registry](const http::Request& req, http::Response& w) {
    if (req.method == "POST") {
      Register(registry, req, w);
      return;
    }
    RespondListText(w, registry.ListJSON(/*wrapped=*/true));
  });
  router.Handle("/api/v1/skills/stats", [&registry](const http::Request&, http::Response& w) {
    http::RespondJSON(w, 200, registry.Stats());
  });
  // This path has the same shape as the {name} route below, so a skill with this name would be
  // hard to reach there. CheckSkillName refuses "bayes" as reserved.
  router.Handle("/api/v1/skills/bayes", [&registry](const http::Request&, http::Response& w) {
    RespondListText(w, registry.ListJSON(/*wrapped=*/false));
  });
  router.Handle("/api/v1/skills/{name}", [&registry](const http::Request& req, http::Response& w) {
    const std::string name = req.PathParam("name");
    if (req.method == "GET") {
      auto skill = registry.Get(name);
      if (!skill) {
        http::RespondError(w, 404, "skill not found: " + name);
        return;
      }
      http::RespondJSON(w, 200, skills::ToJSON(*skill));
    } else if (req.method == "DELETE") {
      // Every failed delete answers 404 here, whatever code the status carries.
      if (Status s = registry.Delete(name); !s.ok()) {
        http::RespondError(w, 404, s.message());
        return;
      }
      http::RespondJSON(w, 200, Json{{"name", name}, {"status", "deleted"}});
    } else {
      http::RespondText(w, 405, "method not allowed");
    }
  });
  router.Handle(
      "/api/v1/skills/{name}/trial",
      [&registry](const http::Request& req, http::Response& w) { Trial(registry, req, w); });
  router.Handle("/api/v1/skills/{name}/execute",
                [&crystallizer](const http::Request& req, http::Response& w) {
                  const std::string name = req.PathParam("name");
                  if (name.empty()) {
                    http::RespondError(w, 400, "skill name required");
                    return;
                  }
                  // The crystallizer is const in this file's handlers, and its failures keep their
                  // own code through RespondFailure.
                  auto e = crystallizer.Execute(name);
                  if (!e.ok()) {
                    RespondFailure(w, e.status());
                    return;
                  }
                  http::RespondJSON(w, 200, skills::ToJSON(*e));
                });
  router.Handle("/api/v1/crystallize/candidates",
                [&crystallizer](const http::Request&, http::Response& w) {
                  auto list = crystallizer.Candidates();
                  // Unlike the routes for a single skill, a failure here is always a 500, even if
                  // the status has a code of its own.
                  if (!list.ok()) {
                    http::RespondError(w, 500, list.message());
                    return;
                  }
                  OJson out;
                  out["candidates"] = store::ToJSONList(*list);
                  out["count"] = list->size();
                  http::RespondJSON(w, 200, out);
                });
  router.Handle("/api/v1/crystallize/memory/{id}",
                [&crystallizer](const http::Request& req, http::Response& w) {
                  // The method is checked before the id, so a GET gets 405 even when the id is
                  // empty.
                  if (req.method != "POST") {
                    http::RespondError(w, 405, "POST required");
                    return;
                  }
                  const std::string id = req.PathParam("id");
                  if (id.empty()) {
                    http::RespondError(w, 400, "memory id required");
                    return;
                  }
                  // A memory that is unknown or not a candidate comes back as a failure with its
                  // own code, 404, which RespondFailure passes on.
                  auto skill = crystallizer.Crystallize(id);
                  if (!skill.ok()) {
                    RespondFailure(w, skill.status());
                    return;
                  }
                  http::RespondJSON(w, 200, skills::ToJSON(*skill));
                });
}

}  // namespace tamri::api
