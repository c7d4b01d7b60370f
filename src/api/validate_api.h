#pragma once

#include "http/router.h"
#include "selfopt/validator.h"

namespace tamri::api {

// /api/v1/validate/passive (any method): every passive-validation record as a JSON array.
void RegisterValidateRoutes(http::Router& router, selfopt::PassiveValidator& validator);

}  // namespace tamri::api
