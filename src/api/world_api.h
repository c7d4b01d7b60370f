#pragma once

#include "http/router.h"
#include "integrations/world_model.h"

namespace tamri::api {

// "/api/v1/l3/worldmodel": GET reads the profile, POST extends it.
void RegisterWorldRoutes(http::Router& router, integrations::WorldModel& world);

}  // namespace tamri::api
