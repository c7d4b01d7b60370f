/*
 * Builds a JSON array from the validator's records on each request; starting from an explicit
 * array makes the answer [] when there are none.
 */
#include "api/validate_api.h"

namespace tamri::api {

void RegisterValidateRoutes(http::Router& router, selfopt::PassiveValidator& validator) {
  router.Handle("/api/v1/validate/passive",
                [&validator](const http::Request&, http::Response& w) {
                  OJson out = OJson::array();
                  for (const auto& r : validator.GetRecords()) out.push_back(selfopt::ToJSON(r));
                  http::RespondJSON(w, 200, out);
                });
}

}  // namespace tamri::api
