#pragma once

#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"

namespace tamri {

// GetTimeField reads an optional RFC 3339 text field of a JSON object into `out`: absent, null or
// empty leaves `out` as it is; text that is no RFC 3339 time fails with "bad <key>"; a value that is
// not text fails with the decoder's type error.
Status GetTimeField(const Json& obj, std::string_view key, TimePoint& out);

}  // namespace tamri
