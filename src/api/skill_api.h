#pragma once

#include "http/router.h"
#include "skills/crystallizer.h"
#include "skills/registry.h"

namespace tamri::api {

// "/api/v1/skills" (list; POST registers), "/api/v1/skills/stats", "/api/v1/skills/bayes",
// "/api/v1/skills/{name}" (GET, DELETE), "/api/v1/skills/{name}/trial",
// "/api/v1/skills/{name}/execute", "/api/v1/crystallize/candidates" and
// "/api/v1/crystallize/memory/{id}".
void RegisterSkillRoutes(http::Router& router, skills::SkillRegistry& registry,
                         const skills::Crystallizer& crystallizer);

}  // namespace tamri::api
