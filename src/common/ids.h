#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace tamri {

// NextUniqueNanos returns the clock's Unix time in nanoseconds, bumped when needed so that every
// value handed out by this process is strictly greater than the one before. Ids made from it
// ("ep_<nanos>", "mem_<nanos>", "tomb_<nanos>") can therefore never collide.
int64_t NextUniqueNanos(const Clock& clock);
// "<prefix>_<unique nanos>".
std::string NewClockID(std::string_view prefix, const Clock& clock);

}  // namespace tamri
